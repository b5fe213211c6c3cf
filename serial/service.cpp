// The interrupt side of the driver and the program's way of taking received
// bytes: what happens when a byte arrives, top to bottom.
//
// The UART raises its IRQ; the entry point (rs_isr0/rs_isr1) saves the
// interrupted state and runs rs_service on the port's record. rs_service
// asks IIR what the UART wants until it reports nothing more, then sends
// the end-of-interrupt. The program later takes the byte from the receive
// ring with rs_getc.
#include "platform/hw.h"
#include "platform/pcregs.h"
#include "serial/rs_internal.h"

void rs_on_receive(PortRecord *p, uint16_t base)
{
    // LSR first: its error bits belong to the byte then in RBR.
    uint8_t lsr = hw_inb(base + UART_LSR);
    uint8_t byte = hw_inb(base + UART_RBR);
    if (lsr & LSR_ERRORS) {
        // Each counter wraps; a wrap is kept, so that a count that passed
        // 65535 never reads as a small one.
        if ((lsr & LSR_PE) && ++p->parity_errors == 0)
            p->parity_wrapped = 1;
        if ((lsr & LSR_OE) && ++p->overrun_errors == 0)
            p->overrun_wrapped = 1;
        if ((lsr & LSR_FE) && ++p->framing_errors == 0)
            p->framing_wrapped = 1;
    }
    uint16_t waiting = p->rx_count;
    if (waiting < RS_RING_SIZE) {
        uint16_t slot = p->rx_in & RS_RING_MASK;
        p->rx_in++;
        p->rx_buf[slot] = byte;
        p->rx_count = waiting + 1;  // last: the byte is in place before it counts
    } else if (p->rx_dropped != UINT16_MAX) {
        p->rx_dropped++;
    }
}

void rs_on_transmit(PortRecord *p, uint16_t base)
{
    // The IIR report stands for an empty THR; CTS gates only the start of
    // a burst, in rs_kick.
    if (p->tx_count == 0)
        return;
    p->tx_count--;
    uint16_t slot = p->tx_out & RS_RING_MASK;
    p->tx_out++;
    hw_outb(base + UART_THR, p->tx_buf[slot]);
}

void rs_service(PortRecord *p)
{
    uint16_t base = p->base;
    // The 8259 holds back this IRQ and every lower one until the EOI, so
    // enabling interrupts lets only the timer, the keyboard and the like in.
    hw_sti();
    for (;;) {
        uint8_t iir = hw_inb(base + UART_IIR);
        // Bit 0 set: nothing pending (1, and every odd value). Tested first:
        // it ends every service pass.
        if (iir & IIR_NO_INTERRUPT)
            break;
        // Received data first: it is what nearly every pass reports.
        if (iir == IIR_RX_DATA)
            rs_on_receive(p, base);
        else if (iir == IIR_THR_EMPTY)
            rs_on_transmit(p, base);
        else if (iir == IIR_LINE_STATUS)
            rs_on_receive(p, base);
        else if (iir == IIR_MODEM_STATUS)
            (void)hw_inb(base + UART_MSR);  // the read clears the report
        else
            break;  // above 6: a 16550 with FIFOs on, which this driver never enables
    }
    // Interrupts stay off from here until the return from the interrupt
    // restores the interrupted program's flags, so the next interrupt of
    // this IRQ comes only after this one has fully returned.
    hw_cli();
    hw_outb(PIC1_CMD, PIC_EOI);
}

// The entry points' handlers: each is rs_service on its own record, with
// the service and its handlers compiled into it, so that every field is a
// fixed address and the interrupt path makes no calls.
extern "C" __attribute__((flatten)) void rs_service0(void)
{
    rs_service(&rs_ports[0]);
}

extern "C" __attribute__((flatten)) void rs_service1(void)
{
    rs_service(&rs_ports[1]);
}

HW_INTERRUPT_ENTRY(rs_isr0, rs_service0);
HW_INTERRUPT_ENTRY(rs_isr1, rs_service1);

int16_t rs_getc(int16_t port)
{
    // The port number is unchecked by callers; never index past the table.
    PortRecord *p = rs_record(port);
    if (!p)
        return -1;
    // Safe with interrupts on: the interrupt side only ever raises rx_count.
    if (rs_read_now(p->rx_count) == 0)
        return -1;
    hw_cli();  // the take (rx_out, the byte, rx_count) must not be split by the receive handler
    uint16_t slot = p->rx_out & RS_RING_MASK;
    p->rx_out++;
    uint8_t byte = p->rx_buf[slot];
    p->rx_count--;
    hw_sti();
    return byte;
}
