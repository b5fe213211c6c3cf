// Bench-only: what a commit of a file costs on the machine it runs on.
// Creates CMTCOST.DAT on the current drive, then, ROUNDS times each, writes a
// block of 512 bytes (int 21h AH=40h), and writes one and commits the file
// (AH=68h), and says how many ticks of the BIOS clock (0040:006C, 18.2 a
// second) each run of rounds took: "write N ticks T" and "commit N ticks
// T". A commit's cost is the difference, a round's share of it.
#include <stdint.h>
#include <stdio.h>

#include "platform/hw.h"
#include "platform/pcregs.h"

namespace {

constexpr uint16_t ROUNDS = 1000;
char block[512];

uint16_t call(uint16_t ax, uint16_t bx, uint16_t cx, const void *dx, bool &failed)
{
    __asm__ volatile("int $0x21" : "+a"(ax), "=@ccc"(failed) : "b"(bx), "c"(cx), "d"(dx) : "cc", "memory");
    return ax;
}

uint16_t ticks(void)
{
    return hw_bios_word(BDA_TICK_COUNT);
}

void say(const char *what, uint16_t count)
{
    char line[32];
    char *at = line;
    while (*what)
        *at++ = *what++;
    char digits[6];
    int n = 0;
    do {
        digits[n++] = (char)('0' + count % 10);
        count /= 10;
    } while (count);
    while (n)
        *at++ = digits[--n];
    *at = 0;
    puts(line);
}

}  // namespace

int main(void)
{
    for (uint16_t i = 0; i < sizeof block; i++)
        block[i] = (char)('a' + i % 26);
    bool failed;
    uint16_t handle = call(0x3C00, 0, 0, "CMTCOST.DAT", failed);
    if (failed)
        return 2;
    for (int commit = 0; commit < 2; commit++) {
        uint16_t start = ticks();
        while (ticks() == start) {
        }
        start = ticks();
        for (uint16_t i = 0; i < ROUNDS; i++) {
            call(0x4000, handle, sizeof block, block, failed);
            if (commit)
                call(0x6800, handle, 0, nullptr, failed);
            if (failed)
                return 3;
        }
        say(commit ? "commit 1000 ticks " : "write 1000 ticks ", (uint16_t)(ticks() - start));
    }
    call(0x3E00, handle, 0, nullptr, failed);
    return 0;
}
