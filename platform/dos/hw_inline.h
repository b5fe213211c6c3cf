// The hardware interface on a real PC in real mode. Port I/O and the
// interrupt flag are single instructions, inlined into the driver; cli and
// sti are also compiler barriers, so that no access to the shared ring
// fields moves across them.
#ifndef PLATFORM_DOS_HW_INLINE_H
#define PLATFORM_DOS_HW_INLINE_H

#include <stdint.h>

inline uint8_t hw_inb(uint16_t port)
{
    uint8_t value;
    __asm__ volatile("inb %w1, %b0" : "=a"(value) : "Nd"(port));
    return value;
}

inline void hw_outb(uint16_t port, uint8_t value)
{
    __asm__ volatile("outb %b0, %w1" : : "a"(value), "Nd"(port));
}

inline void hw_cli(void)
{
    __asm__ volatile("cli" : : : "memory");
}

inline void hw_sti(void)
{
    __asm__ volatile("sti" : : : "memory");
}

#endif
