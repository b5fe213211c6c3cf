// Test-only: copies the text screen (characters only, one line per row)
// into SCREEN.TXT, so that a test can read what the screen showed.
#include <stdint.h>

#include "platform/dos/dos.h"
#include "platform/hw.h"

namespace {

char line[256];

}  // namespace

int main(void)
{
    uint16_t columns = hw_bios_word(0x4A);
    uint16_t rows = (uint8_t)hw_bios_word(0x84) + 1;
    if (rows == 1)
        rows = 25;
    uint16_t segment = (uint8_t)hw_bios_word(0x49) == 7 ? 0xB000 : 0xB800;

    uint16_t handle;
    uint16_t ax = 0x3C00;  // create
    bool failed;
    __asm__ volatile("int $0x21\n\tsetc %1" : "+a"(ax), "=qm"(failed) : "c"((uint16_t)0), "d"("SCREEN.TXT") : "cc", "memory");
    if (failed)
        return 2;
    handle = ax;
    for (uint16_t r = 0; r < rows; r++) {
        uint16_t n = 0;
        for (uint16_t col = 0; col < columns && n < sizeof line - 2; col++)
            // Each cell is its character and then its attribute.
            line[n++] = (char)dos_far_word(segment, (uint16_t)((r * columns + col) * 2));
        line[n++] = '\r';
        line[n++] = '\n';
        uint16_t w = 0x4000;
        __asm__ volatile("int $0x21" : "+a"(w) : "b"(handle), "c"(n), "d"(line) : "cc", "memory");
    }
    uint16_t c = 0x3E00;
    __asm__ volatile("int $0x21" : "+a"(c) : "b"(handle) : "cc", "memory");
    return 0;
}
