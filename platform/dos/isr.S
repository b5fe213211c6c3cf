/* Interrupt entry points of the serial driver.
   The interrupted program may have any SS:ESP (SS need not be our segment,
   and ESP's upper half may hold anything), so each entry point saves the
   registers on that stack and then runs the driver on a stack of its own.
   rs_isr1 (IRQ3) can interrupt rs_isr0 (IRQ4), never itself: the 8259
   holds an IRQ back until its end-of-interrupt, so one stack each is
   enough. The driver is compiled with regparm: the record goes in EAX.
   FS and GS are not saved: code from g++ -m16 never changes them. */
#include "platform/dos/layout.h"

    .code16
    .text

    .macro ENTRY name, record, frame
    .globl \name
\name:
    pushal                          /* every 32-bit general register */
    pushw   %ds
    pushw   %es
    movw    %cs, %ax
    movw    %ax, %ds
    movl    %esp, \frame            /* ESP, then SS: lss reads them in this order */
    movw    %ss, \frame + 4
    movw    %ax, %ss                /* no interrupt between these two moves */
    movl    $\frame, %esp           /* the stack lies below its own frame */
    movw    %ax, %es
    cld
    movl    $\record, %eax
    calll   rs_service
    lssl    \frame, %esp
    popw    %es
    popw    %ds
    popal
    iret
    .endm

    ENTRY rs_isr0, rs_ports, isr0_frame
    ENTRY rs_isr1, rs_ports + PORT_RECORD_SIZE, isr1_frame

    .section .bss
    .balign 4
    .space  512
isr0_frame:
    .space  8
    .space  512
isr1_frame:
    .space  8
