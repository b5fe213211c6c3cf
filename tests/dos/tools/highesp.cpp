// Test-only: receives while the interrupted program's ESP has its upper
// half set, as code that runs 32-bit arithmetic on ESP, or a program that
// came back from protected mode, may leave it. It opens port 0, says so,
// and waits with interrupts enabled and ESP's upper half set until
// HIGHESP_BYTES bytes wait in the ring; then it says whether ESP's upper
// half is still the one it set, puts ESP back, writes the bytes it takes
// and closes the port. While it waits only the interrupts
// use the stack: an interrupt handler that addressed the interrupted stack
// through ESP would reach far outside the segment.
#include <stdint.h>
#include <stdio.h>

#include "platform/pcregs.h"
#include "serial/rs232.h"

static constexpr uint16_t HIGHESP_BYTES = 600;

static constexpr uint16_t HIGH_HALF = 0x5A5A;

// Waits until *count reaches `want`, with ESP = HIGH_HALF:SP, and returns
// ESP's upper half as the interrupts left it. The loop reads through DS
// only, and ECX keeps the whole ESP, which every interrupt entry puts back
// as it found it.
static uint16_t wait_with_high_esp(const volatile uint16_t *count, uint16_t want)
{
    uint32_t esp;
    __asm__ volatile("movl %%esp, %%ecx\n\t"
                     "orl %[high], %%esp\n"
                     "1:\n\t"
                     "cmpw %w[want], (%[count])\n\t"
                     "jb 1b\n\t"
                     "movl %%esp, %[esp]\n\t"
                     "movl %%ecx, %%esp"
                     : [esp] "=&r"(esp)
                     : [count] "r"(count), [want] "r"(want), [high] "i"((uint32_t)HIGH_HALF << 16)
                     : "ecx", "cc", "memory");
    return (uint16_t)(esp >> 16);
}

int main(void)
{
    if (rs_open(0, LCR_8N1, 115200) < 0) {
        printf("no port\n");
        return 1;
    }
    printf("open\n");
    if (wait_with_high_esp(&rs_ports[0].rx_count, HIGHESP_BYTES) == HIGH_HALF)
        printf("esp kept\n");
    else
        printf("esp changed\n");
    for (int16_t c; (c = rs_getc(0)) >= 0;)
        printf("%c", c);
    rs_close(0);
    return 0;
}
