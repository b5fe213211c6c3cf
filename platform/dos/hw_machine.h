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
// every register on that stack, points DS at the program's one segment,
// and zero-extends SP for the handler, whose code addresses the stack
// through ESP; the interrupted ESP comes back from EBX, which the handler
// preserves as every C function does. The handler's code must not hand the
// address of a stack variable to code that reads it through DS (SS is the
// interrupted program's) and must not use string instructions (ES and the
// direction flag are the interrupted program's): the driver's interrupt
// service does neither. No argument is passed, so no calling convention
// but -m16's own (calll/retl) is involved.
#define HW_INTERRUPT_ENTRY(entry, handler)                                               \
    extern "C" __attribute__((used, externally_visible)) void handler(void);             \
    extern "C" void entry(void);                                                         \
    __asm__(".pushsection .text." #entry ",\"ax\",@progbits\n"                           \
            ".globl " #entry "\n" #entry ":\n"                                           \
            "\tpushal\n"                                                                 \
            "\tpushw %ds\n"                                                              \
            "\tpushw %cs\n"                                                              \
            "\tpopw %ds\n"                                                               \
            "\tmovl %esp, " #entry "_esp\n"                                              \
            "\tmovzwl %sp, %esp\n"                                                       \
            "\tcalll " #handler "\n"                                                     \
            "\tmovl " #entry "_esp, %esp\n"                                              \
            "\tpopw %ds\n"                                                               \
            "\tpopal\n"                                                                  \
            "\tiretw\n"                                                                  \
            ".section .bss." #entry "_esp,\"aw\",@nobits\n"                             \
            ".balign 4\n" #entry "_esp:\n"                                               \
            "\t.space 4\n"                                                               \
            ".popsection")

#endif
