// Test-only: Ctrl+Break as an IBM BIOS makes it, on a machine whose BIOS
// or keyboard cannot (DOSBox's X keyboard, SeaBIOS), for the program that
// runs meanwhile.
//
// "BRKKEY install [on|off] [flag]" sets BREAK as told, with "flag" sets
// the break flag as a Ctrl+Break pressed before the next program would
// leave it, hooks int 09h and stays resident. From then on, each Ctrl+B that the BIOS puts in its keyboard
// buffer is taken out again and made a Ctrl+Break, as an IBM BIOS makes
// one: the buffer emptied, bit 7 of the break flag (0040:0071) set, int 1Bh
// called, a 0000h key put in the buffer.
//
// "BRKKEY report" finds the resident copy through int 09h, unhooks it and
// says, one line each, what the breaks met and left:
//   breaks N          how many it made (0-9)
//   1b taken          int 1Bh, at the first break, was not what it was at
//                     the install (1b not taken: it was)
//   1b back           int 1Bh is again what it was at the install
//   flag clear        bit 7 of the break flag is clear now (flag set)
//   keys none         the keyboard buffer is empty now (keys left)
//   break kept        BREAK is as the install set it (break changed)
#include <stdint.h>
#include <stdio.h>

#include "platform/dos/dos.h"
#include "platform/hw.h"
#include "tests/dos/tools/tail.h"

extern "C" {
extern char __image_paragraphs[];  // the link script's: the program's size in paragraphs
void brkkey_hook(void);
// The resident copy's state, reached from the hook's assembly (which the
// link-time optimiser does not see) and read by the report from the
// resident copy's segment: the same program, the same offsets.
__attribute__((used)) uint32_t brkkey_old09;
__attribute__((used)) uint32_t brkkey_first_1b;  // int 1Bh at the first break
__attribute__((used)) uint8_t brkkey_breaks;
uint32_t brkkey_installed_1b;
uint8_t brkkey_installed_break;
}

// After the BIOS's own int 09h: a Ctrl+B (scan code 30h, character 02h)
// that it has just put at the buffer's end becomes a Ctrl+Break.
__asm__(".pushsection .text.brkkey_hook,\"ax\",@progbits\n"
        ".globl brkkey_hook\n"
        "brkkey_hook:\n"
        "\tpushfw\n"
        "\tlcallw *%cs:brkkey_old09\n"
        "\tpushw %ds\n"
        "\tpushw %ax\n"
        "\tpushw %bx\n"
        "\tmovw $0x40, %ax\n"
        "\tmovw %ax, %ds\n"
        "\tmovw 0x1C, %bx\n" /* the buffer's tail */
        "\tcmpw 0x1A, %bx\n" /* its head: empty? */
        "\tje 9f\n"
        "\tcmpw 0x80, %bx\n" /* the buffer's start: the last key is at its end */
        "\tjne 1f\n"
        "\tmovw 0x82, %bx\n"
        "1:\n"
        "\tsubw $2, %bx\n"
        "\tcmpw $0x3002, (%bx)\n"
        "\tjne 9f\n"
        "\tmovw 0x1A, %ax\n"
        "\tmovw %ax, 0x1C\n" /* the buffer emptied */
        "\torb $0x80, 0x71\n" /* the break flag */
        "\tcmpb $0, %cs:brkkey_breaks\n"
        "\tjne 2f\n"
        "\tpushw %ds\n"
        "\txorw %ax, %ax\n"
        "\tmovw %ax, %ds\n"
        "\tmovw 0x6C, %ax\n" /* vector 1Bh */
        "\tmovw %ax, %cs:brkkey_first_1b\n"
        "\tmovw 0x6E, %ax\n"
        "\tmovw %ax, %cs:brkkey_first_1b+2\n"
        "\tpopw %ds\n"
        "2:\n"
        "\tint $0x1B\n"
        "\tmovw 0x1C, %bx\n"
        "\tmovw $0, (%bx)\n" /* the 0000h key */
        "\taddw $2, %bx\n"
        "\tcmpw 0x82, %bx\n"
        "\tjne 3f\n"
        "\tmovw 0x80, %bx\n"
        "3:\n"
        "\tmovw %bx, 0x1C\n"
        "\tincb %cs:brkkey_breaks\n"
        "9:\n"
        "\tpopw %bx\n"
        "\tpopw %ax\n"
        "\tpopw %ds\n"
        "\tiretw\n"
        ".popsection");

namespace {

constexpr uint8_t KEYBOARD_VECTOR = 0x09;
constexpr uint8_t BREAK_KEY_VECTOR = 0x1B;
constexpr uint16_t BDA_SEGMENT = 0x40;
constexpr uint16_t BDA_KEYS_HEAD = 0x1A;
constexpr uint16_t BDA_KEYS_TAIL = 0x1C;
constexpr uint16_t BDA_BREAK_FLAG = 0x71;
constexpr uint8_t BREAK_PRESSED = 0x80;

// The `n` bytes at segment:offset into `to`, each the low byte of the
// word there (the variables read are inside the resident copy's image).
void far_copy(void *to, uint16_t segment, uintptr_t offset, uint16_t n)
{
    uint8_t *d = (uint8_t *)to;
    for (uint16_t i = 0; i < n; i++)
        d[i] = (uint8_t)dos_far_word(segment, (uint16_t)(offset + i));
}

bool tail_has(const char *word)
{
    const char *t = tail_text();
    uint8_t n = tail_length();
    for (uint8_t start = 0; start < n; start++) {
        uint8_t i = 0;
        while (word[i] && start + i < n && t[start + i] == word[i])
            i++;
        if (!word[i])
            return true;
    }
    return false;
}

void say(const char *yes, const char *no, bool which)
{
    for (const char *p = which ? yes : no; *p; p++)
        printf("%c", *p);
    printf("\n");
}

void install(void)
{
    if (tail_has("on"))
        dos_break_check(BREAK_CHECK_SET, 1);
    else if (tail_has("off"))
        dos_break_check(BREAK_CHECK_SET, 0);
    brkkey_installed_break = dos_break_check(BREAK_CHECK_GET, 0);
    if (tail_has("flag")) {
        // ES is borrowed for the write and put back, as dos_far_word does.
        __asm__ volatile("pushw %%es\n\tmovw %w0, %%es\n\torb %1, %%es:(%w2)\n\tpopw %%es"
                         :
                         : "r"(BDA_SEGMENT), "i"(BREAK_PRESSED), "b"(BDA_BREAK_FLAG)
                         : "cc", "memory");
    }
    brkkey_installed_1b = hw_getvect(BREAK_KEY_VECTOR);
    brkkey_old09 = hw_getvect(KEYBOARD_VECTOR);
    hw_setvect(KEYBOARD_VECTOR, hw_isr_address(brkkey_hook));
    printf("installed\n");
    dos_stdout_exit();
    // int 21h AH=31h: ends, keeping DX paragraphs of memory.
    __asm__ volatile("int $0x21" : : "a"((uint16_t)0x3100), "d"((uint16_t)(uintptr_t)__image_paragraphs)
                     : "memory");
}

void report(void)
{
    uint32_t hook = hw_getvect(KEYBOARD_VECTOR);
    if ((uint16_t)hook != (uint16_t)(uintptr_t)brkkey_hook) {
        printf("not installed\n");
        return;
    }
    uint16_t resident = (uint16_t)(hook >> 16);
    uint32_t old09, first_1b, installed_1b;
    uint8_t breaks, installed_break;
    far_copy(&old09, resident, (uintptr_t)&brkkey_old09, 4);
    far_copy(&first_1b, resident, (uintptr_t)&brkkey_first_1b, 4);
    far_copy(&installed_1b, resident, (uintptr_t)&brkkey_installed_1b, 4);
    far_copy(&breaks, resident, (uintptr_t)&brkkey_breaks, 1);
    far_copy(&installed_break, resident, (uintptr_t)&brkkey_installed_break, 1);
    hw_setvect(KEYBOARD_VECTOR, old09);
    printf("breaks %c\n", '0' + (breaks > 9 ? 9 : breaks));
    say("1b taken", "1b not taken", breaks && first_1b != installed_1b);
    say("1b back", "1b not back", hw_getvect(BREAK_KEY_VECTOR) == installed_1b);
    say("flag set", "flag clear", (uint8_t)hw_bios_word(BDA_BREAK_FLAG) & BREAK_PRESSED);
    say("keys left", "keys none", hw_bios_word(BDA_KEYS_HEAD) != hw_bios_word(BDA_KEYS_TAIL));
    say("break kept", "break changed", dos_break_check(BREAK_CHECK_GET, 0) == installed_break);
}

}  // namespace

int main(void)
{
    if (tail_has("install"))
        install();
    else
        report();
    return 0;
}
