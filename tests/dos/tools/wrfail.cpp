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
//   handles  as old, and the first duplicate of handle 1 (AH=45h) fails
//            as when no handle is free (carry set, AX = 4, too many
//            open files); the later ones go through.
//   eject    as old, and every close (AH=3Eh) of a handle above 4, the
//            duplicate's, fails as on a disk taken out (carry set,
//            AX = 1Dh); the handle stays open until the program's end.
//   int24 [DEVICE]
//            every write to handle 1 after the first meets a critical
//            error, as on a write-protected floppy (a file) or a printer
//            off line (DEVICE, the device's name, e.g. PRN): DOS's int 24h
//            is called as DOS calls it, AH a write with Abort, Retry,
//            Ignore and Fail allowed (a disk's in its data area, a device's
//            with bit 7 set), AL the file's drive, DI the error (00h write
//            protect, a device's 02h not ready), BP:SI the device header
//            (the named device's, a disk's block device's). Its answer in
//            AL is acted on: Ignore (0) the write returns as if done,
//            Retry (1) it is made again and goes through, as with the
//            printer put back on line, Abort (2 or any other) ends the
//            program as DOS does (int 21h AH=4Ch, which puts back only
//            int 22h to 24h), Fail (3) the write returns carry set,
//            AX = 53h (fail on int 24h). Until the program starts its own,
//            int 24h answers Abort, as the shell's prompt does when the
//            user answers A.
// The exit status is the program's, or 255 after an Abort, which is also
// said on standard error ("WRFAIL: aborted").
// At each commit it changes, and from `old` on at each duplicate of handle
// 1 and at each close it fails, it sends a marker byte on COM1 (its THR,
// at the address the BIOS lists), so that the test at the line's far end
// sees when it came: 'F' a failed commit or close, 'R' a refused commit,
// 'D' a duplicate, 'N' one refused for want of a handle.
#include <stdint.h>

#include "platform/dos/dos.h"
#include "platform/hw.h"
#include "tests/dos/tools/exec.h"
#include "tests/dos/tools/tail.h"

extern "C" {
void wrfail_hook(void);
// Reached from the hook's assembly, which the link-time optimiser does not
// see.
__attribute__((used)) uint32_t wrfail_old21;
__attribute__((used)) uint8_t wrfail_passed;  // 1 once the first write, or in `handles` duplicate, has gone through
__attribute__((used)) uint8_t wrfail_mode;    // the tail's first letter: 0, 's', 'c', 'o', 'h', 'e' or 'i'
// int 24h's registers in `int24`, as DOS would give them for handle 1.
__attribute__((used)) uint8_t wrfail_error_ah;
__attribute__((used)) uint8_t wrfail_error_al;
__attribute__((used)) uint16_t wrfail_error_di;
__attribute__((used)) uint16_t wrfail_header_offset;
__attribute__((used)) uint16_t wrfail_header_segment;
__attribute__((used)) uint8_t wrfail_aborted;  // 1 once an answer Abort has ended the program
void wrfail_abort_answer(void);
}

__asm__(".pushsection .text.wrfail_hook,\"ax\",@progbits\n"
        ".globl wrfail_hook\n"
        "wrfail_hook:\n"
        "\tcmpb $'e', %cs:wrfail_mode\n"
        "\tjne 0f\n"
        "\tcmpb $0x3E, %ah\n"
        "\tjne 0f\n"
        "\tcmpw $4, %bx\n"
        "\tjbe 0f\n"
        "\tmovb $'F', %al\n"
        "\tcall 7f\n"
        "\tmovw $0x1D, %ax\n"
        "\tjmp 8f\n"
        "0:\n"
        "\tcmpw $1, %bx\n"
        "\tjne 9f\n"
        "\tcmpb $'c', %cs:wrfail_mode\n"
        "\tje 5f\n"
        "\tcmpb $'o', %cs:wrfail_mode\n"
        "\tje 5f\n"
        "\tcmpb $'h', %cs:wrfail_mode\n"
        "\tje 5f\n"
        "\tcmpb $'e', %cs:wrfail_mode\n"
        "\tje 5f\n"
        "\tcmpb $0x40, %ah\n"
        "\tjne 9f\n"
        "\tcmpb $0, %cs:wrfail_passed\n"
        "\tjne 1f\n"
        "\tmovb $1, %cs:wrfail_passed\n"
        "\tjmp 9f\n"
        "1:\n"
        "\tcmpb $'i', %cs:wrfail_mode\n"
        "\tje 10f\n"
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
        "\tcmpb $'c', %cs:wrfail_mode\n"
        "\tje 9f\n"
        "\tcmpb $'h', %cs:wrfail_mode\n"
        "\tjne 1f\n"
        "\tcmpb $0, %cs:wrfail_passed\n"
        "\tjne 1f\n"
        "\tmovb $1, %cs:wrfail_passed\n"
        "\tmovb $'N', %al\n"
        "\tcall 7f\n"
        "\tmovw $0x04, %ax\n"
        "\tjmp 8b\n"
        "1:\n"
        "\tpushw %ax\n"
        "\tmovb $'D', %al\n"
        "\tcall 7f\n"
        "\tpopw %ax\n"
        "9:\n"
        "\tljmpw *%cs:wrfail_old21\n"
        "10:\n" /* int24: the critical error, as DOS raises it */
        "\tpushw %ax\n"
        "\tpushw %si\n"
        "\tpushw %di\n"
        "\tpushw %bp\n"
        "\tpushw %bx\n"
        "\tpushw %cx\n"
        "\tpushw %dx\n"
        "\tpushw %ds\n"
        "\tpushw %es\n"
        "\tsti\n" /* DOS runs the handler with interrupts on */
        "\tmovb %cs:wrfail_error_ah, %ah\n"
        "\tmovb %cs:wrfail_error_al, %al\n"
        "\tmovw %cs:wrfail_error_di, %di\n"
        "\tmovw %cs:wrfail_header_offset, %si\n"
        "\tmovw %cs:wrfail_header_segment, %bp\n"
        "\tint $0x24\n"
        "\tcli\n"
        "\tpopw %es\n"
        "\tpopw %ds\n"
        "\tpopw %dx\n"
        "\tpopw %cx\n"
        "\tpopw %bx\n"
        "\tpopw %bp\n"
        "\tpopw %di\n"
        "\tpopw %si\n"
        "\tcmpb $3, %al\n"
        "\tje 11f\n"
        "\tcmpb $1, %al\n"
        "\tje 12f\n"
        "\tcmpb $0, %al\n"
        "\tje 13f\n"
        "\tmovb $1, %cs:wrfail_aborted\n" /* Abort */
        "\tmovw $0x4C00, %ax\n"
        "\tljmpw *%cs:wrfail_old21\n"
        "11:\n" /* Fail */
        "\tpopw %ax\n"
        "\tmovw $0x53, %ax\n"
        "\tjmp 8b\n"
        "12:\n" /* Retry: the write made again */
        "\tpopw %ax\n"
        "\tjmp 9b\n"
        "13:\n" /* Ignore: as if done */
        "\tpopw %ax\n"
        "\tmovw %cx, %ax\n"
        "\tpushw %bp\n"
        "\tmovw %sp, %bp\n"
        "\tandb $0xFE, 6(%bp)\n"
        "\tpopw %bp\n"
        "\tiretw\n"
        ".globl wrfail_abort_answer\n"
        "wrfail_abort_answer:\n" /* the shell's int 24h, answered A */
        "\tmovb $2, %al\n"
        "\tiretw\n"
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
constexpr uint8_t CRITICAL_ERROR_VECTOR = 0x24;
constexpr uint16_t STDOUT_HANDLE = 1;
constexpr uint16_t STDERR_HANDLE = 2;
constexpr uint8_t DOS_LIST_OF_LISTS = 0x52;  // ES:BX; NUL's header 22h on (DOS 3.1 and later)
constexpr uint8_t DOS_CHILD_STATUS = 0x4D;
constexpr uint16_t NUL_HEADER = 0x22;
constexpr uint16_t INFO_DEVICE = 0x80;  // IOCTL device information: a device, not a file
constexpr uint16_t INFO_DRIVE = 0x3F;   // a file's: its drive, 0 for A:
constexpr uint16_t ATTRIBUTE_CHARACTER = 0x8000;  // device header: a character device
// A device header: the next one's offset and segment, the attribute, the
// strategy and interrupt entries, then a character device's name.
constexpr uint16_t HEADER_NEXT_SEGMENT = 2;
constexpr uint16_t HEADER_ATTRIBUTE = 4;
constexpr uint16_t HEADER_NAME = 10;
constexpr uint16_t LAST_HEADER = 0xFFFF;
// int 24h's AH: bit 0 a write, bits 1-2 the area (11b data), bit 3 Fail,
// bit 4 Retry and bit 5 Ignore allowed, bit 7 not a disk.
constexpr uint8_t ERROR_WRITE = 0x01;
constexpr uint8_t ERROR_DATA_AREA = 0x06;
constexpr uint8_t ERROR_ANSWERS = 0x38;
constexpr uint8_t ERROR_NOT_DISK = 0x80;
constexpr uint16_t ERROR_WRITE_PROTECT = 0x00;
constexpr uint16_t ERROR_NOT_READY = 0x02;
constexpr uint8_t ABORTED_STATUS = 255;

uint16_t far_word(uint16_t segment, uint16_t offset)
{
    // ES is the runtime's (its string instructions assume ES = DS): kept.
    uint16_t value = segment;
    __asm__ volatile("pushw %%es\n\t"
                     "movw %%ax, %%es\n\t"
                     "movw %%es:(%%bx), %%ax\n\t"
                     "popw %%es"
                     : "+a"(value)
                     : "b"(offset)
                     : "memory");
    return value;
}

uint8_t far_byte(uint16_t segment, uint16_t offset)
{
    return (uint8_t)far_word(segment, offset);
}

// The command tail's words: the first one's first letter, and the second.
const char *second_word;
uint8_t second_length;

// The first letter of the command tail's first word: 's' (short), 'c'
// (commit), 'o' (old), 'h' (handles), 'e' (eject), 'i' (int24), or 0.
uint8_t tail_mode(void)
{
    const char *t = tail_text();
    uint8_t n = tail_length();
    for (; n && *t == ' '; n--)
        t++;
    uint8_t mode = n ? (uint8_t)*t : 0;
    for (; n && *t != ' '; n--)
        t++;
    for (; n && *t == ' '; n--)
        t++;
    second_word = t;
    for (; n && *t != ' ' && *t != '\r'; n--, t++)
        second_length++;
    return mode;
}

// Whether the character device header at segment:offset has the tail's
// second word as its name (blank-padded to 8).
bool named(uint16_t segment, uint16_t offset)
{
    for (uint8_t i = 0; i < 8; i++) {
        char want = i < second_length ? second_word[i] : ' ';
        if (want >= 'a' && want <= 'z')
            want = (char)(want - 'a' + 'A');
        if ((char)far_byte(segment, (uint16_t)(offset + HEADER_NAME + i)) != want)
            return false;
    }
    return true;
}

// int 24h's registers for a failing write to handle 1: a device's when
// handle 1 is one, the device header the one named by the tail's second
// word (for a file the first block device's); NUL's where there is none.
void critical_error_registers(void)
{
    uint16_t info = 0, ax = DOS_IOCTL << 8;
    __asm__ volatile("int $0x21" : "+a"(ax), "=d"(info) : "b"(STDOUT_HANDLE) : "cc");
    bool device = info & INFO_DEVICE;
    wrfail_error_ah = ERROR_WRITE | ERROR_ANSWERS | (device ? ERROR_NOT_DISK : ERROR_DATA_AREA);
    wrfail_error_al = device ? 0 : (uint8_t)(info & INFO_DRIVE);
    wrfail_error_di = device ? ERROR_NOT_READY : ERROR_WRITE_PROTECT;
    uint16_t list_segment, list_offset;
    ax = DOS_LIST_OF_LISTS << 8;
    __asm__ volatile("pushw %%es\n\t"
                     "int $0x21\n\t"
                     "movw %%es, %%ax\n\t"
                     "popw %%es"
                     : "+a"(ax), "=b"(list_offset)
                     :
                     : "cc");
    list_segment = ax;
    uint16_t segment = list_segment, offset = (uint16_t)(list_offset + NUL_HEADER);
    wrfail_header_segment = segment;
    wrfail_header_offset = offset;
    for (uint8_t steps = 0; offset != LAST_HEADER && steps < 64; steps++) {
        bool character = far_word(segment, (uint16_t)(offset + HEADER_ATTRIBUTE)) & ATTRIBUTE_CHARACTER;
        if (device ? character && named(segment, offset) : !character) {
            wrfail_header_segment = segment;
            wrfail_header_offset = offset;
            break;
        }
        uint16_t next = far_word(segment, offset);
        segment = far_word(segment, (uint16_t)(offset + HEADER_NEXT_SEGMENT));
        offset = next;
    }
}

void say_aborted(void)
{
    static const char text[] = "WRFAIL: aborted\r\n";
    uint16_t ax = DOS_WRITE << 8;
    __asm__ volatile("int $0x21" : "+a"(ax) : "b"(STDERR_HANDLE), "c"(sizeof text - 1), "d"(text) : "cc", "memory");
}

uint8_t child_status(void)
{
    uint16_t ax = DOS_CHILD_STATUS << 8;
    __asm__ volatile("int $0x21" : "+a"(ax) : : "cc");
    return (uint8_t)ax;
}

}  // namespace

int main(void)
{
    wrfail_mode = tail_mode();
    uint32_t shell_critical = hw_getvect(CRITICAL_ERROR_VECTOR);
    if (wrfail_mode == 'i') {
        critical_error_registers();
        hw_setvect(CRITICAL_ERROR_VECTOR, hw_isr_address(wrfail_abort_answer));
    }
    wrfail_old21 = hw_getvect(DOS_VECTOR);
    hw_setvect(DOS_VECTOR, hw_isr_address(wrfail_hook));
    shrink_to_image();
    exec_monitor();
    hw_setvect(DOS_VECTOR, wrfail_old21);
    hw_setvect(CRITICAL_ERROR_VECTOR, shell_critical);
    if (wrfail_aborted) {
        say_aborted();
        return ABORTED_STATUS;
    }
    return child_status();
}
