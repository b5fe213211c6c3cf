// Interrupt-driven driver for up to two 8250-family serial ports: what a
// program calls. The interrupt side is in serial/rs_internal.h.
//
// Principles of operation. rs_open programs the UART and the 8259A, puts the
// port's interrupt entry point (rs_isr0 or rs_isr1) into the port's vector
// and unmasks its IRQ. From then on the UART's interrupts move bytes between
// the chip and two 1024-byte rings in the port's PortRecord: rs_service
// stores each received byte in rx_buf and feeds THR from tx_buf. The program
// takes received bytes with rs_getc and queues bytes to send with rs_putc.
// rs_close undoes rs_open and puts the previous handler back in the vector.
//
// Two levels of execution share a PortRecord: the program (every rs_
// operation below) and the port's interrupt service. The only lock is
// disabling interrupts; the rule for each field is given at PortRecord.
// Since hw_sti enables interrupts unconditionally, no rs_ operation may be
// called from an interrupt handler or with interrupts disabled.
//
// Results are tested by sign: 0 for success, -1 for refusal or for nothing
// to take. A refused operation changes nothing.
#ifndef SERIAL_RS232_H
#define SERIAL_RS232_H

#include <stdint.h>

constexpr int16_t RS_PORT_COUNT = 2;                 // port numbers 0 and 1
constexpr uint16_t RS_RING_SIZE = 1024;
constexpr uint16_t RS_RING_MASK = RS_RING_SIZE - 1;  // slot = index & RS_RING_MASK
// rs_putc refuses at this many queued. Not the ring's size: 1009 (0x3F1,
// 15 short of 1024) is the capacity that the sending side promises its
// callers, who may count on a put succeeding while fewer than 1009 wait;
// the ring could hold every slot, and nothing in the driver needs the 15.
constexpr uint16_t RS_TX_LIMIT = 1009;

// The state of one serial port.
//
// Ring invariant: the four indexes run freely (each only grows by one and
// wraps from 65535 to 0; 65536 is a multiple of the ring size, so the slot
// sequence has no gap at the wrap). Whenever no update is under way,
// rx_count == rx_in - rx_out and tx_count == tx_in - tx_out (mod 65536), and
// the count alone decides empty or full: the indexes are never compared.
// rx_count runs from 0 to 1024, tx_count from 0 to 1009.
//
// Sharing rule. The program never runs while the port's interrupt service
// does, and the service runs whenever interrupts are enabled. So:
// - the service reads and writes every field plainly;
// - the program changes a field that the service also changes only inside
//   a hw_cli/hw_sti section, where plain accesses are fresh too: hw_cli and
//   hw_sti are compiler barriers, and every store is made before the hw_sti
//   that lets the service in;
// - outside a section the program reads such a field only through
//   rs_read_now (serial/rs_internal.h), one volatile load: neither a value
//   kept in a register nor a load moved across a port access (which is no
//   compiler barrier on DOS) can then stand in for it;
// - the fields that only the program writes are all set before rs_open
//   puts the entry point in the vector, or while the port is closed.
// Field by field, what each level does:
//   rx_buf     service: stores at slot rx_in   program: fetches at slot rx_out, in a section
//   rx_in      service only (rs_open sets it to 0 before the vector leads to the service)
//   rx_out     program only
//   rx_count   service: raises it              program: lowers it in a section; tests it for
//                                              empty through rs_read_now (only raised meanwhile)
//   tx_buf     service: fetches at slot tx_out program: stores at slot tx_in, in a section
//   tx_in      program only
//   tx_out     service: advances it            program: advances it in a section (rs_kick)
//   tx_count   service: lowers it              program: raises (rs_putc) and lowers (rs_kick) it
//                                              in a section; tests it through rs_read_now
//   the three error counters and their *_wrapped companions: service only
//   every field from old_vector to dlm_at_open: program only
//   rx_dropped service only
// A program reads the counters and their companions plainly once the port
// is closed.
struct PortRecord {
    uint8_t rx_buf[RS_RING_SIZE];  // receive ring
    uint8_t tx_buf[RS_RING_SIZE];  // transmit ring
    uint16_t rx_out;               // bytes taken by rs_getc since rs_open
    uint16_t rx_in;                // bytes stored by the interrupt service since rs_open
    uint16_t rx_count;             // bytes waiting in rx_buf
    uint16_t tx_in;                // bytes queued by rs_putc since rs_open
    uint16_t tx_out;               // bytes handed to THR since rs_open
    uint16_t tx_count;             // bytes queued and not yet written to THR
    // The line-error counters wrap from 65535 to 0; each has its companion
    // at the end of the record, which says that it did.
    uint16_t parity_errors;        // received bytes with LSR.PE, since program start
    uint16_t overrun_errors;       // received bytes with LSR.OE, since program start
    uint16_t framing_errors;       // received bytes with LSR.FE, since program start
    uint32_t old_vector;           // handler the vector held before rs_open; 0 while closed
    uint16_t base;                 // the UART's base I/O address, from the BIOS table; 0 until the first open
    uint8_t mcr;                   // the value last written to MCR
    uint8_t vector;                // interrupt vector of the port's IRQ
    uint8_t irq_mask;              // the port's bit in the 8259's mask register
    // 1 from a successful rs_open to rs_close. old_vector cannot tell open
    // from closed by itself: a vector may hold 0000:0000 when the port opens.
    uint8_t is_open;
    // What rs_open found and rs_close puts back, for the program that runs
    // next: DOS's own AUX device, or whatever else uses the port or the IRQ.
    uint8_t lcr_at_open;         // LCR before the open
    uint8_t irq_masked_at_open;  // the port's mask bit before the open: irq_mask (masked) or 0
    uint8_t dll_at_open;         // the divisor latch before the open: low byte
    uint8_t dlm_at_open;         // and high byte
    // Received bytes dropped because the ring was full, since program
    // start; stops at 65535 rather than wrapping, so that a long loss never
    // reads as a small one. Last in the record: the fields before it keep
    // their offsets.
    uint16_t rx_dropped;
    // 1 once the error counter of the same name has wrapped from 65535 to
    // 0, since program start: from then on that counter holds what came
    // less a multiple of 65536, and the only true word on it is "more than
    // 65535". Set on the counter's own branch, which only bytes with a
    // line error take.
    uint8_t parity_wrapped;
    uint8_t overrun_wrapped;
    uint8_t framing_wrapped;
};

extern "C" {

// Entry 0 is port 0 (the BIOS's first serial port), entry 1 port 1.
// All zero at program start: both ports closed.
extern PortRecord rs_ports[RS_PORT_COUNT];

// Opens `port` (0 or 1) with LCR `line_control` at `baud` bits per second
// (0 keeps the UART's divisor). 0 = opened; -1 = refused: no such port
// number, no such port in the BIOS table, no UART at the address the table
// gives, the port is already open, or the other open port holds the vector
// this one needs. A 16550A's FIFOs are turned off: the port works as a
// 16450, one received byte at a time.
int16_t rs_open(int16_t port, uint8_t line_control, uint32_t baud);

// Programs the divisor latch for `baud` (115200 / baud); 0 does nothing,
// and so does a port that was never opened.
void rs_set_baud(int16_t port, uint32_t baud);

// Masks the port's IRQ, turns its UART's interrupts off and puts the
// previous handler back; then the UART's line control and divisor, and
// the IRQ's mask bit, are as rs_open found them (MCR keeps DTR and RTS on,
// with OUT2 off; IER stays 0; a 16550A's FIFOs stay off). Does nothing for
// a port that is not open. The bytes left in the rings stay there.
void rs_close(int16_t port);

// Takes one byte from the port's receive ring: 0 to 255, or -1 when the
// ring is empty (or the port number is not 0 or 1). Never waits. Before the
// first rs_open of the port, and after rs_close until the next rs_open,
// the ring still holds what it held.
int16_t rs_getc(int16_t port);

// Queues `byte` for sending: 0, or -1 when 1009 bytes are already queued
// (or the port number is not 0 or 1). Either way the transmitter is kicked.
int16_t rs_putc(int16_t port, uint8_t byte);

// Writes the next queued byte to THR if the transmitter is empty and CTS
// is on; the THR-empty interrupt then sends the rest of the burst. The
// tests run in that order, each only if the one before passed: LSR's TEMT,
// MSR's CTS, then the queue; so an idle line with nothing queued still has
// both status registers read, and a busy transmitter only LSR. A port
// that was never opened (no base address yet) is left alone: no register
// is touched, the bytes stay queued.
void rs_kick(int16_t port);

// Kicks the transmitter and returns how many received bytes wait (0 for a
// port number other than 0 and 1).
uint16_t rs_rx_pending(int16_t port);

}  // extern "C"

#endif
