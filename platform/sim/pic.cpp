#include "platform/sim/pic.h"

#include "platform/pcregs.h"

namespace sim {

void Pic::acknowledge(uint8_t irq)
{
    uint8_t bit = (uint8_t)(1u << irq);
    irr &= (uint8_t)~bit;
    isr |= bit;
}

uint8_t Pic::read(uint16_t port) const
{
    if (port == PIC1_IMR)
        return imr;
    return read_isr ? isr : irr;
}

void Pic::write(uint16_t port, uint8_t value)
{
    if (port == PIC1_IMR) {
        imr = value;
        return;
    }
    if (value == PIC_EOI) {
        isr &= (uint8_t)(isr - 1);  // clears the highest-priority bit in service
    } else if ((value & PIC_OCW2_CMD_MASK) == PIC_OCW2_SPECIFIC_EOI) {
        isr &= (uint8_t)~(1u << (value & PIC_OCW2_LEVEL_MASK));
    } else if ((value & PIC_OCW_SELECT_MASK) == PIC_OCW3) {
        if (value & PIC_OCW3_RR)
            read_isr = value & PIC_OCW3_RIS;  // read IRR or ISR
    }
    // ICW1 and the rest of initialization are left to the BIOS, which has
    // already done them on a running PC.
}

}  // namespace sim
