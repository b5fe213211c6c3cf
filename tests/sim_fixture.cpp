#include "tests/sim_fixture.h"

#include <string.h>

#include <iomanip>
#include <sstream>

#include "monitor/keyguard.h"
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

void zero_driver_state()
{
    memset(rs_ports, 0, sizeof rs_ports);
    memset(&keyguard, 0, sizeof keyguard);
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
