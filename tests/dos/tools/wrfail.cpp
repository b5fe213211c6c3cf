// Test-only: runs MONITOR.COM through EXEC with int 21h hooked so that
// every write to handle 1 after the first fails as a disk that went away,
// or a printer off line when the critical-error handler answers Fail, does:
// carry set, AX = 1Dh (write fault), nothing written. With the command
// tail "short" each of those writes comes back short instead, as a full
// disk's or (after the handler's Ignore) a printer's does: carry clear,
// AX = 0. The first write goes through. Handle 1 is the shell's
// redirection, a file or a device.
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
__attribute__((used)) uint8_t wrfail_short;   // 1: short writes, not failed ones
}

__asm__(".pushsection .text.wrfail_hook,\"ax\",@progbits\n"
        ".globl wrfail_hook\n"
        "wrfail_hook:\n"
        "\tcmpb $0x40, %ah\n"
        "\tjne 9f\n"
        "\tcmpw $1, %bx\n"
        "\tjne 9f\n"
        "\tcmpb $0, %cs:wrfail_passed\n"
        "\tjne 1f\n"
        "\tmovb $1, %cs:wrfail_passed\n"
        "\tjmp 9f\n"
        "1:\n"
        "\tpushw %bp\n"
        "\tmovw %sp, %bp\n"
        "\tcmpb $0, %cs:wrfail_short\n"
        "\tjne 2f\n"
        "\tmovw $0x1D, %ax\n"
        "\torb $1, 6(%bp)\n" /* the carry in the caller's flags */
        "\tpopw %bp\n"
        "\tiretw\n"
        "2:\n"
        "\txorw %ax, %ax\n"
        "\tandb $0xFE, 6(%bp)\n" /* no carry: taken 0 */
        "\tpopw %bp\n"
        "\tiretw\n"
        "9:\n"
        "\tljmpw *%cs:wrfail_old21\n"
        ".popsection");

namespace {

constexpr uint8_t DOS_VECTOR = 0x21;

}  // namespace

static bool tail_is_short(void)
{
    const char *t = tail_text();
    uint8_t n = tail_length();
    while (n && *t == ' ') {
        t++;
        n--;
    }
    return n >= 5 && t[0] == 's' && t[1] == 'h' && t[2] == 'o' && t[3] == 'r' && t[4] == 't';
}

int main(void)
{
    wrfail_short = tail_is_short();
    wrfail_old21 = hw_getvect(DOS_VECTOR);
    hw_setvect(DOS_VECTOR, hw_isr_address(wrfail_hook));
    shrink_to_image();
    exec_monitor();
    hw_setvect(DOS_VECTOR, wrfail_old21);
    return 0;
}
