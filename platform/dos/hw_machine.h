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
// their own stack, with ESP's upper half holding anything, ES pointing
// anywhere and the direction flag set. So the entry gives the handler the
// machine an ordinary function of the program expects: it saves every
// general register, DS and ES on the interrupted stack (where, in real mode,
// a push uses SP alone), keeps the interrupted SS:ESP in the six bytes above
// its own stack, points DS, ES and SS at the program's one segment with ESP
// at the top of that stack (upper half zero), clears the direction flag and
// calls the handler. Whatever the compiler makes of the handler (spills,
// calls, locals whose address is taken, string instructions) is then
// correct. lss puts the whole interrupted ESP and SS back in one
// instruction, and iret the interrupted flags.
//
// Each entry has a stack of its own, and one entry is never running twice:
// the 8259 holds back its IRQ from the moment it is delivered until the
// handler's end-of-interrupt, and from there to the iret interrupts stay
// off. The handler runs with interrupts enabled, so on its stack there may
// nest, besides its own frame, one handler for each higher 8259 level: the
// timer (the BIOS's int 08h with what hangs on int 1Ch), the keyboard (int
// 09h, int 15h's key intercept), one device behind the second 8259 (disk,
// clock, mouse), each on whatever stack is current, and the other port's
// entry, which pushes its 42 bytes here before it switches to its own.
// BIOS and TSR handlers are written for the small stacks that DOS gives
// hardware interrupts (STACKS= frames of 128 bytes on an AT by default),
// and one that needs more switches to its own; 256 bytes for each of the
// three levels and 256 for the rest make the 1024 below. The stacks are in BSS, which
// crt0 zeroes: they cost memory, not file size. No argument is passed, so
// no calling convention but -m16's own (calll/retl) is involved.
#define HW_INTERRUPT_STACK_BYTES 1024
#define HW_INTERRUPT_STACK_TEXT_(n) #n
#define HW_INTERRUPT_STACK_TEXT(n) HW_INTERRUPT_STACK_TEXT_(n)
#define HW_INTERRUPT_ENTRY(entry, handler)                                               \
    extern "C" __attribute__((used, externally_visible)) void handler(void);             \
    extern "C" void entry(void);                                                         \
    __asm__(".pushsection .bss." #entry ".stack,\"aw\",@nobits\n"                        \
            "\t.balign 4\n"                                                              \
            "\t.space " HW_INTERRUPT_STACK_TEXT(HW_INTERRUPT_STACK_BYTES) "\n"           \
            ".L" #entry ".interrupted:\n" /* the stack's top; ESP, then SS */            \
            "\t.space 6\n"                                                               \
            ".popsection\n"                                                              \
            ".pushsection .text." #entry ",\"ax\",@progbits\n"                           \
            ".globl " #entry "\n" #entry ":\n"                                           \
            "\tpushw %ds\n"                                                              \
            "\tpushw %es\n"                                                              \
            "\tpushal\n"                                                                 \
            "\tmovw %cs, %ax\n"                                                          \
            "\tmovw %ax, %ds\n"                                                          \
            "\tmovw %ax, %es\n"                                                          \
            "\tmovl %esp, .L" #entry ".interrupted\n"                                    \
            "\tmovw %ss, .L" #entry ".interrupted+4\n"                                   \
            "\tmovw %ax, %ss\n" /* no interrupt between this and the next */             \
            "\tmovl $.L" #entry ".interrupted, %esp\n"                                   \
            "\tcld\n"                                                                    \
            "\tcalll " #handler "\n"                                                     \
            "\tlssl .L" #entry ".interrupted, %esp\n"                                    \
            "\tpopal\n"                                                                  \
            "\tpopw %es\n"                                                               \
            "\tpopw %ds\n"                                                               \
            "\tiretw\n"                                                                  \
            ".popsection")

#endif
