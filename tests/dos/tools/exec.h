// Test-only: what the tools that run MONITOR.COM as their child share.
#ifndef TESTS_DOS_TOOLS_EXEC_H
#define TESTS_DOS_TOOLS_EXEC_H

#include <stdint.h>

extern "C" char __image_paragraphs[];  // the link script's: the program's size in paragraphs

// int 21h AH=4Ah: shrinks this program's own block (ES = PSP) to its
// image, so that DOS has memory to give a child.
inline void shrink_to_image(void)
{
    uint16_t ax = 0x4A00;
    __asm__ volatile("int $0x21" : "+a"(ax) : "b"((uint16_t)(uintptr_t)__image_paragraphs) : "cc", "memory");
}

// Runs MONITOR.COM through EXEC (int 21h AX=4B00h) with an empty command
// tail, a copy of this program's environment and its FCBs. DOS 2 loses
// SS:SP across EXEC: ESP is kept and put back (SS = CS here), and DS and
// ES with it.
inline void exec_monitor(void)
{
    struct ExecBlock {
        uint16_t environment;  // 0: a copy of ours
        uint16_t tail_offset, tail_segment;
        uint16_t fcb1_offset, fcb1_segment;
        uint16_t fcb2_offset, fcb2_segment;
    } __attribute__((packed));
    static ExecBlock block;
    static const char empty_tail[2] = {0, '\r'};
    static uint32_t saved_esp;
    uint16_t self;
    __asm__("movw %%cs, %0" : "=r"(self));
    block.tail_offset = (uint16_t)(uintptr_t)empty_tail;
    block.tail_segment = self;
    block.fcb1_offset = block.fcb2_offset = 0x5C;
    block.fcb1_segment = block.fcb2_segment = self;
    __asm__ volatile("movl %%esp, %0" : "=m"(saved_esp));
    uint16_t ax = 0x4B00;
    __asm__ volatile("int $0x21\n\t"
                     "movw %%cs, %%dx\n\t"
                     "movw %%dx, %%ss\n\t"
                     "movl %1, %%esp\n\t"
                     "movw %%dx, %%ds\n\t"
                     "movw %%dx, %%es"
                     : "+a"(ax)
                     : "m"(saved_esp), "b"(&block), "d"("MONITOR.COM")
                     : "cx", "si", "di", "cc", "memory");
}

#endif
