#include "platform/sim/uart.h"

#include "platform/sim/pic.h"

namespace sim {

void Uart::reset(uint16_t base_address, uint8_t irq_line, Pic *controller, UartKind chip)
{
    *this = Uart();
    base = base_address;
    irq = irq_line;
    pic = controller;
    kind = chip;
    msr_lines = MSR_CTS | MSR_DSR | MSR_DCD;  // a null-modem peer that is ready
    time_characters();
}

void Uart::set_up(const UartSetup &setup, uint64_t now)
{
    write(UART_LCR, LCR_DLAB, now);
    write(UART_DLL, (uint8_t)setup.divisor, now);
    write(UART_DLM, (uint8_t)(setup.divisor >> 8), now);
    write(UART_LCR, setup.lcr & (uint8_t)~LCR_DLAB, now);
    write(UART_IER, setup.ier, now);
    write(UART_FCR, setup.fcr, now);
    write(UART_MCR, setup.mcr, now);
    write(UART_LCR, setup.lcr, now);
}

void Uart::time_characters()
{
    uint64_t bits = 1 + 5 + (lcr & LCR_WLS_MASK) + ((lcr & LCR_PEN) ? 1 : 0) + ((lcr & LCR_STB) ? 2 : 1);
    uint64_t d = divisor() ? divisor() : 65536;
    char_ns = bits * d * 1000000000ULL / UART_MAX_BAUD;
}

void Uart::update_interrupt()
{
    bool data_available = fifo_on ? rx_fifo.size() >= rx_trigger : (lsr & LSR_DR) != 0;
    if ((ier & IER_ELSI) && (lsr & (LSR_OE | LSR_PE | LSR_FE | LSR_BI)))
        iir = IIR_LINE_STATUS;
    else if ((ier & IER_ERBFI) && data_available)
        iir = IIR_RX_DATA;
    else if ((ier & IER_ERBFI) && timeout_pending)
        iir = IIR_RX_TIMEOUT;
    else if ((ier & IER_ETBEI) && thre_pending)
        iir = IIR_THR_EMPTY;
    else if ((ier & IER_EDSSI) && msr_delta)
        iir = IIR_MODEM_STATUS;
    else
        iir = IIR_NO_INTERRUPT;
    bool pending = !(iir & IIR_NO_INTERRUPT);
    if (fifo_on)
        iir |= IIR_FIFOS_ON;
    // On a PC the interrupt output reaches the IRQ line only through OUT2.
    irq_out = pending && (mcr & MCR_OUT2);
    if (pic)
        pic->set_line(irq, irq_out);
}

uint8_t Uart::read(uint16_t offset, uint64_t now)
{
    advance_to(now);
    uint8_t value = ISA_NO_DEVICE;
    switch (offset) {
    case UART_RBR:
        if (lcr & LCR_DLAB)
            return dll;
        value = read_rbr(now);
        // A FIFO's time-out runs afresh from the read, and one that had
        // come may come again. Without a FIFO the read moves no line
        // event: the next character still comes when it would have.
        if (fifo_on)
            quiet_until_ns = 0;
        break;
    case UART_IER:
        return (lcr & LCR_DLAB) ? dlm : ier;
    case UART_IIR:
        value = iir;
        if ((iir & (uint8_t)~IIR_FIFOS_ON) == IIR_THR_EMPTY)
            thre_pending = false;
        break;
    case UART_LCR:
        return lcr;
    case UART_MCR:
        return mcr;
    case UART_LSR:
        value = lsr;
        if (fifo_on)
            for (const FifoChar &c : rx_fifo)
                if (c.errors)
                    value |= LSR_FIFO_ERROR;
        lsr &= (uint8_t)~(LSR_OE | LSR_PE | LSR_FE | LSR_BI);
        break;
    case UART_MSR:
        value = (uint8_t)(msr_lines | msr_delta);
        msr_delta = 0;
        break;
    case UART_SCR:
        return scr;
    }
    update_interrupt();
    return value;
}

void Uart::write(uint16_t offset, uint8_t value, uint64_t now)
{
    advance_to(now);
    quiet_until_ns = 0;  // a character sent, a new character time, a FIFO turned on
    switch (offset) {
    case UART_THR:
        if (lcr & LCR_DLAB) {
            dll = value;
            time_characters();
            return;
        }
        thr = value;
        thr_full = true;
        thre_pending = false;
        lsr &= (uint8_t)~(LSR_THRE | LSR_TEMT);
        if (!tsr_busy)
            start_tsr(now);
        break;
    case UART_IER:
        if (lcr & LCR_DLAB) {
            dlm = value;
            time_characters();
            return;
        }
        // Enabling the THR-empty interrupt while THR is empty reports it at once.
        if ((value & IER_ETBEI) && !(ier & IER_ETBEI) && (lsr & LSR_THRE))
            thre_pending = true;
        ier = value & IER_BITS;
        break;
    case UART_FCR:
        if (kind == UartKind::Ins8250)
            return;  // an 8250 or 16450 has no FIFO
        write_fcr(value);
        break;
    case UART_LCR:
        lcr = value;
        time_characters();
        break;
    case UART_MCR:
        mcr = value & MCR_BITS;
        break;
    case UART_SCR:
        scr = value;
        return;
    default:
        return;  // LSR and MSR writes are factory tests
    }
    update_interrupt();
}

void Uart::write_fcr(uint8_t value)
{
    bool on = value & FCR_ENABLE;
    if (on != fifo_on) {
        clear_rx_fifo();
        thr_full = false;
    }
    fifo_on = on;
    if (!on)
        return;
    if (value & FCR_CLEAR_RX)
        clear_rx_fifo();
    if (value & FCR_CLEAR_TX)
        thr_full = false;
    static const uint8_t levels[4] = {1, 4, 8, 14};
    rx_trigger = levels[(value & FCR_TRIGGER_MASK) >> 6];
}

void Uart::clear_rx_fifo()
{
    rx_fifo.clear();
    lsr &= (uint8_t)~LSR_DR;
    timeout_pending = false;
}

uint8_t Uart::read_rbr(uint64_t now)
{
    if (!fifo_on) {
        lsr &= (uint8_t)~LSR_DR;
        return rbr;
    }
    if (rx_fifo.empty())
        return rbr;  // the last byte read, again
    rbr = rx_fifo.front().byte;
    rx_fifo.pop_front();
    rx_moved_ns = now;
    timeout_pending = false;
    if (rx_fifo.empty())
        lsr &= (uint8_t)~LSR_DR;
    else
        lsr |= rx_fifo.front().errors;  // the next byte's errors show in LSR
    return rbr;
}

void Uart::start_tsr(uint64_t now)
{
    tsr = (uint8_t)(thr & word_mask());  // the bits above the word length never reach the line
    thr_full = false;
    tsr_busy = true;
    tsr_done_ns = now + char_time_ns();
    lsr |= LSR_THRE;
    thre_pending = true;
}

void Uart::complete_rx(const RxChar &c, uint64_t now)
{
    uint8_t byte = (c.errors & LSR_BI) ? 0 : (uint8_t)(c.byte & word_mask());
    uint8_t errors = c.errors & (LSR_PE | LSR_FE | LSR_BI);
    if (fifo_on) {
        if (rx_fifo.size() == FIFO_SIZE) {
            // The character in the shift register is lost; the FIFO keeps its bytes.
            lsr |= LSR_OE;
            bytes_overrun++;
            return;
        }
        if (rx_fifo.empty())
            lsr |= errors;  // it is the next byte to be read
        rx_fifo.push_back(FifoChar{byte, errors});
        lsr |= LSR_DR;
        rx_moved_ns = now;
        timeout_pending = false;
        return;
    }
    if (lsr & LSR_DR) {
        // The unread character is overwritten, as on a 16450.
        lsr |= LSR_OE;
        bytes_overrun++;
    }
    rbr = byte;
    lsr |= LSR_DR | errors;
}

void Uart::run_events_to(uint64_t t)
{
    for (;;) {
        LineEvent which;
        uint64_t at = first_event_ns(&which);
        if (at == NEVER || at > t) {
            quiet_until_ns = at;
            return;
        }
        if (which == LineEvent::Timeout) {
            timeout_pending = true;
        } else if (which == LineEvent::Received) {
            RxChar c = line_in.front();
            line_in.pop_front();
            rx_free_ns = at;
            complete_rx(c, at);
        } else {
            line_out.push_back(tsr);
            if (thr_full)
                start_tsr(at);
            else {
                tsr_busy = false;
                tsr_done_ns = NEVER;
                lsr |= LSR_TEMT;
            }
        }
        update_interrupt();
    }
}

void Uart::send_to_uart(RxChar c, uint64_t now)
{
    if (c.not_before_ns < now)
        c.not_before_ns = now;
    line_in.push_back(c);
    quiet_until_ns = 0;
}

std::vector<uint8_t> Uart::take_sent()
{
    std::vector<uint8_t> sent;
    sent.swap(line_out);
    return sent;
}

bool Uart::complete_next_now(uint64_t now)
{
    if (line_in.empty())
        return false;
    RxChar c = line_in.front();
    line_in.pop_front();
    rx_free_ns = now;
    quiet_until_ns = 0;
    complete_rx(c, now);
    update_interrupt();
    return true;
}

void Uart::set_modem_inputs(uint8_t lines)
{
    lines &= MSR_LINES;
    uint8_t changed = lines ^ msr_lines;
    if (changed & MSR_CTS)
        msr_delta |= MSR_DCTS;
    if (changed & MSR_DSR)
        msr_delta |= MSR_DDSR;
    if (changed & MSR_DCD)
        msr_delta |= MSR_DDCD;
    if ((msr_lines & MSR_RI) && !(lines & MSR_RI))
        msr_delta |= MSR_TERI;
    msr_lines = lines;
    update_interrupt();
}

}  // namespace sim
