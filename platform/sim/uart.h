// A model of the 8250/16450 UART, or of the 16550A, as a PC's serial port
// sees it.
//
// One function, update_interrupt, decides IIR and the interrupt output, and
// it runs after every register access and every line event. The reads have
// the chip's side effects: RBR clears data ready, LSR clears OE/PE/FE/BI,
// MSR clears the delta bits, an IIR read that reports THR empty clears that
// report. An 8250 or 16450 has no FIFO: a write to FCR is ignored.
//
// A 16550A with FCR bit 0 clear is the same chip. With it set, IIR carries
// C0h in its top bits, received characters go into a 16-byte FIFO with
// their error bits, data available is reported once the FIFO holds the
// trigger level (FCR bits 6-7: 1, 4, 8 or 14), a character time-out (0Ch)
// once bytes have sat below the level for four character times with none
// received or read, LSR bit 7 while some byte in the FIFO has an error, and
// a character that finds the FIFO full is lost with an overrun.
//
// The word length (LCR bits 0-1) acts on the line: a character of fewer
// than 8 bits loses its top bits, sent or received.
//
// Simplifications, each harmless to a driver:
// - THR moves to the shift register at once instead of at the next bit
//   boundary, so THRE comes back right after the write to an idle
//   transmitter.
// - The far end sends at whatever rate the divisor programs; a mismatch of
//   rates, which would give framing errors, is not modelled.
// - Loopback mode (MCR bit 4) and the scratch register's absence on the
//   original 8250 are not modelled.
// - The 16550A's transmit FIFO is not modelled: THR stays one byte deep
//   with FIFOs on, and FCR bit 2 drops a byte waiting in it. LSR bit 7
//   falls when the last byte with an error leaves the FIFO, not at the LSR
//   read after that.
#ifndef PLATFORM_SIM_UART_H
#define PLATFORM_SIM_UART_H

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <vector>

#include "platform/pcregs.h"

namespace sim {

struct Pic;

constexpr uint64_t NEVER = ~0ULL;

// One character on the receive line. `errors` are the LSR bits that come
// with it (LSR_PE, LSR_FE, LSR_BI); a break arrives as a 0 byte with BI.
struct RxChar {
    uint8_t byte;
    uint8_t errors;
    uint64_t not_before_ns;  // the far end starts sending it no earlier
};

enum class UartKind : uint8_t {
    Ins8250,   // 8250 or 16450: no FIFO, FCR writes ignored
    Ns16550A,  // FIFOs that FCR turns on and off
};

// A character waiting in a 16550A's receive FIFO, with its LSR error bits.
struct FifoChar {
    uint8_t byte;
    uint8_t errors;
};

// A chip's settings as an earlier program left them (see Uart::set_up).
struct UartSetup {
    uint8_t lcr = 0;
    uint16_t divisor = 0x000C;
    uint8_t ier = 0;
    uint8_t mcr = 0;
    uint8_t fcr = FCR_FIFOS_OFF;
};

struct Uart {
    uint16_t base = 0;
    uint8_t irq = 0;
    Pic *pic = nullptr;
    UartKind kind = UartKind::Ins8250;

    // Registers.
    uint8_t rbr = 0, thr = 0, tsr = 0, ier = 0, lcr = 0, mcr = 0, lsr = LSR_INIT, scr = 0;
    uint8_t dll = 0x0C, dlm = 0;  // 9600 baud, as after a BIOS set-up
    uint8_t msr_lines = 0;        // CTS/DSR/RI/DCD as the far end drives them
    uint8_t msr_delta = 0;
    uint8_t iir = 1;
    bool irq_out = false;

    // Transmitter.
    bool thr_full = false;
    bool tsr_busy = false;
    bool thre_pending = false;  // the THR-empty interrupt condition
    uint64_t tsr_done_ns = NEVER;

    // 16550A FIFOs.
    bool fifo_on = false;
    uint8_t rx_trigger = 1;
    std::deque<FifoChar> rx_fifo;
    bool timeout_pending = false;  // the character time-out condition
    uint64_t rx_moved_ns = 0;      // when a character last went into or out of the FIFO

    // No line event comes before this time: advance_to has nothing to do
    // before it. Set when advance_to has run the events up to a time, put
    // back to 0 by whatever can bring an event sooner (a character queued
    // or completed at once, a register write, an RBR read).
    uint64_t quiet_until_ns = 0;
    uint64_t char_ns = 0;  // char_time_ns, found again at each write of LCR or the divisor

    // Receiver: characters on their way, one at a time.
    std::deque<RxChar> line_in;
    uint64_t rx_free_ns = 0;      // when the receiver finished its last character
    std::vector<uint8_t> line_out;  // every byte the transmitter has sent
    uint64_t bytes_overrun = 0;   // characters that overwrote an unread one

    static constexpr uint8_t LSR_INIT = 0x60;  // THRE | TEMT
    static constexpr size_t FIFO_SIZE = 16;
    static constexpr uint64_t TIMEOUT_CHARS = 4;

    void reset(uint16_t base, uint8_t irq, Pic *pic, UartKind kind = UartKind::Ins8250);
    // Writes `setup` through the registers, as the program that left the
    // chip so would have: the divisor, LCR, IER, FCR and MCR, each with its
    // side effects and the interrupt decision after it. No machine time
    // passes and nothing is traced.
    void set_up(const UartSetup &setup, uint64_t now);
    uint8_t read(uint16_t offset, uint64_t now);
    void write(uint16_t offset, uint8_t value, uint64_t now);
    // Runs the line events due by `t`; at once when none can be.
    void advance_to(uint64_t t)
    {
        if (t >= quiet_until_ns)
            run_events_to(t);
    }
    void update_interrupt();

    // The line's side of the chip, all that the far end (a test or a host
    // line) deals with: the characters it sends, what the transmitter sent,
    // the modem inputs, and the divisor, LCR and MCR as programmed.
    void send_to_uart(RxChar c, uint64_t now);  // after everything queued before it
    size_t rx_queued() const { return line_in.size(); }  // sent but not yet received
    std::vector<uint8_t> take_sent();           // line_out, emptied
    void set_modem_inputs(uint8_t lines);
    uint16_t divisor() const { return (uint16_t)(dlm << 8 | dll); }

    // The next queued character completes at this very moment (used to put
    // an interrupt at a chosen point of the program).
    bool complete_next_now(uint64_t now);

    // When the chip's next line event comes (a character received, one
    // sent, a FIFO's time-out), or NEVER.
    uint64_t next_event_ns() const;

    // One character's time on the line, by the divisor and format now
    // programmed (kept up to date by every write of them).
    uint64_t char_time_ns() const { return char_ns; }
    uint8_t word_mask() const { return (uint8_t)(0xFF >> (3 - (lcr & LCR_WLS_MASK))); }
    bool idle() const { return line_in.empty() && !tsr_busy; }
    // A character is coming in on the line now (not one that the far end
    // will start later), is being sent, or waits in RBR.
    bool busy(uint64_t now) const;

  private:
    void time_characters();
    void run_events_to(uint64_t t);
    void complete_rx(const RxChar &c, uint64_t now);
    void start_tsr(uint64_t now);
    // The line events one by one, each NEVER while it cannot come: the
    // next character received (its start begins once the far end has
    // begun it and the one before has ended: rx_start_ns, only with a
    // character queued), the end of the one being sent, the FIFO's
    // time-out.
    uint64_t rx_start_ns() const;
    uint64_t next_rx_ns() const;
    uint64_t next_tx_ns() const { return tsr_busy ? tsr_done_ns : NEVER; }
    uint64_t next_timeout_ns() const;
    enum class LineEvent { Timeout, Received, Sent };
    // The first of them (NEVER if none can come) and which it is.
    uint64_t first_event_ns(LineEvent *which) const;
    void write_fcr(uint8_t value);
    void clear_rx_fifo();
    uint8_t read_rbr(uint64_t now);
};

// Inline: the machine asks for the next line event, and whether a line is
// at work, at every step of an idle key test.
inline uint64_t Uart::next_timeout_ns() const
{
    if (!fifo_on || rx_fifo.empty() || timeout_pending)
        return NEVER;
    return rx_moved_ns + TIMEOUT_CHARS * char_time_ns();
}

inline uint64_t Uart::rx_start_ns() const
{
    return line_in.front().not_before_ns > rx_free_ns ? line_in.front().not_before_ns : rx_free_ns;
}

inline uint64_t Uart::next_rx_ns() const
{
    return line_in.empty() ? NEVER : rx_start_ns() + char_time_ns();
}

inline uint64_t Uart::next_event_ns() const
{
    LineEvent which;
    return first_event_ns(&which);
}

// Events due at one moment come in this order: the time-out, a character
// received, the end of one sent.
inline uint64_t Uart::first_event_ns(LineEvent *which) const
{
    uint64_t at = next_timeout_ns();
    *which = LineEvent::Timeout;
    uint64_t rx_at = next_rx_ns();
    if (rx_at < at) {
        at = rx_at;
        *which = LineEvent::Received;
    }
    uint64_t tx_at = next_tx_ns();
    if (tx_at < at) {
        at = tx_at;
        *which = LineEvent::Sent;
    }
    return at;
}

inline bool Uart::busy(uint64_t now) const
{
    if (tsr_busy || (lsr & LSR_DR))
        return true;
    return !line_in.empty() && rx_start_ns() <= now;
}

}  // namespace sim

#endif
