#include "tests/sim_fixture.h"

#include <string.h>

#include <iomanip>
#include <sstream>

#include "platform/hw.h"

namespace sim {
std::ostream &operator<<(std::ostream &os, const Access &a)
{
    static const char *names[] = {"in", "out", "cli", "sti", "getvect", "setvect", "bios"};
    os << names[(int)a.op];
    if (a.op == Op::Cli || a.op == Op::Sti)
        return os;
    os << "(0x" << std::hex << a.port << ", ";
    if (a.value == ANY && a.op == Op::In)
        os << "*";
    else
        os << "0x" << a.value;
    return os << ")" << std::dec;
}
}  // namespace sim

::testing::AssertionResult TraceIs(const std::vector<sim::Access> &actual, const std::vector<sim::Access> &expected)
{
    bool same = actual.size() == expected.size();
    for (size_t i = 0; same && i < actual.size(); i++) {
        const sim::Access &a = actual[i], &e = expected[i];
        same = a.op == e.op && a.port == e.port && (a.value == e.value || (e.op == sim::Op::In && e.value == ANY));
    }
    if (same)
        return ::testing::AssertionSuccess();
    std::ostringstream msg;
    size_t n = std::max(actual.size(), expected.size());
    msg << "trace differs (actual | expected):\n";
    for (size_t i = 0; i < n; i++) {
        std::ostringstream left;
        if (i < actual.size())
            left << actual[i];
        msg << "  " << std::setw(3) << i << "  " << std::left << std::setw(26) << left.str() << "| ";
        if (i < expected.size())
            msg << expected[i];
        msg << "\n";
    }
    return ::testing::AssertionFailure() << msg.str();
}

std::vector<sim::Access> baud_window(uint16_t base, uint8_t lcr, uint8_t lcr_again, uint16_t divisor)
{
    return {Cli(),
            In(base + UART_LCR, lcr),
            Out(base + UART_LCR, lcr | LCR_DLAB),
            Out(base + UART_DLM, divisor >> 8),
            Out(base + UART_DLL, divisor & 0xFF),
            In(base + UART_LCR, lcr_again),
            Out(base + UART_LCR, lcr_again & ~LCR_DLAB),
            Sti()};
}

std::vector<sim::Access> open_trace(const PortSteps &s)
{
    const uint16_t b = s.base;
    uint32_t old = s.old_vector ? s.old_vector : sim::bios_vector(s.vector);
    std::vector<sim::Access> t = {
        Bios(s.bios_offset, b),
        // Is a UART there? Then what it holds, to be put back at close.
        In(b + UART_LCR, s.lcr_found), In(b + UART_MCR, s.mcr_found),
        Cli(), Out(b + UART_LCR, s.lcr_found | LCR_DLAB), In(b + UART_DLL, s.divisor_found & 0xFF),
        In(b + UART_DLM, s.divisor_found >> 8), Out(b + UART_LCR, s.lcr_found), Sti(),
        // Silenced, FIFOs off; the vector taken.
        Out(b + UART_MCR, 0), Out(b + UART_LCR, 0), Out(b + UART_IER, 0), Out(b + UART_FCR, FCR_FIFOS_OFF),
        GetVect(s.vector, old), SetVect(s.vector, s.entry)};
    if (s.divisor >= 0) {
        std::vector<sim::Access> w = baud_window(b, 0x00, LCR_DLAB, (uint16_t)s.divisor);
        t.insert(t.end(), w.begin(), w.end());
    }
    std::vector<sim::Access> start = {Out(b + UART_LCR, s.line_control), Out(b + UART_IER, IER_ERBFI | IER_ETBEI),
                                      Out(b + UART_MCR, MCR_DTR | MCR_RTS | MCR_OUT2)};
    t.insert(t.end(), start.begin(), start.end());
    std::vector<sim::Access> clearing = s.clearing;
    if (clearing.empty())
        clearing = {In(b + UART_IIR, IIR_THR_EMPTY), In(b + UART_LSR), In(b + UART_RBR), In(b + UART_MSR)};
    t.insert(t.end(), clearing.begin(), clearing.end());
    std::vector<sim::Access> unmask = {Cli(), In(PIC1_IMR, s.imr), Out(PIC1_IMR, s.imr & ~s.irq_mask), Sti()};
    t.insert(t.end(), unmask.begin(), unmask.end());
    return t;
}

std::vector<sim::Access> close_trace(const PortSteps &s)
{
    const uint16_t b = s.base;
    uint8_t open_imr = s.imr & ~s.irq_mask;
    uint32_t old = s.old_vector ? s.old_vector : sim::bios_vector(s.vector);
    std::vector<sim::Access> t = {
        Cli(), In(PIC1_IMR, open_imr), Out(PIC1_IMR, open_imr | s.irq_mask), Sti(),
        Out(b + UART_MCR, MCR_DTR | MCR_RTS), Out(b + UART_LCR, 0), Out(b + UART_IER, 0),
        // The line as the open found it.
        Cli(), Out(b + UART_LCR, LCR_DLAB), Out(b + UART_DLM, s.divisor_found >> 8),
        Out(b + UART_DLL, s.divisor_found & 0xFF), Out(b + UART_LCR, s.lcr_found), Sti()};
    // An IRQ that was in use before the open is unmasked again while the
    // port's entry point still holds the vector.
    if (!(s.imr & s.irq_mask)) {
        std::vector<sim::Access> unmask = {Cli(), In(PIC1_IMR, open_imr | s.irq_mask), Out(PIC1_IMR, open_imr), Sti()};
        t.insert(t.end(), unmask.begin(), unmask.end());
    }
    t.push_back(SetVect(s.vector, old));
    return t;
}

void zero_driver_state()
{
    memset(rs_ports, 0, sizeof rs_ports);
}

void SimTest::fresh_machine(const sim::Config &config)
{
    zero_driver_state();
    sim::reset(config);
    sim::console_scripted({});
}

void SimTest::start_trace()
{
    m().trace.clear();
    m().tracing = true;
}

std::vector<sim::Access> SimTest::take_trace()
{
    std::vector<sim::Access> t;
    t.swap(m().trace);
    return t;
}

uint32_t SimTest::entry0() const
{
    return hw_isr_address(rs_isr0);
}

uint32_t SimTest::entry1() const
{
    return hw_isr_address(rs_isr1);
}

void SimTest::send(const std::string &bytes, uint8_t errors)
{
    sim::line_send(0, (const uint8_t *)bytes.data(), bytes.size(), errors);
}

void SimTest::wait_ns(uint64_t ns)
{
    uint64_t until = m().now_ns + ns;
    while (m().now_ns < until)
        sim::spend(1000);
}
