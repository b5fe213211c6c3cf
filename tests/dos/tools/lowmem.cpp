// Test-only: runs MONITOR.COM with only about 8 KB of memory free, to show
// that it refuses to start when DOS gives it less than it needs. It frees
// what it does not need itself, takes all but 8 KB of the rest, runs the
// child through EXEC and prints the child's exit status.
#include <stdint.h>
#include <stdio.h>

extern "C" char __image_paragraphs[];

namespace {

constexpr uint16_t LEFT_FOR_CHILD = 0x0200;  // paragraphs: 8 KB

struct ExecBlock {
    uint16_t environment;  // 0: a copy of ours
    uint16_t tail_offset, tail_segment;
    uint16_t fcb1_offset, fcb1_segment;
    uint16_t fcb2_offset, fcb2_segment;
} __attribute__((packed));

ExecBlock block;
const char empty_tail[2] = {0, '\r'};
uint32_t saved_esp;

uint16_t segment(void)
{
    uint16_t s;
    __asm__("movw %%cs, %0" : "=r"(s));
    return s;
}

}  // namespace

int main(void)
{
    uint16_t self = segment();
    // int 21h AH=4Ah: shrink our own block (ES = PSP) to the image.
    uint16_t ax = 0x4A00;
    __asm__ volatile("int $0x21" : "+a"(ax) : "b"((uint16_t)(uintptr_t)__image_paragraphs) : "cc", "memory");
    // AH=48h with BX=FFFFh fails and tells the largest free block in BX.
    uint16_t largest = 0xFFFF;
    ax = 0x4800;
    __asm__ volatile("int $0x21" : "+a"(ax), "+b"(largest) : : "cc", "memory");
    if (largest > LEFT_FOR_CHILD) {
        uint16_t take = (uint16_t)(largest - LEFT_FOR_CHILD);
        ax = 0x4800;
        __asm__ volatile("int $0x21" : "+a"(ax), "+b"(take) : : "cc", "memory");
    }
    block.tail_offset = (uint16_t)(uintptr_t)empty_tail;
    block.tail_segment = self;
    block.fcb1_offset = block.fcb2_offset = 0x5C;
    block.fcb1_segment = block.fcb2_segment = self;
    // DOS 2 loses SS:SP across EXEC; keep ESP and restore it (SS = CS here).
    __asm__ volatile("movl %%esp, %0" : "=m"(saved_esp));
    ax = 0x4B00;
    __asm__ volatile("int $0x21\n\t"
                     "movw %%cs, %%dx\n\t"
                     "movw %%dx, %%ss\n\t"
                     "movl %1, %%esp\n\t"
                     "movw %%dx, %%ds\n\t"
                     "movw %%dx, %%es"
                     : "+a"(ax)
                     : "m"(saved_esp), "b"(&block), "d"("MONITOR.COM")
                     : "cx", "si", "di", "cc", "memory");
    // AH=4Dh: the child's return code in AL.
    ax = 0x4D00;
    __asm__ volatile("int $0x21" : "+a"(ax) : : "cc", "memory");
    printf("child status %c\n", '0' + (ax & 0xFF));
    return 0;
}
