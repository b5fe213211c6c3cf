// Test-only: runs MONITOR.COM through EXEC with int 21h hooked so that
// every write to handle 1 after the first fails as a disk that went away
// does: carry set, AX = 1Dh (write fault), nothing written. The first
// write goes through. Handle 1 is the shell's redirection, a file.
#include <stdint.h>

#include "platform/hw.h"
#include "tests/dos/tools/exec.h"

extern "C" {
void wrfail_hook(void);
// Reached from the hook's assembly, which the link-time optimiser does not
// see.
__attribute__((used)) uint32_t wrfail_old21;
__attribute__((used)) uint8_t wrfail_passed;  // 1 once the first write has gone through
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
        "\tmovw $0x1D, %ax\n"
        "\tpushw %bp\n"
        "\tmovw %sp, %bp\n"
        "\torb $1, 6(%bp)\n" /* the carry in the caller's flags */
        "\tpopw %bp\n"
        "\tiretw\n"
        "9:\n"
        "\tljmpw *%cs:wrfail_old21\n"
        ".popsection");

namespace {

constexpr uint8_t DOS_VECTOR = 0x21;

}  // namespace

int main(void)
{
    wrfail_old21 = hw_getvect(DOS_VECTOR);
    hw_setvect(DOS_VECTOR, hw_isr_address(wrfail_hook));
    shrink_to_image();
    exec_monitor();
    hw_setvect(DOS_VECTOR, wrfail_old21);
    return 0;
}
