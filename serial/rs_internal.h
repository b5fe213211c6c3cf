// The driver's own side: the interrupt service and what the operations
// share. Nothing outside serial/ calls these, but the host tests, which
// drive the service the way the processor does.
//
// Who calls what:
//   the processor   -> rs_isr0 / rs_isr1 (made by HW_INTERRUPT_ENTRY), which
//                      run rs_service on entry 0 / entry 1 of rs_ports
//   rs_service      -> rs_on_receive (IIR 4 and 6), rs_on_transmit (IIR 2)
//   rs_kick         -> rs_on_transmit (a burst's first byte)
//   rs_open, rs_close -> rs_io_settle after the UART accesses of their
//                      fixed sequence (serial/port.cpp says which)
#ifndef SERIAL_RS_INTERNAL_H
#define SERIAL_RS_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include "serial/rs232.h"

extern "C" {

// The pause that follows the UART accesses of rs_open's and rs_close's fixed
// sequence, for the 8250's recovery time between two accesses: the time of
// a call and a return (serial/port.cpp says how long that is).
void rs_io_settle(void);

// Interrupt entry points, bound for good to entries 0 and 1 of rs_ports.
void rs_isr0(void);
void rs_isr1(void);

// The interrupt service of one port: serves the UART until IIR reports
// nothing more, then sends the end-of-interrupt. Entered and left with
// interrupts disabled; runs with them enabled.
void rs_service(PortRecord *port);

// Receive handler: moves the byte in RBR into the receive ring (or drops and
// counts it when the ring is full) and counts its line errors. `base` is port->base,
// which the service holds in a register: reloading it after each byte
// stored in the ring, which may alias any field, would cost an
// instruction a byte.
void rs_on_receive(PortRecord *port, uint16_t base);

// Transmit handler: moves the next queued byte, if any, to THR. `base` as
// for rs_on_receive. rs_kick calls it too, with interrupts off, to send a
// burst's first byte.
void rs_on_transmit(PortRecord *port, uint16_t base);

}  // extern "C"

// The record of port number `port`, or nullptr for any number outside the
// table. Every operation that takes a port number goes through here.
static inline PortRecord *rs_record(int16_t port)
{
    return (uint16_t)port < (uint16_t)RS_PORT_COUNT ? &rs_ports[port] : nullptr;
}

// The states of a port. Never opened: no base address yet, so no UART to
// address. Open: from a successful rs_open to its rs_close. Closed after
// an open: neither (the base stays).
static inline bool rs_never_opened(const PortRecord *p)
{
    return p->base == 0;
}

static inline bool rs_is_open(const PortRecord *p)
{
    return p->is_open != 0;
}

// A field that the interrupt service changes, read from memory now: the
// program's way of reading such a field outside a hw_cli section (see the
// sharing rule at PortRecord). A plain read could be one the compiler made
// earlier and kept in a register.
template <typename T>
static inline T rs_read_now(const T &field)
{
    return *(const volatile T *)&field;
}

#endif
