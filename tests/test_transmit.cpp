// The transmit queue: rs_putc, rs_kick, rs_rx_pending and the THR-empty chain.
#include <string>

#include "tests/sim_fixture.h"

namespace {

constexpr uint16_t B = COM1_BASE;

class TransmitTest : public SimTest {
  protected:
    PortRecord &p = rs_ports[0];
    void SetUp() override
    {
        SimTest::SetUp();
        ASSERT_EQ(rs_open(0, LCR_8N1, 115200), 0);
    }
    std::string sent() const { return std::string(com1_const().line_out.begin(), com1_const().line_out.end()); }
    const sim::Uart &com1_const() const { return sim::machine().uart[0]; }
    void cts(bool on) { com1().set_modem_inputs(on ? (MSR_CTS | MSR_DSR | MSR_DCD) : (MSR_DSR | MSR_DCD)); }
    // Queues bytes without the kick that rs_putc makes, as if the
    // transmitter had been busy.
    void preload(uint16_t n)
    {
        for (uint16_t i = 0; i < n; i++)
            p.tx_buf[(p.tx_in + i) & RS_RING_MASK] = (uint8_t)('A' + i % 26);
        p.tx_in = (uint16_t)(p.tx_in + n);
        p.tx_count = (uint16_t)(p.tx_count + n);
    }
};

TEST_F(TransmitTest, IdleLineWithCtsSendsAtOnce)
{
    start_trace();
    EXPECT_EQ(rs_putc(0, 'x'), 0);
    // THR moves on to the shift register at once, and the THR-empty
    // interrupt that follows finds the ring empty: the burst ends.
    EXPECT_TRUE(TraceIs(take_trace(), {Cli(), Sti(), In(B + UART_LSR, 0x60), In(B + UART_MSR, 0xB0), Cli(),
                                       Out(B + UART_THR, 'x'), Sti(), Sti(), In(B + UART_IIR, IIR_THR_EMPTY),
                                       In(B + UART_IIR, IIR_NO_INTERRUPT), Cli(), Eoi()}));
    EXPECT_EQ(p.tx_count, 0);
    EXPECT_EQ(p.tx_out, p.tx_in);
    wait_ns(2 * CHAR_NS_115200);
    EXPECT_EQ(sent(), "x");
}

TEST_F(TransmitTest, BusyTransmitterReadsOnlyLsr)
{
    EXPECT_EQ(rs_putc(0, 'a'), 0);
    // 'a' is in the shift register: TEMT is clear.
    start_trace();
    rs_kick(0);
    EXPECT_TRUE(TraceIs(take_trace(), {In(B + UART_LSR, 0x20)}));
}

// The kick's documented order (rs232.h): both status registers come
// before the queue is looked at, so an empty queue does not spare them.
TEST_F(TransmitTest, IdleLineAndEmptyRingStillReadsBothStatusRegisters)
{
    start_trace();
    rs_kick(0);
    EXPECT_TRUE(TraceIs(take_trace(), {In(B + UART_LSR, 0x60), In(B + UART_MSR, 0xB0)}));
}

TEST_F(TransmitTest, LimitIs1009AndARefusedPutStillKicks)
{
    cts(false);
    preload(1008);
    EXPECT_EQ(rs_putc(0, 'z'), 0);
    EXPECT_EQ(p.tx_count, 1009);
    EXPECT_EQ(p.tx_buf[1008], 'z');
    cts(true);
    start_trace();
    EXPECT_EQ(rs_putc(0, '!'), -1);
    // No section for storing; the kick sends one queued byte and the
    // THR-empty interrupt the next.
    EXPECT_TRUE(TraceIs(take_trace(), {In(B + UART_LSR, 0x60), In(B + UART_MSR), Cli(), Out(B + UART_THR, 'A'), Sti(),
                                       Sti(), In(B + UART_IIR, IIR_THR_EMPTY), Out(B + UART_THR, 'B'),
                                       In(B + UART_IIR, IIR_NO_INTERRUPT), Cli(), Eoi()}));
    EXPECT_EQ(p.tx_count, 1007);
    EXPECT_EQ(p.tx_in, 1009);
}

TEST_F(TransmitTest, CtsOffHoldsEverythingUntilAKickFindsItOn)
{
    cts(false);
    for (char c : std::string("hello"))
        EXPECT_EQ(rs_putc(0, (uint8_t)c), 0);
    wait_ns(10 * CHAR_NS_115200);
    EXPECT_EQ(sent(), "");
    EXPECT_EQ(p.tx_count, 5);
    cts(true);
    wait_ns(10 * CHAR_NS_115200);
    EXPECT_EQ(sent(), "") << "a change of CTS starts nothing by itself";
    EXPECT_EQ(rs_rx_pending(0), 0);  // kicks on the way
    // The first byte goes out; the transmit handler sends the rest.
    wait_ns(10 * CHAR_NS_115200);
    EXPECT_EQ(sent(), "hello");
    EXPECT_EQ(p.tx_count, 0);
}

TEST_F(TransmitTest, CtsDroppingMidBurstDoesNotStopIt)
{
    preload(6);
    rs_kick(0);
    cts(false);
    wait_ns(10 * CHAR_NS_115200);
    EXPECT_EQ(sent(), "ABCDEF");
}

TEST_F(TransmitTest, ByteQueuedWhileTheLastOneShiftsOutWaitsForTheNextKick)
{
    EXPECT_EQ(rs_putc(0, '1'), 0);
    wait_ns(CHAR_NS_115200 / 2);
    // The THR-empty report found the ring empty; '1' is still shifting out.
    EXPECT_EQ(rs_putc(0, '2'), 0);
    EXPECT_EQ(p.tx_count, 1);
    wait_ns(5 * CHAR_NS_115200);
    EXPECT_EQ(sent(), "1");
    EXPECT_EQ(p.tx_count, 1);
    rs_kick(0);
    wait_ns(2 * CHAR_NS_115200);
    EXPECT_EQ(sent(), "12");
}

// rs_putc tests tx_count with interrupts on; the THR-empty interrupt that
// comes between that test and the section takes a byte and lowers
// tx_count. The section must work on tx_count as it is then.
TEST_F(TransmitTest, ThrEmptyBetweenTheTestAndTheSectionOfPutc)
{
    preload(3);
    rs_kick(0);  // 'A' shifts out, 'B' waits in THR, 'C' in the ring
    ASSERT_EQ(p.tx_count, 1);
    // Time passes without a boundary until 'A' is out and THR is empty
    // again: the interrupt is taken at the first boundary of rs_putc.
    uint64_t give_up = m().now_ns + 2 * CHAR_NS_115200;
    while (!(m().pic.irr & IRQ4_MASK) && m().now_ns < give_up)
        sim::advance(1000);
    ASSERT_TRUE(m().pic.irr & IRQ4_MASK);
    uint64_t taken = m().interrupts_taken;
    EXPECT_EQ(rs_putc(0, 'D'), 0);
    EXPECT_EQ(m().interrupts_taken, taken + 1);
    EXPECT_EQ(p.tx_count, (uint16_t)(p.tx_in - p.tx_out));
    wait_ns(6 * CHAR_NS_115200);
    EXPECT_EQ(sent(), "ABCD");
    EXPECT_EQ(p.tx_count, 0);
}

TEST_F(TransmitTest, IndexesWrapPast65535)
{
    p.tx_in = p.tx_out = 65533;
    cts(false);
    for (char c : std::string("wxyz"))
        EXPECT_EQ(rs_putc(0, (uint8_t)c), 0);
    EXPECT_EQ(p.tx_in, 1);
    EXPECT_EQ(p.tx_buf[0x3FD], 'w');
    EXPECT_EQ(p.tx_buf[0x000], 'z');
    cts(true);
    rs_kick(0);
    wait_ns(6 * CHAR_NS_115200);
    EXPECT_EQ(sent(), "wxyz");
    EXPECT_EQ(p.tx_out, 1);
}

TEST_F(TransmitTest, RxPendingReturns1024AndKicksFirst)
{
    m().pic.imr |= 0x10;  // hold the receive service back while the ring fills
    p.rx_count = 1024;
    preload(1);
    start_trace();
    EXPECT_EQ(rs_rx_pending(0), 1024);
    EXPECT_TRUE(TraceIs(take_trace(), {In(B + UART_LSR, 0x60), In(B + UART_MSR), Cli(), Out(B + UART_THR, 'A'), Sti()}));
}

TEST_F(TransmitTest, PortNumbersOutsideTheTableTouchNothing)
{
    start_trace();
    for (int16_t port : {2, -1, 0x7FFF, -0x8000}) {
        EXPECT_EQ(rs_putc(port, 'x'), -1);
        rs_kick(port);
        EXPECT_EQ(rs_rx_pending(port), 0);
    }
    EXPECT_TRUE(TraceIs(take_trace(), {}));
}

// A port that was never opened has base 0: its LSR and MSR would be I/O
// ports 5 and 6, the DMA controller's. The byte is queued, nothing is read
// or written, and the ring's fields stay consistent.
TEST_F(SimTest, NeverOpenedPortQueuesButTouchesNoIoPort)
{
    for (int16_t port : {0, 1}) {
        PortRecord &p = rs_ports[port];
        p.rx_count = 3, p.rx_in = 3;
        start_trace();
        EXPECT_EQ(rs_putc(port, 'x'), 0);
        rs_kick(port);
        EXPECT_EQ(rs_rx_pending(port), 3);
        EXPECT_TRUE(TraceIs(take_trace(), {Cli(), Sti()})) << "port " << port;
        EXPECT_EQ(p.tx_count, 1);
        EXPECT_EQ(p.tx_in, 1);
        EXPECT_EQ(p.tx_out, 0);
        EXPECT_EQ(p.tx_buf[0], 'x');
    }
}

TEST_F(TransmitTest, StreamOfSeveralRingsArrivesByteExact)
{
    std::string data;
    for (int i = 0; i < 5000; i++)
        data += (char)(i * 7 + i / 256);
    size_t queued = 0;
    uint64_t give_up = m().now_ns + 5000000000ull;
    while ((queued < data.size() || p.tx_count) && m().now_ns < give_up) {
        if (queued < data.size() && rs_putc(0, (uint8_t)data[queued]) == 0)
            queued++;
        else
            rs_rx_pending(0);
        sim::spend(5000);
    }
    wait_ns(3 * CHAR_NS_115200);
    EXPECT_TRUE(sent() == data);
    EXPECT_EQ(sent().size(), data.size());
}

}  // namespace
