// The driver under interrupts that come at every point of the program, and
// under a line faster than it is served.
#include <string>

#include "platform/hw.h"
#include "tests/sim_fixture.h"

namespace {

std::string pattern(size_t n, uint32_t seed)
{
    std::string s;
    for (size_t i = 0; i < n; i++) {
        seed = seed * 1103515245u + 12345u;
        s += (char)(seed >> 16);
    }
    return s;
}

// A consumer like the monitor's loop: take what is there, and when the
// ring is empty spend a little time as a key test would.
std::string consume(size_t n, uint16_t *max_waiting)
{
    std::string got;
    uint64_t give_up = sim::machine().now_ns + n * 100000ull + 1000000000ull;
    while (got.size() < n && sim::machine().now_ns < give_up) {
        if (rs_ports[0].rx_count > *max_waiting)
            *max_waiting = rs_ports[0].rx_count;
        int16_t c = rs_getc(0);
        if (c < 0)
            sim::spend(sim::KEY_TEST_NS);
        else
            got += (char)c;
    }
    return got;
}

struct BoundaryCase {
    uint32_t period;  // a character completes at every n-th boundary of the program
    size_t bytes;
};

void PrintTo(const BoundaryCase &c, std::ostream *os)
{
    *os << "every " << c.period << " boundaries, " << c.bytes << " bytes";
}

class BoundaryTest : public SimTest, public ::testing::WithParamInterface<BoundaryCase> {};

TEST_P(BoundaryTest, NoByteLostDuplicatedOrReordered)
{
    const BoundaryCase &c = GetParam();
    ASSERT_EQ(rs_open(0, LCR_8N1, 115200), 0);
    // Start near the wrap of the free-running indexes.
    PortRecord &p = rs_ports[0];
    p.rx_in = p.rx_out = 65000;
    std::string sent = pattern(c.bytes, c.period);
    // Characters wait on the line; only the forced completions bring them.
    sim::line_send(0, (const uint8_t *)sent.data(), sent.size(), 0, ~0ull / 2);
    m().inject_period = c.period;
    uint16_t max_waiting = 0;
    std::string got = consume(sent.size(), &max_waiting);
    ASSERT_LT(max_waiting, RS_RING_SIZE) << "the ring filled: the case does not test what it says";
    EXPECT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent);
    EXPECT_EQ(com1().bytes_overrun, 0u);
    EXPECT_EQ(p.rx_count, 0);
    EXPECT_EQ(p.rx_in, p.rx_out);
    EXPECT_GE(m().interrupts_taken, sent.size());
}

INSTANTIATE_TEST_SUITE_P(Periods, BoundaryTest,
                         ::testing::Values(BoundaryCase{1, 1000}, BoundaryCase{2, 3000}, BoundaryCase{3, 3000},
                                           BoundaryCase{5, 3000}, BoundaryCase{7, 3000}));

// A take from a full ring frees the slot it takes from. A byte whose
// interrupt comes at the take's closing hw_sti goes into that very slot:
// it is kept only if the take lowered rx_count before the sti, and the
// oldest byte is returned only if it was fetched before the sti.
TEST_F(SimTest, ByteInterruptingAtTheStiOfATakeFromAFullRingIsKeptBehindTheRest)
{
    constexpr uint16_t B = COM1_BASE;
    ASSERT_EQ(rs_open(0, LCR_8N1, 115200), 0);
    std::string first = pattern(RS_RING_SIZE, 5);
    send(first);
    wait_chars(RS_RING_SIZE + 2);
    ASSERT_EQ(rs_ports[0].rx_count, RS_RING_SIZE);
    sim::line_send(0, (const uint8_t *)"N", 1, 0, sim::NEVER / 2);
    // rs_getc meets two boundaries: at its hw_cli and after its hw_sti. The
    // byte completes at the second.
    m().boundaries = 0;
    m().inject_period = 2;
    start_trace();
    int16_t c = rs_getc(0);
    m().inject_period = 0;
    ASSERT_TRUE(TraceIs(take_trace(), {Cli(), Sti(), Sti(), In(B + UART_IIR, IIR_RX_DATA), In(B + UART_LSR),
                                       In(B + UART_RBR, 'N'), In(B + UART_IIR, IIR_NO_INTERRUPT), Cli(), Eoi()}));
    EXPECT_EQ(c, (uint8_t)first[0]);
    EXPECT_EQ(rs_ports[0].rx_count, RS_RING_SIZE);
    uint16_t max_waiting = 0;
    EXPECT_TRUE(consume(RS_RING_SIZE, &max_waiting) == first.substr(1) + "N");
}

TEST_F(SimTest, LongStreamAtLineRateArrivesWholeAcrossIndexWrap)
{
    ASSERT_EQ(rs_open(0, LCR_8N1, 115200), 0);
    std::string sent = pattern(70000, 42);
    send(sent);
    uint16_t max_waiting = 0;
    std::string got = consume(sent.size(), &max_waiting);
    EXPECT_TRUE(got == sent);
    EXPECT_EQ(rs_ports[0].rx_in, (uint16_t)70000);
    EXPECT_EQ(com1().bytes_overrun, 0u);
}

// IRQ3 has the higher priority: COM2's service may run inside COM1's (which
// enables interrupts), never the reverse, and each works on its own record.
TEST_F(SimTest, TwoPortsServedOneInsideTheOtherKeepTheirStreamsApart)
{
    sim::Config config;
    config.bios_com[1] = 0x2F8;
    fresh_machine(config);
    ASSERT_EQ(rs_open(0, LCR_8N1, 115200), 0);
    ASSERT_EQ(rs_open(1, LCR_8N1, 115200), 0);
    std::string a = pattern(3000, 11), b = pattern(3000, 12);
    uint64_t start = m().now_ns + 100000;
    sim::line_send(0, (const uint8_t *)a.data(), a.size(), 0, start);
    // COM2's characters complete 2 us after COM1's: while COM1 is being served.
    sim::line_send(1, (const uint8_t *)b.data(), b.size(), 0, start + 2000);
    std::string got_a, got_b;
    uint64_t give_up = m().now_ns + 3000 * 100000ull;
    while ((got_a.size() < a.size() || got_b.size() < b.size()) && m().now_ns < give_up) {
        int16_t c = rs_getc(0);
        if (c >= 0)
            got_a += (char)c;
        int16_t d = rs_getc(1);
        if (d >= 0)
            got_b += (char)d;
        if (c < 0 && d < 0)
            sim::spend(sim::KEY_TEST_NS);
    }
    EXPECT_TRUE(got_a == a);
    EXPECT_TRUE(got_b == b);
    EXPECT_EQ(m().max_depth, 2) << "COM2 was never served inside COM1's service";
    EXPECT_EQ(com1().bytes_overrun + m().uart[1].bytes_overrun, 0u);
}

TEST_F(SimTest, LineFasterThanItsServiceOverrunsAndTheDriverGoesOn)
{
    ASSERT_EQ(rs_open(0, LCR_8N1, 115200), 0);
    std::string first = pattern(20, 1);
    send(first);
    // The program keeps interrupts off for longer than a character takes.
    hw_cli();
    sim::advance(20 * CHAR_NS_115200);
    hw_sti();
    uint16_t max_waiting = 0;
    std::string got = consume(1, &max_waiting);
    wait_ns(100000);
    EXPECT_GE(com1().bytes_overrun, 18u);
    EXPECT_EQ(rs_ports[0].overrun_errors, 1);  // one service, one OE report
    EXPECT_EQ(got, first.substr(19));          // the last byte survived
    // After the overrun the next bytes arrive as usual.
    std::string second = pattern(500, 2);
    send(second);
    got = consume(second.size(), &max_waiting);
    EXPECT_TRUE(got == second);
    EXPECT_EQ(rs_ports[0].overrun_errors, 1);
}

TEST_F(SimTest, SlowConsumerFillsTheRingAndOnlyTheNewestBytesAreLost)
{
    ASSERT_EQ(rs_open(0, LCR_8N1, 115200), 0);
    std::string sent = pattern(1500, 3);
    send(sent);
    wait_ns(1500 * CHAR_NS_115200 + 100000);  // nobody takes anything meanwhile
    EXPECT_EQ(rs_ports[0].rx_count, 1024);
    EXPECT_EQ(com1().bytes_overrun, 0u);
    uint16_t max_waiting = 0;
    EXPECT_TRUE(consume(1024, &max_waiting) == sent.substr(0, 1024));
    EXPECT_EQ(rs_getc(0), -1);
}

}  // namespace
