// A model of the 8250/16450 UART as a PC's serial port sees it.
//
// One function, update_interrupt, decides IIR and the interrupt output, and
// it runs after every register access and every line event. The reads have
// the chip's side effects: RBR clears data ready, LSR clears OE/PE/FE/BI,
// MSR clears the delta bits, an IIR read that reports THR empty clears that
// report. There is no FIFO (a write to FCR is ignored), as on a 16450.
//
// Simplifications, each harmless to a driver:
// - THR moves to the shift register at once instead of at the next bit
//   boundary, so THRE comes back right after the write to an idle
//   transmitter.
// - The far end sends at whatever rate the divisor programs; a mismatch of
//   rates, which would give framing errors, is not modelled.
// - Loopback mode (MCR bit 4) and the scratch register's absence on the
//   original 8250 are not modelled.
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

struct Uart {
    uint16_t base = 0;
    uint8_t irq = 0;
    Pic *pic = nullptr;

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

    // Receiver: characters on their way, one at a time.
    std::deque<RxChar> line_in;
    uint64_t rx_free_ns = 0;      // when the receiver finished its last character
    std::vector<uint8_t> line_out;  // every byte the transmitter has sent
    uint64_t bytes_overrun = 0;   // characters that overwrote an unread one

    static constexpr uint8_t LSR_INIT = 0x60;  // THRE | TEMT

    void reset(uint16_t base, uint8_t irq, Pic *pic);
    uint8_t read(uint16_t offset, uint64_t now);
    void write(uint16_t offset, uint8_t value, uint64_t now);
    void advance_to(uint64_t t);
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

    uint64_t char_time_ns() const;
    bool idle() const { return line_in.empty() && !tsr_busy; }

  private:
    void complete_rx(const RxChar &c);
    void start_tsr(uint64_t now);
    uint64_t next_rx_ns() const;
};

}  // namespace sim

#endif
