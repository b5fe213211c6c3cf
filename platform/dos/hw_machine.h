// The real PC's part of the hardware interface, in real mode. Port I/O and
// the interrupt flag are single instructions, inlined into the driver; cli
// and sti are also compiler barriers, so that no access to the shared ring
// fields moves across them.
#ifndef PLATFORM_DOS_HW_MACHINE_H
#define PLATFORM_DOS_HW_MACHINE_H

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

// The interrupted program may be anywhere: in DOS or the BIOS with SS on
// their own stack, with ESP's upper half holding anything. The entry saves
// every register on that stack, points DS at the program's one segment and
// calls the handler there. In real mode a call, a return, a push and a pop
// use SP alone, so ESP's upper half does not matter to them; an operand
// addressed through ESP or EBP would use all 32 bits, and the build refuses
// a handler that has one (check_handlers.sh, on every linked program, finds
// the handlers by their __interrupt_handler. symbols). The handler
// must not use string instructions either (ES and the direction flag are
// the interrupted program's): the driver's interrupt service has none. No
// argument is passed, so no calling convention but -m16's own (calll/retl)
// is involved.
#define HW_INTERRUPT_ENTRY(entry, handler)                                               \
    extern "C" __attribute__((used, externally_visible)) void handler(void);             \
    extern "C" void entry(void);                                                         \
    __asm__(".pushsection .text." #entry ",\"ax\",@progbits\n"                           \
            ".globl " #entry "\n" #entry ":\n"                                           \
            "\tpushal\n"                                                                 \
            "\tpushw %ds\n"                                                              \
            "\tpushw %cs\n"                                                              \
            "\tpopw %ds\n"                                                               \
            "\tcalll " #handler "\n"                                                     \
            "\tpopw %ds\n"                                                               \
            "\tpopal\n"                                                                  \
            "\tiretw\n"                                                                  \
            ".set __interrupt_handler." #handler ", " #handler "\n"                      \
            ".popsection")

#endif
