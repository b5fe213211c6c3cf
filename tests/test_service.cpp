// rs_service, the receive and transmit handlers, and rs_getc.
#include "tests/named_case.h"
#include "tests/sim_fixture.h"

namespace {

constexpr uint16_t B = COM1_BASE;

// rs_service as the processor enters it: interrupts disabled, on a record
// whose UART has no interrupt enabled, so only the scripted reads speak.
class ServiceTest : public SimTest {
  protected:
    PortRecord &p = rs_ports[0];
    void SetUp() override
    {
        SimTest::SetUp();
        p.base = B;
    }
    void serve()
    {
        m().iflag = false;
        start_trace();
        rs_service(&p);
    }
    // Serves with IIR, LSR and RBR scripted to read as `middle` shows them
    // (the trace between the service's sti and its closing cli), so that
    // each value is written once, then compares the whole trace.
    ::testing::AssertionResult serves_as(const std::vector<sim::Access> &middle)
    {
        for (const sim::Access &a : middle)
            if (a.op == sim::Op::In && a.value != ANY &&
                (a.port == B + UART_IIR || a.port == B + UART_LSR || a.port == B + UART_RBR))
                sim::script_reads(a.port, {(uint8_t)a.value});
        serve();
        std::vector<sim::Access> want = {Sti()};
        want.insert(want.end(), middle.begin(), middle.end());
        want.push_back(Cli());
        want.push_back(Eoi());
        return TraceIs(take_trace(), want);
    }
};

struct IirCase : NamedCase {
    std::vector<sim::Access> middle;  // between sti and the closing cli
};

class IirTest : public ServiceTest, public ::testing::WithParamInterface<IirCase> {};

TEST_P(IirTest, ServesEachReportThenSendsOneEoi)
{
    EXPECT_TRUE(serves_as(GetParam().middle));
    EXPECT_FALSE(m().iflag);
}

sim::Access Iir(uint8_t v) { return In(B + UART_IIR, v); }
sim::Access Lsr(uint8_t v) { return In(B + UART_LSR, v); }
sim::Access Rbr(uint8_t v) { return In(B + UART_RBR, v); }
sim::Access Msr() { return In(B + UART_MSR); }

INSTANTIATE_TEST_SUITE_P(
    Reports, IirTest,
    ::testing::Values(
        IirCase{"nothing_pending", {Iir(1)}},
        IirCase{"odd_3", {Iir(3)}},
        IirCase{"odd_5", {Iir(5)}},
        IirCase{"seven", {Iir(7)}},
        IirCase{"fifo_c1", {Iir(0xC1)}},
        IirCase{"fifo_c4", {Iir(0xC4)}},
        IirCase{"fifo_cc", {Iir(0xCC)}},
        IirCase{"eight", {Iir(8)}},
        IirCase{"all_ones", {Iir(0xFF)}},
        IirCase{"modem_status", {Iir(0), Msr(), Iir(1)}},
        IirCase{"thr_empty_nothing_queued", {Iir(2), Iir(1)}},
        IirCase{"received_data", {Iir(4), Lsr(0x01), Rbr(0x41), Iir(1)}},
        IirCase{"line_status_like_data", {Iir(6), Lsr(0x00), Rbr(0x42), Iir(1)}},
        IirCase{"several_then_fifo_value",
                {Iir(4), Lsr(0x01), Rbr(0x61), Iir(0), Msr(), Iir(2), Iir(4), Lsr(0x01), Rbr(0x62), Iir(0xC1)}}),
    ::testing::PrintToStringParamName());

TEST_F(ServiceTest, ReceivedBytesAreStoredInOrderWhateverDataReadySays)
{
    sim::script_reads(B + UART_IIR, {4, 6, 4, 1});
    sim::script_reads(B + UART_LSR, {0x01, 0x00, 0x01});
    sim::script_reads(B + UART_RBR, {'x', 'y', 0x00});
    serve();
    EXPECT_EQ(p.rx_count, 3);
    EXPECT_EQ(p.rx_in, 3);
    EXPECT_EQ(rs_getc(0), 'x');
    EXPECT_EQ(rs_getc(0), 'y');
    EXPECT_EQ(rs_getc(0), 0);  // a byte 0 is a byte, not "empty"
    EXPECT_EQ(rs_getc(0), -1);
}

TEST_F(ServiceTest, ThrEmptyWritesTheNextQueuedByte)
{
    p.tx_buf[5] = 'q';
    p.tx_out = 5, p.tx_in = 6, p.tx_count = 1;
    EXPECT_TRUE(serves_as({Iir(2), Out(B + UART_THR, 'q'), Iir(2), Iir(1)}));
    EXPECT_EQ(p.tx_count, 0);
    EXPECT_EQ(p.tx_out, 6);
}

struct ErrorCase {
    uint8_t lsr;
    uint16_t parity, overrun, framing;
};

void PrintTo(const ErrorCase &c, std::ostream *os)
{
    *os << "lsr " << (int)c.lsr;
}

class LineErrorTest : public ServiceTest, public ::testing::WithParamInterface<ErrorCase> {};

// Each counter at its top, so that every error bit counted wraps its
// counter, and the wrap is kept beside it.
TEST_P(LineErrorTest, CountsEachErrorBitAndStoresTheByte)
{
    const ErrorCase &c = GetParam();
    p.parity_errors = p.overrun_errors = p.framing_errors = 65535;
    sim::script_reads(B + UART_IIR, {6, 1});
    sim::script_reads(B + UART_LSR, {c.lsr});
    sim::script_reads(B + UART_RBR, {0x55});
    serve();
    EXPECT_EQ(p.parity_errors, (uint16_t)(65535 + c.parity));
    EXPECT_EQ(p.overrun_errors, (uint16_t)(65535 + c.overrun));
    EXPECT_EQ(p.framing_errors, (uint16_t)(65535 + c.framing));
    EXPECT_EQ(p.parity_wrapped, c.parity);
    EXPECT_EQ(p.overrun_wrapped, c.overrun);
    EXPECT_EQ(p.framing_wrapped, c.framing);
    EXPECT_EQ(rs_getc(0), 0x55);
}

INSTANTIATE_TEST_SUITE_P(Lsr, LineErrorTest,
                         ::testing::Values(ErrorCase{0x00, 0, 0, 0}, ErrorCase{0x01, 0, 0, 0},
                                           ErrorCase{0x10, 0, 0, 0}, ErrorCase{0x02, 0, 1, 0},
                                           ErrorCase{0x04, 1, 0, 0}, ErrorCase{0x08, 0, 0, 1},
                                           ErrorCase{0x0C, 1, 0, 1}, ErrorCase{0x0E, 1, 1, 1},
                                           ErrorCase{0x12, 0, 1, 0}, ErrorCase{0x14, 1, 0, 0},
                                           ErrorCase{0xFF, 1, 1, 1}));

// Below its top a counter only counts; past it, the wrap stays recorded
// while the counter goes on from 0.
TEST_F(ServiceTest, ACounterThatWrappedKeepsItsWrapAsItCountsOn)
{
    p.overrun_errors = 65534;
    sim::script_reads(B + UART_IIR, {4, 4, 4, 1});
    sim::script_reads(B + UART_LSR, {0x03, 0x03, 0x03});
    sim::script_reads(B + UART_RBR, {'a', 'b', 'c'});
    serve();
    EXPECT_EQ(p.overrun_errors, 1);
    EXPECT_EQ(p.overrun_wrapped, 1);
    EXPECT_EQ(p.parity_wrapped | p.framing_wrapped, 0);
}

TEST_F(ServiceTest, FullRingDropsTheNewestByteButStillCountsItsErrors)
{
    p.rx_in = 1023, p.rx_out = 0, p.rx_count = 1023;
    sim::script_reads(B + UART_IIR, {4, 4, 1});
    sim::script_reads(B + UART_LSR, {0x01, 0x03});
    sim::script_reads(B + UART_RBR, {'A', 'B'});
    serve();
    EXPECT_EQ(p.rx_count, 1024);
    EXPECT_EQ(p.rx_in, 1024);
    EXPECT_EQ(p.rx_buf[1023], 'A');
    EXPECT_EQ(p.overrun_errors, 1);
    // Both bytes were read from RBR.
    auto t = take_trace();
    EXPECT_EQ(std::count(t.begin(), t.end(), Rbr('B')), 1);
}

// Four bytes reach a ring with room for two: the other two are counted as
// dropped, and the count stops at 65535 instead of wrapping to a small one.
struct DroppedCase {
    uint16_t before, after;
};

void PrintTo(const DroppedCase &c, std::ostream *os)
{
    *os << c.before;
}

class DroppedTest : public ServiceTest, public ::testing::WithParamInterface<DroppedCase> {};

TEST_P(DroppedTest, BytesThatFindTheRingFullAreCountedUpTo65535)
{
    p.rx_in = 1022, p.rx_out = 0, p.rx_count = 1022;
    p.rx_dropped = GetParam().before;
    sim::script_reads(B + UART_IIR, {4, 4, 4, 4, 1});
    sim::script_reads(B + UART_LSR, {0x01, 0x01, 0x01, 0x01});
    sim::script_reads(B + UART_RBR, {'A', 'B', 'C', 'D'});
    serve();
    EXPECT_EQ(p.rx_count, 1024);
    EXPECT_EQ(p.rx_in, 1024);
    EXPECT_EQ(p.rx_buf[1023], 'B');
    EXPECT_EQ(p.rx_dropped, GetParam().after);
    EXPECT_EQ(p.overrun_errors, 0);
}

INSTANTIATE_TEST_SUITE_P(Counts, DroppedTest,
                         ::testing::Values(DroppedCase{0, 2}, DroppedCase{65533, 65535}, DroppedCase{65534, 65535},
                                           DroppedCase{65535, 65535}));

TEST_F(ServiceTest, IndexesWrapPast65535WithoutAGapInTheSlots)
{
    p.rx_in = 65534, p.rx_out = 65534;
    sim::script_reads(B + UART_IIR, {4, 4, 4, 4, 1});
    sim::script_reads(B + UART_LSR, {1, 1, 1, 1});
    sim::script_reads(B + UART_RBR, {'1', '2', '3', '4'});
    serve();
    EXPECT_EQ(p.rx_in, 2);
    EXPECT_EQ(p.rx_buf[0x3FE], '1');
    EXPECT_EQ(p.rx_buf[0x3FF], '2');
    EXPECT_EQ(p.rx_buf[0x000], '3');
    EXPECT_EQ(p.rx_buf[0x001], '4');
    m().iflag = true;
    std::string got;
    for (int16_t c; (c = rs_getc(0)) >= 0;)
        got += (char)c;
    EXPECT_EQ(got, "1234");
    EXPECT_EQ(p.rx_out, 2);
    EXPECT_EQ(p.rx_count, 0);
}

// The ring step by step: each row starts from given indexes and count,
// with every slot holding its own number's low byte, then puts bytes (one
// receive interrupt each) and takes them (rs_getc), and after every step
// compares both indexes, the count, the dropped count and the whole ring
// with what that step must leave. A check at the end alone misses a step
// that goes wrong and a later one that hides it (indexes kept modulo 1024
// agree with the right ones again every 1024 bytes).
constexpr uint16_t NO_SLOT = 0xFFFF;

struct RingStep {
    bool put;
    int16_t byte;   // put: the byte received; take: what rs_getc must return
    uint16_t slot;  // put: the one slot it must change, or NO_SLOT when dropped
    uint16_t in, out, count, dropped;
};

RingStep Put(uint8_t byte, uint16_t slot, uint16_t in, uint16_t out, uint16_t count, uint16_t dropped = 0)
{
    return {true, byte, slot, in, out, count, dropped};
}

RingStep Take(int16_t got, uint16_t in, uint16_t out, uint16_t count, uint16_t dropped = 0)
{
    return {false, got, NO_SLOT, in, out, count, dropped};
}

constexpr int16_t PREFILLED(uint16_t slot)
{
    return (uint8_t)slot;
}

struct RingCase : NamedCase {
    uint16_t in, out, count;
    std::vector<RingStep> steps;
};

class RingStepTest : public ServiceTest, public ::testing::WithParamInterface<RingCase> {
  protected:
    void put(uint8_t byte)
    {
        sim::script_reads(B + UART_IIR, {IIR_RX_DATA, IIR_NO_INTERRUPT});
        sim::script_reads(B + UART_LSR, {LSR_DR});
        sim::script_reads(B + UART_RBR, {byte});
        serve();
    }
    int16_t take()
    {
        m().iflag = true;
        return rs_getc(0);
    }
};

TEST_P(RingStepTest, EveryStepLeavesBothIndexesAndTheCountRight)
{
    const RingCase &c = GetParam();
    for (uint16_t s = 0; s < RS_RING_SIZE; s++)
        p.rx_buf[s] = (uint8_t)PREFILLED(s);
    p.rx_in = c.in, p.rx_out = c.out, p.rx_count = c.count;
    for (size_t i = 0; i < c.steps.size(); i++) {
        const RingStep &step = c.steps[i];
        SCOPED_TRACE(::testing::Message() << "step " << i << (step.put ? ": put " : ": take ") << step.byte);
        std::vector<uint8_t> want(p.rx_buf, p.rx_buf + RS_RING_SIZE);
        if (step.put) {
            if (step.slot != NO_SLOT)
                want[step.slot] = (uint8_t)step.byte;
            put((uint8_t)step.byte);
        } else {
            EXPECT_EQ(take(), step.byte);
        }
        EXPECT_EQ(p.rx_in, step.in);
        EXPECT_EQ(p.rx_out, step.out);
        EXPECT_EQ(p.rx_count, step.count);
        EXPECT_EQ(p.rx_dropped, step.dropped);
        EXPECT_EQ(std::vector<uint8_t>(p.rx_buf, p.rx_buf + RS_RING_SIZE), want);
        if (HasFailure())
            return;  // the first wrong step says it all
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, RingStepTest,
    ::testing::Values(
        // Both indexes through 65535 to 0, the slots through 1023 to 0.
        RingCase{"across_the_index_wrap",
                 65534, 65534, 0,
                 {Put('a', 1022, 65535, 65534, 1), Put('b', 1023, 0, 65534, 2), Take('a', 0, 65535, 1),
                  Put('c', 0, 1, 65535, 2), Take('b', 1, 0, 1), Take('c', 1, 1, 0), Take(-1, 1, 1, 0),
                  Put('d', 1, 2, 1, 1), Take('d', 2, 2, 0)}},
        // The slots wrap at 1024 while the indexes go on counting.
        RingCase{"across_the_slot_wrap",
                 1022, 1022, 0,
                 {Put('a', 1022, 1023, 1022, 1), Put('b', 1023, 1024, 1022, 2), Put('c', 0, 1025, 1022, 3),
                  Take('a', 1025, 1023, 2), Take('b', 1025, 1024, 1), Take('c', 1025, 1025, 0),
                  Take(-1, 1025, 1025, 0)}},
        // A ring one short of full whose indexes straddle 65535: it fills,
        // drops, frees the oldest slot and fills it again.
        RingCase{"full_across_the_index_wrap",
                 487, 65000, 1023,
                 {Put('x', 487, 488, 65000, 1024), Put('y', NO_SLOT, 488, 65000, 1024, 1),
                  Take(PREFILLED(488), 488, 65001, 1023, 1), Put('z', 488, 489, 65001, 1024, 1),
                  Put('w', NO_SLOT, 489, 65001, 1024, 2), Take(PREFILLED(489), 489, 65002, 1023, 2)}},
        // Full, with both indexes on the same slot: in and out equal
        // modulo 1024 say nothing, the count says full.
        RingCase{"full_with_the_indexes_on_one_slot",
                 1022, 65534, 1024,
                 {Put('q', NO_SLOT, 1022, 65534, 1024, 1), Take(PREFILLED(1022), 1022, 65535, 1023, 1),
                  Take(PREFILLED(1023), 1022, 0, 1022, 1), Put('r', 1022, 1023, 0, 1023, 1),
                  Put('s', 1023, 1024, 0, 1024, 1), Put('t', NO_SLOT, 1024, 0, 1024, 2)}},
        // Empty with both indexes at 65535: nothing to take, then a byte
        // goes into slot 1023 and the indexes wrap together.
        RingCase{"empty_at_the_top_index",
                 65535, 65535, 0,
                 {Take(-1, 65535, 65535, 0), Put('e', 1023, 0, 65535, 1), Take('e', 0, 0, 0),
                  Take(-1, 0, 0, 0)}}),
    ::testing::PrintToStringParamName());

TEST_F(SimTest, GetcTakesOneByteInsideOneInterruptsOffSection)
{
    PortRecord &p = rs_ports[0];
    p.rx_buf[7] = 0xFF;
    p.rx_out = 7, p.rx_in = 8, p.rx_count = 1;
    start_trace();
    EXPECT_EQ(rs_getc(0), 255);  // 0xFF is a byte, never -1
    EXPECT_TRUE(TraceIs(take_trace(), {Cli(), Sti()}));
    EXPECT_EQ(p.rx_out, 8);
    EXPECT_EQ(p.rx_count, 0);
    EXPECT_TRUE(m().iflag);
}

TEST_F(SimTest, GetcOnAnEmptyRingChangesNothing)
{
    PortRecord &p = rs_ports[0];
    p.rx_out = 9, p.rx_in = 9;
    start_trace();
    EXPECT_EQ(rs_getc(0), -1);
    EXPECT_EQ(rs_getc(1), -1);  // never opened
    EXPECT_TRUE(TraceIs(take_trace(), {}));
    EXPECT_EQ(p.rx_out, 9);
}

TEST_F(SimTest, GetcRefusesPortNumbersOutsideTheTable)
{
    // Entries just past the table would look like waiting bytes.
    rs_ports[1].rx_count = 1;
    start_trace();
    for (int16_t port : {2, 3, -1, -2, 0x7FFF, -0x8000})
        EXPECT_EQ(rs_getc(port), -1) << port;
    EXPECT_TRUE(TraceIs(take_trace(), {}));
    EXPECT_EQ(rs_ports[1].rx_count, 1);
}

TEST_F(SimTest, BytesLeftAtCloseAreStillReturnedThenEmpty)
{
    ASSERT_EQ(rs_open(0, LCR_8N1, 115200), 0);
    send("xyz");
    wait_chars(4);
    rs_close(0);
    EXPECT_EQ(rs_getc(0), 'x');
    EXPECT_EQ(rs_getc(0), 'y');
    EXPECT_EQ(rs_getc(0), 'z');
    EXPECT_EQ(rs_getc(0), -1);
}

// The whole road of a byte on the machine: line, UART, 8259, vector,
// entry point, service, ring.
TEST_F(SimTest, ByteOnTheLineReachesTheRingThroughTheInterrupt)
{
    ASSERT_EQ(rs_open(0, LCR_8N1, 115200), 0);
    send("A");
    start_trace();
    wait_chars(2);
    EXPECT_TRUE(TraceIs(take_trace(), {Sti(), Iir(4), Lsr(0x61), Rbr('A'), Iir(1), Cli(), Eoi()}));
    EXPECT_EQ(m().interrupts_taken, 1u);
    EXPECT_EQ(m().pic.isr, 0);
    EXPECT_EQ(rs_getc(0), 'A');
}

TEST_F(SimTest, LineErrorsOnTheWireAreCounted)
{
    ASSERT_EQ(rs_open(0, LCR_8N1, 115200), 0);
    send("p", LSR_PE);
    send("f", LSR_FE);
    send("b", LSR_BI | LSR_FE);  // a break: a 0 byte with BI and FE
    wait_chars(4);
    EXPECT_EQ(rs_ports[0].parity_errors, 1);
    EXPECT_EQ(rs_ports[0].framing_errors, 2);
    EXPECT_EQ(rs_getc(0), 'p');
    EXPECT_EQ(rs_getc(0), 'f');
    EXPECT_EQ(rs_getc(0), 0);
}

}  // namespace
