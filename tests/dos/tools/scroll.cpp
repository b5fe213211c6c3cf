// Test-only: runs MONITOR.COM through EXEC under a video BIOS whose
// scroll function (int 10h AH=06h) destroys what several BIOSes destroy
// there: BP (here the whole of EBP) and, as some do in modes beyond VGA's,
// DS. Every other int 10h call goes to the BIOS as it is.
#include <stdint.h>

#include "platform/hw.h"
#include "tests/dos/tools/exec.h"

extern "C" {
void scroll_hook(void);
// Reached from the hook's assembly, which the link-time optimiser does not
// see.
__attribute__((used)) uint32_t scroll_old10;
}

__asm__(".pushsection .text.scroll_hook,\"ax\",@progbits\n"
        ".globl scroll_hook\n"
        "scroll_hook:\n"
        "\tcmpb $0x06, %ah\n"
        "\tjne 9f\n"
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

}  // namespace

int main(void)
{
    scroll_old10 = hw_getvect(VIDEO_VECTOR);
    hw_setvect(VIDEO_VECTOR, hw_isr_address(scroll_hook));
    shrink_to_image();
    exec_monitor();
    hw_setvect(VIDEO_VECTOR, scroll_old10);
    return 0;
}
