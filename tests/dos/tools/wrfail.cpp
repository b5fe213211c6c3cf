// Test-only: runs MONITOR.COM through EXEC with int 21h hooked so that a
// disk or a device fails as the command tail says. Handle 1 is the shell's
// redirection, a file or a device.
//   (none)   every write to handle 1 after the first fails as a disk that
//            went away, or a printer off line when the critical-error
//            handler answers Fail, does: carry set, AX = 1Dh (write
//            fault), nothing written. The first write goes through.
//   short    each of those writes comes back short instead, as a full
//            disk's or (after the handler's Ignore) a printer's does:
//            carry clear, AX = 0.
//   commit   writes go through; every commit (AH=68h) of handle 1 fails
//            as on a disk taken out (carry set, AX = 1Dh).
//   old      AH=68h is refused as by a DOS before 3.3 (carry set, AX = 1,
//            invalid function).
// At each commit it changes, and in `old` at each duplicate of handle 1
// (AH=45h), it sends a marker byte on COM1 (its THR, at the address the
// BIOS lists), so that the test at the line's far end sees when it came:
// 'F' a failed commit, 'R' a refused one, 'D' a duplicate.
#include <stdint.h>

#include "platform/hw.h"
#include "tests/dos/tools/exec.h"
#include "tests/dos/tools/tail.h"

extern "C" {
void wrfail_hook(void);
// Reached from the hook's assembly, which the link-time optimiser does not
// see.
__attribute__((used)) uint32_t wrfail_old21;
__attribute__((used)) uint8_t wrfail_passed;  // 1 once the first write has gone through
__attribute__((used)) uint8_t wrfail_mode;    // the tail's first letter: 0, 's', 'c' or 'o'
}

__asm__(".pushsection .text.wrfail_hook,\"ax\",@progbits\n"
        ".globl wrfail_hook\n"
        "wrfail_hook:\n"
        "\tcmpw $1, %bx\n"
        "\tjne 9f\n"
        "\tcmpb $'c', %cs:wrfail_mode\n"
        "\tje 5f\n"
        "\tcmpb $'o', %cs:wrfail_mode\n"
        "\tje 5f\n"
        "\tcmpb $0x40, %ah\n"
        "\tjne 9f\n"
        "\tcmpb $0, %cs:wrfail_passed\n"
        "\tjne 1f\n"
        "\tmovb $1, %cs:wrfail_passed\n"
        "\tjmp 9f\n"
        "1:\n"
        "\tcmpb $0, %cs:wrfail_mode\n"
        "\tjne 2f\n"
        "\tmovw $0x1D, %ax\n"
        "8:\n" /* fail with AX */
        "\tpushw %bp\n"
        "\tmovw %sp, %bp\n"
        "\torb $1, 6(%bp)\n" /* the carry in the caller's flags */
        "\tpopw %bp\n"
        "\tiretw\n"
        "2:\n"
        "\txorw %ax, %ax\n"
        "\tpushw %bp\n"
        "\tmovw %sp, %bp\n"
        "\tandb $0xFE, 6(%bp)\n" /* no carry: taken 0 */
        "\tpopw %bp\n"
        "\tiretw\n"
        "5:\n"
        "\tcmpb $0x45, %ah\n"
        "\tje 4f\n"
        "\tcmpb $0x68, %ah\n"
        "\tjne 9f\n"
        "\tcmpb $'c', %cs:wrfail_mode\n"
        "\tjne 3f\n"
        "\tmovb $'F', %al\n"
        "\tcall 7f\n"
        "\tmovw $0x1D, %ax\n"
        "\tjmp 8b\n"
        "3:\n"
        "\tmovb $'R', %al\n"
        "\tcall 7f\n"
        "\tmovw $0x01, %ax\n"
        "\tjmp 8b\n"
        "4:\n"
        "\tcmpb $'o', %cs:wrfail_mode\n"
        "\tjne 9f\n"
        "\tpushw %ax\n"
        "\tmovb $'D', %al\n"
        "\tcall 7f\n"
        "\tpopw %ax\n"
        "9:\n"
        "\tljmpw *%cs:wrfail_old21\n"
        "7:\n" /* AL out on COM1's THR, once the one before has gone on */
        "\tpushw %dx\n"
        "\tpushw %cx\n"
        "\tpushw %ax\n"
        "\tpushw %ds\n"
        "\tpushw $0x40\n"
        "\tpopw %ds\n"
        "\tmovw 0, %dx\n"
        "\tpopw %ds\n"
        "\taddw $5, %dx\n" /* LSR */
        "\tmovw $0xFFFF, %cx\n"
        "6:\n"
        "\tinb %dx, %al\n"
        "\ttestb $0x20, %al\n" /* THRE */
        "\tloopz 6b\n"
        "\tsubw $5, %dx\n"
        "\tpopw %ax\n"
        "\toutb %al, %dx\n"
        "\tpopw %cx\n"
        "\tpopw %dx\n"
        "\tret\n"
        ".popsection");

namespace {

constexpr uint8_t DOS_VECTOR = 0x21;

// The first letter of the command tail's first word: 's' (short), 'c'
// (commit), 'o' (old), or 0.
uint8_t tail_mode(void)
{
    const char *t = tail_text();
    for (uint8_t n = tail_length(); n; n--, t++) {
        if (*t != ' ')
            return (uint8_t)*t;
    }
    return 0;
}

}  // namespace

int main(void)
{
    wrfail_mode = tail_mode();
    wrfail_old21 = hw_getvect(DOS_VECTOR);
    hw_setvect(DOS_VECTOR, hw_isr_address(wrfail_hook));
    shrink_to_image();
    exec_monitor();
    hw_setvect(DOS_VECTOR, wrfail_old21);
    return 0;
}
