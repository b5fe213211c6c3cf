// The hardware interface of the serial driver: the only way it reaches the
// machine. The DOS build implements it on the real PC (its inline
// definitions follow at the end of this header); the host build implements
// it on the simulated PC of platform/sim, where every operation is also a
// point at which a pending interrupt is taken.
#ifndef PLATFORM_HW_H
#define PLATFORM_HW_H

#include <stdint.h>

extern "C" {

// Reads an I/O port, with the read's own effect on the device (reading RBR
// clears data ready, reading LSR clears the error bits, ...).
uint8_t hw_inb(uint16_t port);

// Writes an I/O port; the write takes effect at once.
void hw_outb(uint16_t port, uint8_t value);

// No maskable interrupt is taken from here until hw_sti.
void hw_cli(void);

// Enables interrupts, whatever they were before. A request that is pending
// is taken right after this call.
void hw_sti(void);

// The handler now in interrupt vector `number`, as segment:offset (segment
// in the high word). Never 0: DOS fills every vector with some handler.
uint32_t hw_getvect(uint8_t number);

// Puts `handler` (segment:offset) into vector `number`; the next interrupt
// of that number enters it.
void hw_setvect(uint8_t number, uint32_t handler);

// The 16-bit word at 0040:offset in the BIOS data area.
uint16_t hw_bios_word(uint16_t offset);

// The segment:offset address through which the processor enters `entry`,
// one of the driver's interrupt entry points, when it is put in a vector.
uint32_t hw_isr_address(void (*entry)(void));

}  // extern "C"

#if defined(PLATFORM_DOS)
#include "dos/hw_inline.h"
#endif

#endif
