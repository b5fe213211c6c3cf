// Console services of the DOS build: clearing the screen through the video
// BIOS, the key test and the key read through DOS.
#include <stdint.h>

#include "platform/console.h"
#include "platform/dos/dos.h"
#include "platform/hw.h"

namespace {

constexpr uint16_t BDA_COLUMNS = 0x4A;
constexpr uint16_t BDA_ROWS_MINUS_1 = 0x84;
constexpr uint16_t BDA_ACTIVE_PAGE = 0x62;
constexpr uint8_t NORMAL_ATTRIBUTE = 0x07;
constexpr uint8_t NO_KEY_WAITING_DL = 0xFF;  // function 06h with DL=FFh reads, never writes

int16_t pending_key = -1;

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
    __asm__ volatile("int $0x10"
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
    if (pending_key >= 0)
        return 1;
    // A waiting character in AL, or ZF set. It never waits and never looks
    // for Ctrl-C.
    uint16_t ax = DOS_DIRECT_CONSOLE_IO << 8;
    bool none;
    __asm__ volatile("int $0x21\n\tsetz %1" : "+a"(ax), "=qm"(none) : "d"((uint16_t)NO_KEY_WAITING_DL) : "cc");
    if (none)
        return 0;
    pending_key = (uint8_t)ax;
    return 1;
}

extern "C" int getch(void)
{
    if (pending_key >= 0) {
        int key = pending_key;
        pending_key = -1;
        return key;
    }
    uint16_t ax = DOS_READ_KEY << 8;
    __asm__ volatile("int $0x21" : "+a"(ax) : : "cc");
    return (uint8_t)ax;
}
