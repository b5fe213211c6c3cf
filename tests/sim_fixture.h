// Shared helpers for tests on the simulated PC.
#ifndef TESTS_SIM_FIXTURE_H
#define TESTS_SIM_FIXTURE_H

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "platform/pcregs.h"
#include "platform/sim/machine.h"
#include "platform/sim/simconsole.h"
#include "serial/rs_internal.h"

// A read whose value the test does not care about.
constexpr uint32_t ANY = 0xFFFFFFFFu;

// One character on the line at 115200 baud, 8N1 (start bit, 8 data bits,
// stop bit), in nanoseconds of machine time, rounded up.
constexpr uint64_t CHAR_NS_115200 = (10 * 1000000000ull + 115200 - 1) / 115200;

inline sim::Access In(uint16_t port, uint32_t value = ANY) { return {sim::Op::In, port, value}; }
inline sim::Access Out(uint16_t port, uint32_t value) { return {sim::Op::Out, port, value}; }
inline sim::Access Cli() { return {sim::Op::Cli, 0, 0}; }
inline sim::Access Sti() { return {sim::Op::Sti, 0, 0}; }
inline sim::Access GetVect(uint8_t n, uint32_t v) { return {sim::Op::GetVect, n, v}; }
inline sim::Access SetVect(uint8_t n, uint32_t v) { return {sim::Op::SetVect, n, v}; }
inline sim::Access Bios(uint16_t offset, uint32_t v) { return {sim::Op::BiosWord, offset, v}; }
inline sim::Access Eoi() { return Out(PIC1_CMD, PIC_EOI); }

namespace sim {
std::ostream &operator<<(std::ostream &os, const Access &a);
}

// Compares a recorded trace with the expected one; ANY matches every value
// of a read.
::testing::AssertionResult TraceIs(const std::vector<sim::Access> &actual, const std::vector<sim::Access> &expected);

// A port as rs_open finds it and programs it, and as rs_close leaves it:
// what the expected traces of the two are built from. The defaults are
// port 0 at COM1 on a freshly reset machine, opened at 115200 baud, 8N1.
struct PortSteps {
    uint16_t bios_offset = BDA_COM_TABLE;
    uint16_t base = COM1_BASE;
    uint8_t vector = IRQ4_VECTOR;
    uint8_t irq_mask = IRQ4_MASK;
    uint32_t entry = 0;                  // the entry point's vector value (SimTest::entry0())
    uint32_t old_vector = 0;             // what the vector held; 0: the BIOS's handler
    uint8_t lcr_found = 0x00;            // LCR, MCR and the divisor latch before the open
    uint8_t mcr_found = 0x00;
    uint16_t divisor_found = 0x000C;
    uint8_t line_control = LCR_8N1;
    int divisor = 1;                     // what rs_set_baud writes; -1: baud 0, the latch left alone
    uint8_t imr = 0xB8;                  // the 8259's mask before the open
    // The reads after MCR is written, which clear what was pending; empty:
    // those of a UART with nothing pending but the THR-empty report.
    std::vector<sim::Access> clearing;
};

// rs_set_baud's divisor-latch window: LCR reads `lcr` first and
// `lcr_again` with DLAB set; the write after it clears DLAB from that.
std::vector<sim::Access> baud_window(uint16_t base, uint8_t lcr, uint8_t lcr_again, uint16_t divisor);

// rs_open access by access, from the BIOS look-up to the unmasking.
std::vector<sim::Access> open_trace(const PortSteps &s);

// rs_close access by access, after an open as `s` describes.
std::vector<sim::Access> close_trace(const PortSteps &s);

// A fresh machine and driver for every test, tracing off.
class SimTest : public ::testing::Test {
  protected:
    void SetUp() override { fresh_machine(sim::Config()); }
    void fresh_machine(const sim::Config &config);
    // Starts recording; returns the trace recorded since the last call.
    void start_trace();
    std::vector<sim::Access> take_trace();

    uint32_t entry0() const;
    uint32_t entry1() const;
    sim::Machine &m() { return sim::machine(); }
    sim::Uart &com1() { return sim::machine().uart[0]; }
    void send(const std::string &bytes, uint8_t errors = 0);
    // Lets `ns` of program time pass, interrupts being taken.
    void wait_ns(uint64_t ns);
    // Lets the time of `n` characters at 115200 baud pass.
    void wait_chars(uint64_t n) { wait_ns(n * CHAR_NS_115200); }
};

// The driver's table is all zero at program start.
void zero_driver_state();

#endif
