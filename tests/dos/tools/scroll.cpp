// Test-only: runs MONITOR.COM through EXEC under a video BIOS whose
// scroll function (int 10h AH=06h) destroys what several BIOSes destroy
// there: BP (here the whole of EBP) and, as some do in modes beyond VGA's,
// DS. Every other int 10h call goes to the BIOS as it is. After the run it
// says on its standard output, after the monitor's, the registers of the
// first scroll and of the first cursor move (AH=02h) after it, in hex:
//   scroll AX BX CX DX
//   cursor BX DX
// "SCROLL cga" runs the monitor with the BIOS data area's row count
// (0040:0084) 0, as a CGA's or an MDA's BIOS leaves it, and puts it back.
#include <stdint.h>
#include <stdio.h>

#include "platform/dos/dos.h"
#include "platform/hw.h"
#include "tests/dos/tools/exec.h"
#include "tests/dos/tools/tail.h"

extern "C" {
void scroll_hook(void);
// Reached from the hook's assembly, which the link-time optimiser does not
// see.
__attribute__((used)) uint32_t scroll_old10;
__attribute__((used)) uint16_t scroll_seen[6];  // the scroll's AX BX CX DX, the cursor's BX DX
__attribute__((used)) uint8_t scroll_state;     // 0, 1 after the scroll, 2 after the cursor
}

__asm__(".pushsection .text.scroll_hook,\"ax\",@progbits\n"
        ".globl scroll_hook\n"
        "scroll_hook:\n"
        "\tcmpb $0x02, %ah\n"
        "\tjne 1f\n"
        "\tcmpb $1, %cs:scroll_state\n"
        "\tjne 9f\n"
        "\tmovb $2, %cs:scroll_state\n"
        "\tmovw %bx, %cs:scroll_seen+8\n"
        "\tmovw %dx, %cs:scroll_seen+10\n"
        "\tjmp 9f\n"
        "1:\n"
        "\tcmpb $0x06, %ah\n"
        "\tjne 9f\n"
        "\tcmpb $0, %cs:scroll_state\n"
        "\tjne 2f\n"
        "\tmovb $1, %cs:scroll_state\n"
        "\tmovw %ax, %cs:scroll_seen\n"
        "\tmovw %bx, %cs:scroll_seen+2\n"
        "\tmovw %cx, %cs:scroll_seen+4\n"
        "\tmovw %dx, %cs:scroll_seen+6\n"
        "2:\n"
        "\tpushfw\n"
        "\tlcallw *%cs:scroll_old10\n"
        "\tmovl $0xDEAD5A5A, %ebp\n"
        "\tpushw $0\n"
        "\tpopw %ds\n"
        "\tiretw\n"
        "9:\n"
        "\tljmpw *%cs:scroll_old10\n"
        ".popsection");

namespace {

constexpr uint8_t VIDEO_VECTOR = 0x10;
constexpr uint16_t BDA_SEGMENT = 0x40;
constexpr uint16_t BDA_ROWS_MINUS_1 = 0x84;

bool tail_is_cga(void)
{
    const char *t = tail_text();
    uint8_t n = tail_length();
    for (uint8_t i = 0; i + 2 < n; i++) {
        if (t[i] == 'c' && t[i + 1] == 'g' && t[i + 2] == 'a')
            return true;
    }
    return false;
}

void set_rows_byte(uint8_t value)
{
    __asm__ volatile("pushw %%ds\n\tmovw %w0, %%ds\n\tmovb %b1, (%%bx)\n\tpopw %%ds"
                     :
                     : "r"(BDA_SEGMENT), "q"(value), "b"(BDA_ROWS_MINUS_1)
                     : "memory");
}

void say_words(const char *name, const uint16_t *words, int n)
{
    for (const char *p = name; *p; p++)
        printf("%c", *p);
    for (int i = 0; i < n; i++) {
        printf("%c", ' ');
        for (int shift = 12; shift >= 0; shift -= 4)
            printf("%c", "0123456789ABCDEF"[(words[i] >> shift) & 0xF]);
    }
    printf("\n");
}

}  // namespace

int main(void)
{
    bool cga = tail_is_cga();
    uint8_t rows = (uint8_t)hw_bios_word(BDA_ROWS_MINUS_1);
    if (cga)
        set_rows_byte(0);
    scroll_old10 = hw_getvect(VIDEO_VECTOR);
    hw_setvect(VIDEO_VECTOR, hw_isr_address(scroll_hook));
    shrink_to_image();
    exec_monitor();
    hw_setvect(VIDEO_VECTOR, scroll_old10);
    if (cga)
        set_rows_byte(rows);
    say_words("scroll", scroll_seen, 4);
    say_words("cursor", scroll_seen + 4, 2);
    return 0;
}
