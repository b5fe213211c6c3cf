// The sending side at the program level: queue a byte, start a burst.
// The THR-empty interrupt (rs_on_transmit) sends the rest of each burst.
#include "platform/hw.h"
#include "platform/pcregs.h"
#include "serial/rs_internal.h"

int16_t rs_putc(int16_t port, uint8_t byte)
{
    PortRecord *p = rs_record(port);
    if (!p)
        return -1;
    int16_t result = -1;
    // Stays true up to the section: the interrupt side only lowers tx_count.
    if (rs_read_now(p->tx_count) < RS_TX_LIMIT) {
        hw_cli();  // tx_in, the byte and tx_count change together
        uint16_t slot = p->tx_in & RS_RING_MASK;
        p->tx_in++;
        p->tx_buf[slot] = byte;
        p->tx_count++;
        hw_sti();
        result = 0;
    }
    rs_kick(port);
    return result;
}

void rs_kick(int16_t port)
{
    PortRecord *p = rs_record(port);
    if (!p)
        return;
    // A port that was never opened has no UART yet: base 0 would address
    // the DMA controller.
    if (rs_never_opened(p))
        return;
    uint16_t base = p->base;
    // TEMT, not THRE: a byte still being shifted out counts as busy. Once
    // the transmitter is empty no THR-empty interrupt is due that could
    // take a byte between these tests and the section.
    if (!(hw_inb(base + UART_LSR) & LSR_TEMT))
        return;
    if (!(hw_inb(base + UART_MSR) & MSR_CTS))
        return;
    if (rs_read_now(p->tx_count) == 0)
        return;
    hw_cli();  // taking the byte and handing it to THR must not be split by the transmit handler
    rs_on_transmit(p, base);  // the burst's first byte, as the handler sends the others
    hw_sti();
}

uint16_t rs_rx_pending(int16_t port)
{
    const PortRecord *p = rs_record(port);
    if (!p)
        return 0;
    rs_kick(port);
    return rs_read_now(p->rx_count);  // one 16-bit read, no lock needed
}
