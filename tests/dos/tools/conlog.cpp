// Test-only: runs MONITOR.COM through EXEC with int 21h hooked, and
// writes to CONLOG.TXT every IOCTL get or set of device information and
// every commit of a file (AH=68h) that the child made, one line each:
// "get H INFO" or "set H INFO", H the handle, INFO the device information
// word (hex) that DOS gave or was given; "commit H TICKS", TICKS the BIOS
// clock's tick count (hex, its low word) when the call was made; at each
// commit it also sends 'C' on COM1 (its THR, at the address the BIOS
// lists), so that the test on the line's far end sees when it came. The
// child inherits this program's handles 0, 1 and 2, with the shell's
// redirections; this program's own runtime has put back the console modes
// it changed before the child runs.
#include <stdint.h>

#include "platform/dos/dos.h"
#include "platform/hw.h"
#include "tests/dos/tools/exec.h"

extern "C" {
void conlog_hook(void);
// Reached from the hook's assembly, which the link-time optimiser does not
// see.
__attribute__((used)) uint32_t conlog_old21;
__attribute__((used)) uint8_t conlog_subfunction;
__attribute__((used)) uint16_t conlog_tick;
__attribute__((used)) uint16_t conlog_count;
// (call << 8 | handle, DX or the tick count); call: the IOCTL subfunction, or 68h.
__attribute__((used)) uint16_t conlog_entries[64][2];
}

// Chains every call but AH=44h AL=00h/01h and AH=68h; those are made
// through the old handler, and the handle and DX after it (for a commit,
// the tick count before it) recorded; the caller gets the flags the call
// returned.
__asm__(".pushsection .text.conlog_hook,\"ax\",@progbits\n"
        ".globl conlog_hook\n"
        "conlog_hook:\n"
        "\tcmpb $0x68, %ah\n"
        "\tje 2f\n"
        "\tcmpb $0x44, %ah\n"
        "\tjne 9f\n"
        "\tcmpb $0x01, %al\n"
        "\tja 9f\n"
        "\tmovb %al, %cs:conlog_subfunction\n"
        "\tpushfw\n"
        "\tlcallw *%cs:conlog_old21\n"
        "\tpushfw\n"
        "\tpushw %si\n"
        "\tmovw %cs:conlog_count, %si\n"
        "\tcmpw $64, %si\n"
        "\tjae 1f\n"
        "\tincw %cs:conlog_count\n"
        "\tshlw $2, %si\n"
        "\tmovb %bl, %cs:conlog_entries(%si)\n"
        "\tpushw %ax\n"
        "\tmovb %cs:conlog_subfunction, %al\n"
        "\tmovb %al, %cs:conlog_entries+1(%si)\n"
        "\tpopw %ax\n"
        "\tmovw %dx, %cs:conlog_entries+2(%si)\n"
        "1:\n"
        "\tpopw %si\n"
        "\tpopfw\n"
        "\tlretw $2\n"
        "2:\n"
        "\tpushw %ds\n"
        "\tpushw $0x40\n"
        "\tpopw %ds\n"
        "\tpushw 0x6C\n"
        "\tpopw %cs:conlog_tick\n"
        "\tpushw %ax\n"
        "\tpushw %dx\n"
        "\tmovw 0, %dx\n"
        "\tmovb $'C', %al\n"
        "\toutb %al, %dx\n"
        "\tpopw %dx\n"
        "\tpopw %ax\n"
        "\tpopw %ds\n"
        "\tpushfw\n"
        "\tlcallw *%cs:conlog_old21\n"
        "\tpushfw\n"
        "\tpushw %si\n"
        "\tpushw %ax\n"
        "\tmovw %cs:conlog_count, %si\n"
        "\tcmpw $64, %si\n"
        "\tjae 4f\n"
        "\tincw %cs:conlog_count\n"
        "\tshlw $2, %si\n"
        "\tmovb %bl, %cs:conlog_entries(%si)\n"
        "\tmovb $0x68, %cs:conlog_entries+1(%si)\n"
        "\tmovw %cs:conlog_tick, %ax\n"
        "\tmovw %ax, %cs:conlog_entries+2(%si)\n"
        "4:\n"
        "\tpopw %ax\n"
        "\tpopw %si\n"
        "\tpopfw\n"
        "\tlretw $2\n"
        "9:\n"
        "\tljmpw *%cs:conlog_old21\n"
        ".popsection");

namespace {

constexpr uint8_t DOS_VECTOR = 0x21;

char text[64 * 16];

char *put_hex(char *at, uint16_t value, int digits)
{
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
        *at++ = "0123456789ABCDEF"[(value >> shift) & 0xF];
    return at;
}

}  // namespace

int main(void)
{
    dos_stdout_exit();  // the console modes as the shell left them
    conlog_old21 = hw_getvect(DOS_VECTOR);
    hw_setvect(DOS_VECTOR, hw_isr_address(conlog_hook));
    shrink_to_image();
    exec_monitor();
    hw_setvect(DOS_VECTOR, conlog_old21);

    char *at = text;
    for (uint16_t i = 0; i < conlog_count; i++) {
        uint8_t call = (uint8_t)(conlog_entries[i][0] >> 8);
        const char *what = call == IOCTL_SET_DEVICE_INFO ? "set " : call == DOS_COMMIT ? "commit " : "get ";
        while (*what)
            *at++ = *what++;
        at = put_hex(at, conlog_entries[i][0] & 0xFF, 1);
        *at++ = ' ';
        at = put_hex(at, conlog_entries[i][1], 4);
        *at++ = '\r';
        *at++ = '\n';
    }
    uint16_t ax = 0x3C00;  // create
    bool failed;
    __asm__ volatile("int $0x21\n\tsetc %1" : "+a"(ax), "=qm"(failed) : "c"((uint16_t)0), "d"("CONLOG.TXT")
                     : "cc", "memory");
    if (failed)
        return 2;
    uint16_t handle = ax;
    uint16_t w = 0x4000;
    __asm__ volatile("int $0x21" : "+a"(w) : "b"(handle), "c"((uint16_t)(at - text)), "d"(text) : "cc", "memory");
    uint16_t c = 0x3E00;
    __asm__ volatile("int $0x21" : "+a"(c) : "b"(handle) : "cc", "memory");
    return 0;
}
