// The hardware interface of the serial driver: the only way it reaches the
// machine. Each platform folder implements it: platform/dos on the real PC
// (port I/O and the interrupt flag inlined from its hw_machine.h), and
// platform/sim on the simulated PC, where every operation is also a point
// at which a pending interrupt is taken. The build's include path picks the
// platform's hw_machine.h.
//
// What the operations order. DOS: hw_inb and hw_outb are inlined `asm
// volatile` statements without a memory clobber. The compiler keeps them
// in program order among themselves and with hw_cli and hw_sti, but it may
// move plain loads and stores of memory across them, and keep a value
// loaded before one in a register after it; the processor then performs
// everything in the order the compiler chose. hw_cli and hw_sti are
// compiler barriers: no memory access moves across them. Simulation: every
// operation is an out-of-line call into the machine, which no memory
// access crosses, so the simulated PC is stricter than DOS and no host test
// can show a reordering that the DOS build makes. Code that needs a memory
// access on a given side of a port access puts a hw_cli/hw_sti section or a
// volatile access there.
#ifndef PLATFORM_HW_H
#define PLATFORM_HW_H

#include <stdint.h>

extern "C" {

// Reads an I/O port, with the read's own effect on the device (reading RBR
// clears data ready, reading LSR clears the error bits, ...).
// DOS: one `in` instruction. Simulation: about 1 us of machine time; ports
// where nothing answers read 0xFF, as on the ISA bus.
uint8_t hw_inb(uint16_t port);

// Writes an I/O port; the write takes effect at once.
// DOS: one `out` instruction. Simulation: about 1 us of machine time.
void hw_outb(uint16_t port, uint8_t value);

// No maskable interrupt is taken from here until hw_sti.
// Both: no access to memory moves across it (a compiler barrier); so too
// for hw_sti.
void hw_cli(void);

// Enables interrupts, whatever they were before. A request that is pending
// is taken right after this call.
// DOS: `sti` (the processor takes the interrupt after the next instruction).
void hw_sti(void);

// The handler now in interrupt vector `number`, as segment:offset (segment
// in the high word). DOS fills every vector with some handler, but a
// program may have left 0000:0000 in one.
// DOS: int 21h AH=35h. Simulation: the vector table, which the BIOS filled.
uint32_t hw_getvect(uint8_t number);

// Puts `handler` (segment:offset) into vector `number`; the next interrupt
// of that number enters it.
// DOS: int 21h AH=25h, which writes both words with interrupts disabled.
void hw_setvect(uint8_t number, uint32_t handler);

// The 16-bit word at 0040:offset in the BIOS data area.
// DOS: a far read from segment 0x40. Simulation: the machine's BIOS table.
uint16_t hw_bios_word(uint16_t offset);

// The segment:offset address through which the processor enters `entry`,
// an entry point made by HW_INTERRUPT_ENTRY, when it is put in a vector.
// DOS: the program's code segment and the entry's offset in it.
// Simulation: an address the machine maps back to `entry` when it takes
// the interrupt.
uint32_t hw_isr_address(void (*entry)(void));

}  // extern "C"

// HW_INTERRUPT_ENTRY(entry, handler) defines `entry`, a routine that can be
// put in an interrupt vector. When the processor takes the interrupt, the
// entry saves the interrupted program's state (every general register in
// its full 32-bit width, and whatever else it changes), makes the program's
// static data reachable, calls `handler`, restores the state and returns
// from the interrupt, which restores the interrupted flags. `handler` is a
// function of the caller's with C linkage, no arguments and no result; it
// starts with interrupts disabled as the processor left them and may be
// any function the compiler makes: on DOS it runs on a stack that belongs
// to its entry, with the segment registers and flags an ordinary function of
// the program has. Use it at file scope.
#include "hw_machine.h"

#endif
