// A model of the 8259A master interrupt controller as a PC programs it:
// edge-triggered, fixed priority (IRQ0 highest), non-specific EOI.
//
// A rising edge on an IRQ line latches a request; the request stays while
// the line stays high and is cleared when the processor takes it. A line
// that falls before that withdraws the request (a real 8259 may then give a
// spurious IRQ7, which is not modelled).
#ifndef PLATFORM_SIM_PIC_H
#define PLATFORM_SIM_PIC_H

#include <stdint.h>

#include "platform/pcregs.h"

namespace sim {

struct Pic {
    uint8_t imr = IMR_AS_DOS_LEAVES_IT;
    uint8_t irr = 0;
    uint8_t isr = 0;
    uint8_t lines = 0;
    bool read_isr = false;  // OCW3 selects what a read of the command port gives

    // Inline: the UART sets its line after every register access.
    void set_line(uint8_t irq, bool high)
    {
        uint8_t bit = (uint8_t)(1u << irq);
        if (high && !(lines & bit))
            irr |= bit;
        if (high)
            lines |= bit;
        else {
            lines &= (uint8_t)~bit;
            irr &= (uint8_t)~bit;
        }
    }
    // The IRQ that would interrupt the processor now, or -1. The first
    // line, by priority, that is in service or requested decides: in
    // service, everything from it down waits for the EOI.
    int deliverable() const
    {
        unsigned first = (unsigned)((irr & (uint8_t)~imr) | isr);
        if (!first)
            return -1;
        int irq = __builtin_ctz(first);
        return (isr & (1u << irq)) ? -1 : irq;
    }
    void acknowledge(uint8_t irq);
    uint8_t read(uint16_t port) const;
    void write(uint16_t port, uint8_t value);
};

}  // namespace sim

#endif
