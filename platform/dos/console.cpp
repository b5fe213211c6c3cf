// Console services of the DOS build: clearing the screen through the video
// BIOS, the key test and the key read through the keyboard BIOS.
#include <stdint.h>

#include "platform/console.h"
#include "platform/hw.h"

namespace {

constexpr uint16_t BDA_COLUMNS = 0x4A;
constexpr uint16_t BDA_ROWS_MINUS_1 = 0x84;
constexpr uint16_t BDA_ACTIVE_PAGE = 0x62;
constexpr uint8_t NORMAL_ATTRIBUTE = 0x07;

// The BIOS keyboard service (int 16h, AH). It reads the keyboard itself,
// whatever standard input is redirected to: Esc always reaches the program.
// These are the functions of the first PC's BIOS, which every later one
// keeps: an enhanced keyboard's extra keys come as a PC's keys do.
constexpr uint8_t BIOS_READ_KEY = 0x00;
constexpr uint8_t BIOS_KEY_STATUS = 0x01;

// The second value of a key without a character code, while it waits.
bool code_pending;
uint8_t pending_code;

uint8_t bios_byte(uint16_t offset)
{
    return (uint8_t)hw_bios_word(offset);
}

}  // namespace

extern "C" void clrscr(void)
{
    uint8_t columns = bios_byte(BDA_COLUMNS);
    uint8_t last_row = bios_byte(BDA_ROWS_MINUS_1);
    if (columns == 0)
        columns = 80;
    if (last_row == 0)
        last_row = 24;  // the BIOS of a CGA or MDA does not keep this byte
    // int 10h AH=06h, AL=0: blank the window CH,CL - DH,DL with attribute BH.
    // Several BIOSes destroy BP in this function (the first PC's among
    // them), and some clear DS when they scroll in a mode beyond VGA's:
    // both are saved around the call, EBP whole.
    __asm__ volatile("pushl %%ebp\n\tpushw %%ds\n\tint $0x10\n\tpopw %%ds\n\tpopl %%ebp"
                     :
                     : "a"((uint16_t)0x0600), "b"((uint16_t)(NORMAL_ATTRIBUTE << 8)), "c"((uint16_t)0),
                       "d"((uint16_t)(last_row << 8 | (uint8_t)(columns - 1)))
                     : "cc", "memory");
    // int 10h AH=02h: cursor of page BH to row DH, column DL.
    __asm__ volatile("int $0x10"
                     :
                     : "a"((uint16_t)0x0200), "b"((uint16_t)(bios_byte(BDA_ACTIVE_PAGE) << 8)), "d"((uint16_t)0)
                     : "cc", "memory");
}

extern "C" int kbhit(void)
{
    if (code_pending)
        return 1;
    // ZF clear when a key waits; the key stays in the BIOS's buffer.
    uint16_t ax = BIOS_KEY_STATUS << 8;
    bool none;
    __asm__ volatile("int $0x16" : "+a"(ax), "=@ccz"(none));
    return !none;
}

extern "C" int getch(void)
{
    if (code_pending) {
        code_pending = false;
        return pending_code;
    }
    // AL = the character code, AH = the key's scan code; waits for a key.
    // A key without a character code gives AL = 0 (Ctrl+Break gives 0000h):
    // it comes as 0, then its code.
    uint16_t ax = BIOS_READ_KEY << 8;
    __asm__ volatile("int $0x16" : "+a"(ax) : : "cc");
    uint8_t character = (uint8_t)ax;
    if (character == 0) {
        pending_code = (uint8_t)(ax >> 8);
        code_pending = true;
    }
    return character;
}
