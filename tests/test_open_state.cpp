// rs_open on a UART that already held something when the port opened: a
// byte in RBR, line errors, modem-status changes, a THR-empty report. The
// open must leave the UART reporting nothing and its IRQ line low, so that
// every later event raises a fresh edge at the edge-triggered 8259.
//
// The simulated 8259 latches the edge that the MCR write raises while IRQ4
// is still masked and delivers it at the unmask, so here a report left
// standing shows as an interrupt taken inside rs_open (in the trace and in
// interrupts_taken). DOSBox, whose 8250 raises its IRQ only when its output
// goes up, instead never interrupts again.
#include <algorithm>

#include "tests/named_case.h"
#include "tests/sim_fixture.h"

namespace {

constexpr uint16_t B = COM1_BASE;

// The far end sends `bytes` and the UART receives all of them before the
// port opens; the program never reads RBR in between.
void receive_before_open(const std::string &bytes, uint8_t errors)
{
    sim::Uart &u = sim::machine().uart[0];
    sim::line_send(0, (const uint8_t *)bytes.data(), bytes.size(), errors);
    sim::advance((bytes.size() + 1) * u.char_time_ns());
}

// What the UART held before rs_open.
struct HeldCase : NamedCase {
    std::string received;  // bytes that arrived, the last one still in RBR
    uint8_t errors;        // LSR bits they came with
    uint8_t modem_lines;   // CTS/DSR/RI/DCD after a change; 0: no change
    uint8_t old_ier;       // IER as an earlier program left it, with OUT2 on; 0: untouched
};

class HeldAtOpen : public SimTest, public ::testing::WithParamInterface<HeldCase> {};

TEST_P(HeldAtOpen, OpenLeavesNothingPendingAndLaterBytesEachInterrupt)
{
    const HeldCase &c = GetParam();
    sim::Uart &u = com1();
    sim::io_write(B + UART_LCR, LCR_8N1);
    if (c.old_ier) {
        sim::io_write(B + UART_IER, c.old_ier);
        sim::io_write(B + UART_MCR, MCR_OUT2);
    }
    if (!c.received.empty())
        receive_before_open(c.received, c.errors);
    if (c.modem_lines)
        u.set_modem_inputs(c.modem_lines);
    bool byte_held = !c.received.empty();
    // The UART holds what the row says.
    ASSERT_EQ(u.lsr & LSR_DR, byte_held ? LSR_DR : 0);
    ASSERT_EQ(u.bytes_overrun, c.received.empty() ? 0u : c.received.size() - 1);
    ASSERT_EQ(u.lsr & (LSR_PE | LSR_FE | LSR_BI), byte_held ? c.errors : 0);
    ASSERT_EQ(u.msr_delta != 0, c.modem_lines != 0);
    ASSERT_EQ(u.thre_pending, (c.old_ier & IER_ETBEI) != 0);
    uint8_t imr = m().pic.imr;
    uint64_t overruns = u.bytes_overrun;
    start_trace();

    ASSERT_EQ(rs_open(0, LCR_8N1, 115200), 0);

    // A held byte outranks THR empty at the first IIR read: IIR is read once
    // more and its THR-empty report cleared, and nothing else is touched.
    std::vector<sim::Access> clearing = {In(B + UART_IIR, byte_held ? IIR_RX_DATA : IIR_THR_EMPTY),
                                         In(B + UART_LSR), In(B + UART_RBR), In(B + UART_MSR)};
    if (byte_held)
        clearing.push_back(In(B + UART_IIR, IIR_THR_EMPTY));
    PortSteps steps;
    steps.entry = entry0();
    steps.imr = imr;
    steps.lcr_found = LCR_8N1;
    steps.mcr_found = c.old_ier ? MCR_OUT2 : 0;
    steps.clearing = clearing;
    EXPECT_TRUE(TraceIs(take_trace(), open_trace(steps)));
    EXPECT_EQ(u.iir, IIR_NO_INTERRUPT);
    EXPECT_FALSE(u.irq_out);
    EXPECT_FALSE(m().pic.lines & IRQ4_MASK);
    EXPECT_FALSE(m().pic.irr & IRQ4_MASK);
    EXPECT_EQ(m().interrupts_taken, 0u);
    EXPECT_EQ(u.lsr & (LSR_DR | LSR_OE | LSR_PE | LSR_FE | LSR_BI), 0);
    EXPECT_EQ(u.msr_delta, 0);
    EXPECT_EQ(rs_getc(0), -1);  // the stale byte is not the program's

    // Spaced a character time apart, every byte comes in through an
    // interrupt of its own and none is lost.
    const std::string later = "after the open \x01\x7f\xff";
    send(later);
    wait_ns((later.size() + 2) * u.char_time_ns());
    EXPECT_EQ(m().interrupts_taken, later.size());
    EXPECT_EQ(u.bytes_overrun, overruns);
    std::string got;
    for (int b; (b = rs_getc(0)) >= 0;)
        got += (char)b;
    EXPECT_EQ(got, later);
    EXPECT_EQ(m().default_handler_runs, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Held, HeldAtOpen,
    ::testing::Values(
        HeldCase{"nothing", "", 0, 0, 0},
        HeldCase{"byte_in_rbr", "x", 0, 0, 0},
        HeldCase{"byte_and_overrun", "xy", 0, 0, 0},
        HeldCase{"byte_with_parity_error", "x", LSR_PE, 0, 0},
        HeldCase{"byte_with_framing_error", "x", LSR_FE, 0, 0},
        HeldCase{"break", "x", LSR_BI, 0, 0},
        HeldCase{"modem_status_change", "", 0, MSR_CTS | MSR_DSR, 0},
        HeldCase{"thr_empty_report", "", 0, 0, IER_ETBEI},
        HeldCase{"everything_at_once", "xyz", LSR_PE | LSR_FE, MSR_CTS | MSR_RI,
                 IER_ERBFI | IER_ETBEI | IER_ELSI | IER_EDSSI}),
    ::testing::PrintToStringParamName());

// A 16550A whose FIFOs an earlier program turned on reports C0h in the top
// bits of every IIR value, which the service takes for no report of its
// own: it would leave RBR unread and the IRQ line high for good. The open
// turns the FIFOs off, and the chip works as the 16450 it then is.
class FifosLeftOn : public SimTest, public ::testing::WithParamInterface<uint8_t> {};

TEST_P(FifosLeftOn, OpenTurnsThemOffAndEveryLaterByteInterrupts)
{
    sim::Config config;
    config.uarts[0].kind = sim::UartKind::Ns16550A;
    fresh_machine(config);
    sim::UartSetup found;
    found.lcr = LCR_8N1;
    found.fcr = GetParam();
    com1().set_up(found, m().now_ns);
    ASSERT_TRUE(com1().fifo_on);
    // Bytes that came in before the open wait in the FIFO, long enough for
    // a time-out where they are below the trigger level.
    receive_before_open("xyz", 0);
    sim::advance(sim::Uart::TIMEOUT_CHARS * com1().char_time_ns());
    ASSERT_EQ(com1().rx_fifo.size(), 3u);

    ASSERT_EQ(rs_open(0, LCR_8N1, 115200), 0);

    EXPECT_FALSE(com1().fifo_on);
    EXPECT_EQ(com1().iir, IIR_NO_INTERRUPT);
    EXPECT_FALSE(m().pic.lines & IRQ4_MASK);
    EXPECT_EQ(m().interrupts_taken, 0u);
    EXPECT_EQ(rs_getc(0), -1);  // the stale bytes are not the program's
    const std::string later = "after the open \x01\x7f\xff";
    send(later);
    wait_ns((later.size() + 2) * com1().char_time_ns());
    EXPECT_EQ(m().interrupts_taken, later.size());
    EXPECT_EQ(com1().bytes_overrun, 0u);
    std::string got;
    for (int b; (b = rs_getc(0)) >= 0;)
        got += (char)b;
    EXPECT_EQ(got, later);
}

INSTANTIATE_TEST_SUITE_P(Fcr, FifosLeftOn, ::testing::Values(0x01, 0x07, 0x87, 0xC7),
                         [](const ::testing::TestParamInfo<uint8_t> &i) {
                             static const char *hex = "0123456789ABCDEF";
                             return std::string("fcr_") + hex[i.param >> 4] + hex[i.param & 15];
                         });

// The reads that follow the four clearing reads, for IIR values the model
// would not give by itself at that moment.
struct ReportsCase : NamedCase {
    uint16_t bios_com0;
    std::vector<uint8_t> iir;  // scripted IIR reads, from the first clearing read on
    std::vector<sim::Access> after_msr;  // up to the mask section
    size_t iir_reads;
};

std::vector<sim::Access> rx_reports(int n)
{
    std::vector<sim::Access> t;
    for (int i = 0; i < n; i++) {
        std::vector<sim::Access> one = {In(B + UART_IIR, IIR_RX_DATA), In(B + UART_LSR), In(B + UART_RBR)};
        t.insert(t.end(), one.begin(), one.end());
    }
    return t;
}

class StandingReports : public SimTest, public ::testing::WithParamInterface<ReportsCase> {};

TEST_P(StandingReports, AreServedByTheirClearingReadsAtMostEightTimes)
{
    const ReportsCase &c = GetParam();
    sim::Config config;
    config.bios_com[0] = c.bios_com0;
    fresh_machine(config);
    uint16_t base = c.bios_com0;
    for (uint8_t v : c.iir)
        sim::script_reads(base + UART_IIR, {v});
    start_trace();

    ASSERT_EQ(rs_open(0, LCR_8N1, 115200), 0);

    std::vector<sim::Access> t = take_trace();
    auto first_msr = std::find_if(t.begin(), t.end(), [&](const sim::Access &a) {
        return a.op == sim::Op::In && a.port == base + UART_MSR;
    });
    auto mask = std::find_if(first_msr, t.end(), [](const sim::Access &a) { return a.op == sim::Op::Cli; });
    ASSERT_NE(first_msr, t.end());
    EXPECT_TRUE(TraceIs(std::vector<sim::Access>(first_msr + 1, mask), c.after_msr));
    size_t iir_reads = (size_t)std::count_if(t.begin(), mask, [&](const sim::Access &a) {
        return a.op == sim::Op::In && a.port == base + UART_IIR;
    });
    EXPECT_EQ(iir_reads, c.iir_reads);
}

INSTANTIATE_TEST_SUITE_P(
    Scripted, StandingReports,
    ::testing::Values(
        // The model has nothing pending but THR empty; the scripted values
        // stand for reports that came up during the open.
        ReportsCase{"each_by_its_own_read_until_thr_empty", B, {IIR_RX_DATA, IIR_LINE_STATUS, IIR_RX_DATA},
                    {In(B + UART_IIR, IIR_LINE_STATUS), In(B + UART_LSR), In(B + UART_RBR),
                     In(B + UART_IIR, IIR_RX_DATA), In(B + UART_LSR), In(B + UART_RBR),
                     In(B + UART_IIR, IIR_THR_EMPTY)},
                    4},
        // Modem status ranks below THR empty: when IIR gives it, no THR-empty
        // report stands, and its MSR read leaves nothing.
        ReportsCase{"modem_status_ends_it", B, {IIR_RX_DATA, IIR_MODEM_STATUS},
                    {In(B + UART_IIR, IIR_MODEM_STATUS), In(B + UART_MSR)},
                    2},
        ReportsCase{"received_data_forever", B, std::vector<uint8_t>(20, IIR_RX_DATA), rx_reports(8), 1 + 8}),
    ::testing::PrintToStringParamName());

// A program may have left 0000:0000 in the port's vector. The port is open
// all the same, and closing it must put that value back and mask the IRQ,
// not take the zero for a port that was never opened.
TEST_F(SimTest, VectorThatHeldZeroIsPutBackAtClose)
{
    m().vectors[IRQ4_VECTOR] = 0;
    ASSERT_EQ(rs_open(0, LCR_8N1, 115200), 0);
    EXPECT_EQ(m().vectors[IRQ4_VECTOR], entry0());
    EXPECT_EQ(rs_open(0, LCR_8N1, 115200), -1) << "an open port was opened again";

    rs_close(0);
    EXPECT_EQ(m().vectors[IRQ4_VECTOR], 0u);
    EXPECT_TRUE(m().pic.imr & IRQ4_MASK);
    EXPECT_EQ(com1().ier, 0);
    EXPECT_FALSE(com1().mcr & MCR_OUT2);

    ASSERT_EQ(rs_open(0, LCR_8N1, 115200), 0) << "a closed port could not be opened again";
    rs_close(0);
    EXPECT_EQ(m().vectors[IRQ4_VECTOR], 0u);
}

// The second port on an open port's vector is refused because the first
// is open, whatever its old_vector holds: 0 here, as the vector held
// 0000:0000 before the first open.
TEST_F(SimTest, SecondPortOnAVectorThatHeldZeroIsRefused)
{
    sim::Config config;
    config.bios_com[0] = 0x2F8;
    config.bios_com[1] = 0x3E8;
    config.uarts[0] = {0x3E8, 3};
    fresh_machine(config);
    m().vectors[IRQ3_VECTOR] = 0;
    ASSERT_EQ(rs_open(0, LCR_8N1, 115200), 0);
    EXPECT_EQ(rs_open(1, LCR_8N1, 115200), -1);
    EXPECT_EQ(m().vectors[IRQ3_VECTOR], entry0());
    rs_close(0);
    rs_close(1);
    EXPECT_EQ(m().vectors[IRQ3_VECTOR], 0u);
}

}  // namespace
