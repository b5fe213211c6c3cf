// Opening and closing a port: the port table, the UART's set-up and
// take-down, the interrupt vector and the 8259 mask.
#include "platform/hw.h"
#include "platform/pcregs.h"
#include "serial/rs_internal.h"

PortRecord rs_ports[RS_PORT_COUNT];

// How each port is wired: where the BIOS lists its base address, and the
// interrupt entry point bound to its record.
struct PortWiring {
    uint16_t bios_offset;
    void (*entry)(void);
};

static const PortWiring PORT_WIRING[RS_PORT_COUNT] = {
    {BDA_COM_TABLE + 0, rs_isr0},
    {BDA_COM_TABLE + 2, rs_isr1},
};

// The IRQ that a UART at `base` raises, as its vector and 8259 mask bit:
// IRQ4 for the port at 3F8h, IRQ3 for any other address.
struct IrqWiring {
    uint8_t vector;
    uint8_t mask;
};

static IrqWiring irq_for_base(uint16_t base)
{
    return base == COM1_BASE ? IrqWiring{IRQ4_VECTOR, IRQ4_MASK} : IrqWiring{IRQ3_VECTOR, IRQ3_MASK};
}

// Whether a port other than `p` is open on `vector`.
static bool vector_held_by_another(const PortRecord *p, uint8_t vector)
{
    for (const PortRecord &q : rs_ports)
        if (&q != p && rs_is_open(&q) && q.vector == vector)
            return true;
    return false;
}

// IIR reads that rs_open spends at most on reports still standing after
// its clearing reads; a UART that keeps reporting is left to the service.
static constexpr uint8_t OPEN_REPORT_READS = 8;

// A pause between two accesses to the UART: an 8250 needs a recovery time
// after a read or a write before it takes the next one (the data sheets' read
// and write cycle delays), and a PC's bus does not always give it: on an
// AT-class machine two IN or OUT instructions in a row can reach one chip
// sooner than a slow UART recovers. The pause is an empty call, its time that of a
// call and a return: about 20 clocks on a 386, some 1.2 us on a 16 MHz 386SX
// and 0.6 us at 33 MHz; a few clocks on a Pentium, where each access itself
// crosses the ISA bus in about 1 us and the chipset adds its own I/O recovery
// time. It follows these UART accesses: in rs_open the MCR, LCR and IER
// writes that silence the UART, the LCR, IER and MCR writes that start it and
// the four clearing reads; in rs_close the MCR and LCR writes. The open's
// other accesses (the probe of LCR and MCR, the divisor windows, the FCR
// write, the repeated IIR reads) go without, back to back like the service's.
// It must stay a real call: noinline keeps it from being inlined, and the
// volatile asm from being dropped. The compiler may still see that it changes
// no register, so its callers keep their values in registers across it
// instead of saving them to the stack around every call.
__attribute__((noinline)) void rs_io_settle(void)
{
    __asm__ volatile("");
}

// The IIR read among the open's clearing reads gave `iir`. A received byte
// or a line status outranks THR empty, so when it reported one of those,
// the THR-empty report that the IER write raised is still standing after
// the LSR and RBR reads and holds the UART's interrupt output up. An IRQ
// line that never falls brings the 8259 no new edge, and DOSBox's 8250,
// which raises its IRQ only when its output goes up, then never interrupts
// again: every later byte overruns. So IIR is read again, each report
// served by its clearing read, until it gives THR empty (cleared by that
// read) or nothing; from then on each event is a fresh edge. A UART that
// had nothing pending reports THR empty to the first read: nothing more is
// read.
static void clear_standing_reports(uint16_t base, uint8_t iir)
{
    for (uint8_t reads = 0; reads < OPEN_REPORT_READS && (iir == IIR_RX_DATA || iir == IIR_LINE_STATUS);
         reads++) {
        iir = hw_inb(base + UART_IIR);
        if (iir == IIR_RX_DATA || iir == IIR_LINE_STATUS) {
            (void)hw_inb(base + UART_LSR);
            (void)hw_inb(base + UART_RBR);
        } else if (iir == IIR_MODEM_STATUS) {
            (void)hw_inb(base + UART_MSR);
        }
    }
}

// Programs the divisor latch of the UART at `base` for `baud` (not 0).
static void write_divisor(uint16_t base, uint32_t baud)
{
    uint32_t divisor = UART_MAX_BAUD / baud;

    hw_cli();  // while DLAB is set, RBR/THR/IER are hidden: the handler must not run
    hw_outb(base + UART_LCR, hw_inb(base + UART_LCR) | LCR_DLAB);
    hw_outb(base + UART_DLM, (uint8_t)(divisor >> 8));
    hw_outb(base + UART_DLL, (uint8_t)divisor);
    hw_outb(base + UART_LCR, hw_inb(base + UART_LCR) & ~LCR_DLAB);
    hw_sti();
}

void rs_set_baud(int16_t port, uint32_t baud)
{
    const PortRecord *p = rs_record(port);
    if (!p || baud == 0 || rs_never_opened(p))
        return;
    write_divisor(p->base, baud);
}

int16_t rs_open(int16_t port, uint8_t line_control, uint32_t baud)
{
    PortRecord *p = rs_record(port);
    if (!p)
        return -1;
    // Opening an open port would save its own entry point as old_vector, and
    // the vector could never get its previous handler back.
    if (rs_is_open(p))
        return -1;
    const PortWiring &wiring = PORT_WIRING[port];
    uint16_t base = hw_bios_word(wiring.bios_offset);
    if (base == 0)
        return -1;
    IrqWiring irq = irq_for_base(base);
    // Two ports on one vector would each save the other's entry point; the
    // second one is refused so that every close restores the original.
    if (vector_held_by_another(p, irq.vector))
        return -1;
    // Where no UART answers, the ISA bus floats high and every read gives
    // FFh. No 8250, 16450 or 16550A reads FFh in MCR (its top three bits
    // are 0), nor in LCR at the same time with any setting a program
    // uses. Both reads change nothing, so a refused open leaves the machine
    // as it was.
    uint8_t lcr_found = hw_inb(base + UART_LCR);
    uint8_t mcr_found = hw_inb(base + UART_MCR);
    if (lcr_found == ISA_NO_DEVICE && mcr_found == ISA_NO_DEVICE)
        return -1;

    p->rx_out = 0;
    p->rx_in = 0;
    p->rx_count = 0;
    p->tx_in = 0;
    p->tx_out = 0;
    p->tx_count = 0;
    p->base = base;
    p->vector = irq.vector;
    p->irq_mask = irq.mask;
    // What the next user of the port expects back at the close.
    p->lcr_at_open = lcr_found;
    hw_cli();  // while DLAB is set, RBR/THR/IER are hidden: no handler may run
    hw_outb(base + UART_LCR, lcr_found | LCR_DLAB);
    p->dll_at_open = hw_inb(base + UART_DLL);
    p->dlm_at_open = hw_inb(base + UART_DLM);
    hw_outb(base + UART_LCR, lcr_found);
    hw_sti();

    // Silence the UART first (OUT2 off, no interrupt enabled) so that it
    // cannot interrupt before its handler is in the vector. A 16550A's
    // FIFOs go off too: with them on, IIR carries C0h in every report, which
    // the service does not serve, and the chip is the 16450 that this
    // driver is written for only with them off. An 8250 or 16450 has no
    // FCR and ignores the write.
    hw_outb(base + UART_MCR, 0);
    rs_io_settle();
    hw_outb(base + UART_LCR, 0);
    rs_io_settle();
    hw_outb(base + UART_IER, 0);
    rs_io_settle();
    hw_outb(base + UART_FCR, FCR_FIFOS_OFF);

    p->old_vector = hw_getvect(p->vector);
    hw_setvect(p->vector, hw_isr_address(wiring.entry));

    if (baud != 0)  // 0 keeps the divisor the UART has
        write_divisor(base, baud);
    hw_outb(base + UART_LCR, line_control);
    rs_io_settle();
    hw_outb(base + UART_IER, IER_ERBFI | IER_ETBEI);
    rs_io_settle();
    p->mcr = MCR_DTR | MCR_RTS | MCR_OUT2;
    hw_outb(base + UART_MCR, p->mcr);
    rs_io_settle();

    // Clear whatever the UART had pending: a THR-empty report, line errors,
    // a stale byte, modem-status changes.
    uint8_t iir = hw_inb(base + UART_IIR);
    rs_io_settle();
    (void)hw_inb(base + UART_LSR);
    rs_io_settle();
    (void)hw_inb(base + UART_RBR);
    rs_io_settle();
    (void)hw_inb(base + UART_MSR);
    rs_io_settle();
    clear_standing_reports(base, iir);

    hw_cli();  // the mask register's read-modify-write must not be split by a handler
    uint8_t imr = hw_inb(PIC1_IMR);
    p->irq_masked_at_open = imr & p->irq_mask;
    hw_outb(PIC1_IMR, imr & ~p->irq_mask);
    hw_sti();
    p->is_open = 1;
    return 0;
}

void rs_close(int16_t port)
{
    PortRecord *p = rs_record(port);
    if (!p || !rs_is_open(p))
        return;
    uint16_t base = p->base;

    hw_cli();  // the mask register's read-modify-write must not be split by a handler
    hw_outb(PIC1_IMR, hw_inb(PIC1_IMR) | p->irq_mask);
    hw_sti();

    // OUT2 off disconnects the UART from the IRQ line; DTR and RTS stay on.
    p->mcr = MCR_DTR | MCR_RTS;
    hw_outb(base + UART_MCR, p->mcr);
    rs_io_settle();
    hw_outb(base + UART_LCR, 0);
    rs_io_settle();
    hw_outb(base + UART_IER, 0);
    // With the UART's interrupt off and the IRQ masked, the line settings
    // go back to what the next user of the port expects.
    hw_cli();  // while DLAB is set, RBR/THR/IER are hidden: no handler may run
    hw_outb(base + UART_LCR, LCR_DLAB);
    hw_outb(base + UART_DLM, p->dlm_at_open);
    hw_outb(base + UART_DLL, p->dll_at_open);
    hw_outb(base + UART_LCR, p->lcr_at_open);
    hw_sti();

    // The IRQ was in use by someone else when the port opened (its bit was
    // clear): it is unmasked again while this port's entry point is still
    // in the vector, so that a request the take-down left in the 8259 is
    // served (and ended) here, not in the previous handler.
    if (!p->irq_masked_at_open) {
        hw_cli();  // the mask register's read-modify-write must not be split by a handler
        hw_outb(PIC1_IMR, hw_inb(PIC1_IMR) & ~p->irq_mask);
        hw_sti();
    }

    hw_setvect(p->vector, p->old_vector);
    p->old_vector = 0;
    p->is_open = 0;
}
