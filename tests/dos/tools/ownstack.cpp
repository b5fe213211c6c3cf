// Test-only: receives while the interrupted program's stack is on a
// segment of its own, not the program's, with ESP's upper half set, as a
// DOS or BIOS service or a TSR may have it when the UART interrupts. It
// opens port 0, says so, fills the upper 32 KiB of its 64 KiB with a
// pattern and makes them its stack segment (SS = its own segment + 800h),
// waits there until OWNSTACK_BYTES bytes wait in the ring, and then says
// whether the interrupts left SS, the whole ESP and the stack segment as
// they found them: the pattern above SP (the waiting program's own stack)
// and everything below the room that the interrupts' frames take there.
// An entry that ran its handler on the interrupted SS would leave its
// frames in that segment, at the offsets of its own stack; one that put
// back ESP alone would return on the program's segment. Then it writes the
// bytes it takes and closes the port.
#include <stdint.h>
#include <stdio.h>

#include "platform/dos/dos.h"
#include "platform/pcregs.h"
#include "serial/rs232.h"

extern "C" char __bss_end[];

namespace {

constexpr uint16_t OWNSTACK_BYTES = 600;
constexpr uint16_t STACK_SEGMENT_OFFSET = 0x0800;  // paragraphs: 32 KiB into the program's segment
constexpr uint16_t STACK_SEGMENT_BYTES = 0x8000;  // up to the end of the program's 64 KiB
constexpr uint16_t STACK_POINTER = 0x7F00;
// Below SP the interrupts push their frames: the entry's 42 bytes and the
// BIOS's timer and keyboard handlers, on whatever stack is current.
constexpr uint16_t NESTED_ROOM = 0x0800;
constexpr uint16_t PATTERN = 0x5AA5;
constexpr uint32_t HIGH_HALF = 0x3C3C0000;
constexpr uint16_t PSP_MEMORY_TOP = 0x0002;  // the segment past the program's memory

uint16_t ss_after;
uint32_t esp_after;

uint16_t own_segment(void)
{
    uint16_t s;
    __asm__("movw %%cs, %0" : "=r"(s));
    return s;
}

void fill(uint16_t segment)
{
    uint16_t at = 0, words = STACK_SEGMENT_BYTES / 2;
    __asm__ volatile("pushw %%es\n\tmovw %w2, %%es\n\trep stosw\n\tpopw %%es"
                     : "+D"(at), "+c"(words)
                     : "r"(segment), "a"(PATTERN)
                     : "memory");
}

// Words of the stack segment, outside the room below SP, that no longer
// hold the pattern.
uint16_t damaged_words(uint16_t segment)
{
    uint16_t damaged = 0;
    for (uint32_t offset = 0; offset < STACK_SEGMENT_BYTES; offset += 2) {
        bool room = offset >= STACK_POINTER - NESTED_ROOM && offset < STACK_POINTER;
        if (!room && dos_far_word(segment, (uint16_t)offset) != PATTERN)
            damaged++;
    }
    return damaged;
}

// Waits until *count reaches `want` with SS:ESP = segment:HIGH_HALF+SP,
// and keeps SS and ESP as the interrupts left them. The loop reads
// through DS only; SI and ECX hold the program's SS and ESP meanwhile,
// which every interrupt puts back as it found them.
void wait_on_own_stack(uint16_t segment, const volatile uint16_t *count, uint16_t want)
{
    __asm__ volatile("movw %%ss, %%si\n\t"
                     "movl %%esp, %%ecx\n\t"
                     "cli\n\t"
                     "movw %w[segment], %%ss\n\t"
                     "movl %[esp], %%esp\n\t"
                     "sti\n"
                     "1:\n\t"
                     "cmpw %w[want], (%[count])\n\t"
                     "jb 1b\n\t"
                     "cli\n\t"
                     "movw %%ss, %[ss_after]\n\t"
                     "movl %%esp, %[esp_after]\n\t"
                     "movw %%si, %%ss\n\t"
                     "movl %%ecx, %%esp\n\t"
                     "sti"
                     : [ss_after] "=m"(ss_after), [esp_after] "=m"(esp_after)
                     : [segment] "r"(segment), [esp] "i"(HIGH_HALF | STACK_POINTER), [count] "r"(count),
                       [want] "r"(want)
                     : "ecx", "esi", "cc", "memory");
}

}  // namespace

int main(void)
{
    uint16_t self = own_segment();
    uint16_t segment = (uint16_t)(self + STACK_SEGMENT_OFFSET);
    uint16_t memory_top = *(const uint16_t *)PSP_MEMORY_TOP;
    if ((uintptr_t)__bss_end > STACK_SEGMENT_OFFSET * 16u || memory_top - self < 0x1000) {
        printf("no room\n");
        return 2;
    }
    if (rs_open(0, LCR_8N1, 115200) < 0) {
        printf("no port\n");
        return 1;
    }
    fill(segment);
    printf("open\n");
    wait_on_own_stack(segment, &rs_ports[0].rx_count, OWNSTACK_BYTES);
    if (ss_after == segment)
        printf("ss kept\n");
    else
        printf("ss changed\n");
    if (esp_after == (HIGH_HALF | STACK_POINTER))
        printf("esp kept\n");
    else
        printf("esp changed\n");
    if (damaged_words(segment) == 0)
        printf("stack kept\n");
    else
        printf("stack changed\n");
    for (int16_t c; (c = rs_getc(0)) >= 0;)
        printf("%c", c);
    rs_close(0);
    return 0;
}
