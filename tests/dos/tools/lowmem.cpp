// Test-only: runs MONITOR.COM with only about 8 KB of memory free, to show
// that it refuses to start when DOS gives it less than it needs. It frees
// what it does not need itself, takes all but 8 KB of the rest, runs the
// child through EXEC and prints the child's exit status.
#include <stdint.h>
#include <stdio.h>

#include "tests/dos/tools/exec.h"

namespace {

constexpr uint16_t LEFT_FOR_CHILD = 0x0200;  // paragraphs: 8 KB

}  // namespace

int main(void)
{
    shrink_to_image();
    // AH=48h with BX=FFFFh fails and tells the largest free block in BX.
    uint16_t largest = 0xFFFF;
    uint16_t ax = 0x4800;
    __asm__ volatile("int $0x21" : "+a"(ax), "+b"(largest) : : "cc", "memory");
    if (largest > LEFT_FOR_CHILD) {
        uint16_t take = (uint16_t)(largest - LEFT_FOR_CHILD);
        ax = 0x4800;
        __asm__ volatile("int $0x21" : "+a"(ax), "+b"(take) : : "cc", "memory");
    }
    exec_monitor();
    // AH=4Dh: the child's return code in AL.
    ax = 0x4D00;
    __asm__ volatile("int $0x21" : "+a"(ax) : : "cc", "memory");
    printf("child status %c\n", '0' + (ax & 0xFF));
    return 0;
}
