// The simulated 8250 and 8259 behave as the chips do where the driver
// depends on it.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>

#include "tests/named_case.h"
#include "tests/sim_fixture.h"

namespace {

constexpr uint16_t B = COM1_BASE;

// Tests of the chip itself start from 115200 baud, 8N1, as the driver sets it.
class UartModelTest : public SimTest {
  protected:
    void SetUp() override
    {
        SimTest::SetUp();
        com1().set_up(setup_8n1(), m().now_ns);
    }
    static sim::UartSetup setup_8n1(uint8_t fcr = FCR_FIFOS_OFF)
    {
        sim::UartSetup s;
        s.lcr = LCR_8N1;
        s.divisor = 1;
        s.fcr = fcr;
        return s;
    }
};

// COM1 a 16550A, at 115200 baud, 8N1.
class FifoModelTest : public UartModelTest {
  protected:
    void SetUp() override
    {
        sim::Config config;
        config.uarts[0].kind = sim::UartKind::Ns16550A;
        fresh_machine(config);
        com1().set_up(setup_8n1(), m().now_ns);
    }
    void send_n(size_t n, uint8_t errors = 0)
    {
        std::string s;
        for (size_t i = 0; i < n; i++)
            s += (char)('a' + i);
        send(s, errors);
    }
};

struct TriggerCase {
    uint8_t fcr;
    size_t level;
};

void PrintTo(const TriggerCase &c, std::ostream *os)
{
    *os << "fcr " << std::hex << (int)c.fcr;
}

class TriggerTest : public FifoModelTest, public ::testing::WithParamInterface<TriggerCase> {};

// Below the level the FIFO reports nothing until four character times have
// passed with no byte moved; at the level it reports data available.
TEST_P(TriggerTest, DataAvailableAtTheLevelTimeOutBelowIt)
{
    const TriggerCase &c = GetParam();
    sim::io_write(B + UART_FCR, c.fcr);
    sim::io_write(B + UART_IER, IER_ERBFI);
    EXPECT_EQ(sim::io_read(B + UART_IIR), IIR_FIFOS_ON | IIR_NO_INTERRUPT);
    if (c.level > 1) {
        send_n(c.level - 1);
        wait_chars(c.level - 1 + 3);  // the last byte in, less than four character times ago
        EXPECT_EQ(sim::io_read(B + UART_LSR) & LSR_DR, LSR_DR);
        EXPECT_EQ(sim::io_read(B + UART_IIR), IIR_FIFOS_ON | IIR_NO_INTERRUPT);
        wait_chars(2);
        EXPECT_EQ(sim::io_read(B + UART_IIR), IIR_FIFOS_ON | IIR_RX_TIMEOUT);
        EXPECT_EQ(sim::io_read(B + UART_RBR), 'a');  // a read ends the time-out
        EXPECT_EQ(sim::io_read(B + UART_IIR), IIR_FIFOS_ON | IIR_NO_INTERRUPT);
        // The bytes left in the FIFO time out again, four character times
        // after the read, with nothing else on the line.
        wait_chars(sim::Uart::TIMEOUT_CHARS - 1);
        EXPECT_EQ(sim::io_read(B + UART_IIR), IIR_FIFOS_ON | IIR_NO_INTERRUPT);
        wait_chars(1);
        EXPECT_EQ(sim::io_read(B + UART_IIR), IIR_FIFOS_ON | IIR_RX_TIMEOUT);
        send_n(2);  // one more than was read: the level
        wait_chars(3);
    } else {
        send_n(1);
        wait_chars(2);
    }
    EXPECT_EQ(sim::io_read(B + UART_IIR), IIR_FIFOS_ON | IIR_RX_DATA);
    EXPECT_EQ(m().pic.lines & IRQ4_MASK, 0) << "OUT2 is off";
    sim::io_write(B + UART_MCR, MCR_OUT2);
    EXPECT_EQ(m().pic.lines & IRQ4_MASK, IRQ4_MASK);
    // Emptied, the FIFO reports nothing, and the line falls.
    while (sim::io_read(B + UART_LSR) & LSR_DR)
        (void)sim::io_read(B + UART_RBR);
    EXPECT_EQ(sim::io_read(B + UART_IIR), IIR_FIFOS_ON | IIR_NO_INTERRUPT);
    EXPECT_EQ(m().pic.lines & IRQ4_MASK, 0);
    EXPECT_EQ(com1().bytes_overrun, 0u);
}

INSTANTIATE_TEST_SUITE_P(Levels, TriggerTest,
                         ::testing::Values(TriggerCase{FCR_ENABLE | FCR_TRIGGER_1, 1}, TriggerCase{0x07, 1},
                                           TriggerCase{FCR_ENABLE | FCR_TRIGGER_4, 4},
                                           TriggerCase{0x87, 8}, TriggerCase{0xC7, 14}));

TEST_F(FifoModelTest, SixteenBytesWaitAndTheSeventeenthIsLostWithOverrun)
{
    sim::io_write(B + UART_FCR, 0xC7);
    send_n(17);
    wait_chars(18);
    EXPECT_EQ(com1().bytes_overrun, 1u);
    EXPECT_EQ(sim::io_read(B + UART_LSR) & (LSR_DR | LSR_OE), LSR_DR | LSR_OE);
    std::string got;
    while (sim::io_read(B + UART_LSR) & LSR_DR)
        got += (char)sim::io_read(B + UART_RBR);
    EXPECT_EQ(got, "abcdefghijklmnop");
}

TEST_F(FifoModelTest, ErrorsTravelWithTheirByteAndBit7StandsWhileOneWaits)
{
    sim::io_write(B + UART_FCR, 0xC7);
    send("x");
    send("y", LSR_PE);
    send("z");
    wait_chars(4);
    EXPECT_EQ(sim::io_read(B + UART_LSR) & (LSR_FIFO_ERROR | LSR_PE | LSR_DR), LSR_FIFO_ERROR | LSR_DR);
    EXPECT_EQ(sim::io_read(B + UART_RBR), 'x');
    EXPECT_EQ(sim::io_read(B + UART_LSR) & (LSR_FIFO_ERROR | LSR_PE), LSR_FIFO_ERROR | LSR_PE);  // 'y' on top
    EXPECT_EQ(sim::io_read(B + UART_RBR), 'y');
    EXPECT_EQ(sim::io_read(B + UART_LSR) & (LSR_FIFO_ERROR | LSR_PE | LSR_DR), LSR_DR);
    EXPECT_EQ(sim::io_read(B + UART_RBR), 'z');
    EXPECT_EQ(sim::io_read(B + UART_LSR) & LSR_DR, 0);
    EXPECT_EQ(sim::io_read(B + UART_RBR), 'z');  // an empty FIFO gives the last byte again
}

// The time-out is a received-data report: IER bit 0 enables it.
TEST_F(FifoModelTest, TimeOutIsReportedOnlyWithReceivedDataInterruptsOn)
{
    sim::io_write(B + UART_FCR, 0xC7);
    send_n(2);
    wait_chars(2 + 2 * sim::Uart::TIMEOUT_CHARS);
    EXPECT_EQ(sim::io_read(B + UART_IIR), IIR_FIFOS_ON | IIR_NO_INTERRUPT);
    sim::io_write(B + UART_IER, IER_ETBEI | IER_ELSI | IER_EDSSI);
    EXPECT_EQ(sim::io_read(B + UART_IIR), IIR_FIFOS_ON | IIR_THR_EMPTY);
    EXPECT_EQ(sim::io_read(B + UART_IIR), IIR_FIFOS_ON | IIR_NO_INTERRUPT);
    sim::io_write(B + UART_IER, IER_ERBFI);
    EXPECT_EQ(sim::io_read(B + UART_IIR), IIR_FIFOS_ON | IIR_RX_TIMEOUT);
}

// FCR bit 1 empties the receive FIFO and leaves the FIFOs on; with them on,
// reading a THR-empty report clears it as on a 16450.
TEST_F(FifoModelTest, ClearingTheReceiveFifoKeepsItOnAndThrEmptyClearsOnRead)
{
    sim::io_write(B + UART_FCR, 0xC7);
    send_n(3);
    wait_chars(4);
    ASSERT_EQ(sim::io_read(B + UART_LSR) & LSR_DR, LSR_DR);
    sim::io_write(B + UART_FCR, FCR_TRIGGER_14 | FCR_CLEAR_RX | FCR_ENABLE);
    EXPECT_EQ(sim::io_read(B + UART_LSR) & LSR_DR, 0);
    EXPECT_TRUE(com1().fifo_on);
    send("z");
    wait_chars(2);
    EXPECT_EQ(sim::io_read(B + UART_RBR), 'z');
    sim::io_write(B + UART_IER, IER_ETBEI);
    EXPECT_EQ(sim::io_read(B + UART_IIR), IIR_FIFOS_ON | IIR_THR_EMPTY);
    EXPECT_EQ(sim::io_read(B + UART_IIR), IIR_FIFOS_ON | IIR_NO_INTERRUPT);
}

// FCR 0 turns the FIFOs off, and whatever they held is gone: the chip is a
// 16450 again, whose one-byte RBR a second byte overruns.
TEST_F(FifoModelTest, FcrZeroMakesItA16450)
{
    sim::io_write(B + UART_FCR, 0xC7);
    sim::io_write(B + UART_IER, IER_ERBFI);
    send_n(3);
    wait_chars(4);
    sim::io_write(B + UART_FCR, FCR_FIFOS_OFF);
    EXPECT_EQ(sim::io_read(B + UART_LSR) & LSR_DR, 0);
    EXPECT_EQ(sim::io_read(B + UART_IIR), IIR_NO_INTERRUPT);
    send("12");
    wait_chars(1);
    wait_ns(CHAR_NS_115200 / 2);
    EXPECT_EQ(sim::io_read(B + UART_IIR), IIR_RX_DATA);
    wait_chars(1);
    EXPECT_EQ(com1().bytes_overrun, 1u);
    EXPECT_EQ(sim::io_read(B + UART_RBR), '2');
    EXPECT_EQ(sim::io_read(B + UART_IIR), IIR_NO_INTERRUPT);
}

TEST_F(UartModelTest, An8250IgnoresFcr)
{
    sim::io_write(B + UART_FCR, 0xC7);
    EXPECT_EQ(sim::io_read(B + UART_IIR), IIR_NO_INTERRUPT);
    send("12");
    wait_chars(3);
    EXPECT_EQ(com1().bytes_overrun, 1u);
}

// With fewer than 8 data bits the top bits of a character never reach the
// line, either way.
TEST_F(UartModelTest, WordLengthCutsTheTopBitsOnTheLine)
{
    for (uint8_t lcr : {0x00, 0x01, 0x02, 0x1A, 0x03}) {
        sim::io_write(B + UART_LCR, lcr);
        uint8_t mask = (uint8_t)(0xFF >> (3 - (lcr & LCR_WLS_MASK)));
        sim::io_write(B + UART_THR, 0xC1);
        send("\xC1");
        wait_chars(3);
        EXPECT_EQ(com1().take_sent(), std::vector<uint8_t>{(uint8_t)(0xC1 & mask)}) << "lcr " << (int)lcr;
        EXPECT_EQ(sim::io_read(B + UART_RBR), 0xC1 & mask) << "lcr " << (int)lcr;
    }
}

// The set-up goes through the registers: the interrupt decision follows.
TEST_F(UartModelTest, SetUpWritesTheRegistersAndDecidesTheInterrupt)
{
    sim::UartSetup s;
    s.lcr = 0x1A;
    s.divisor = 0x0030;
    s.ier = IER_ETBEI;
    s.mcr = MCR_OUT2;
    com1().set_up(s, m().now_ns);
    EXPECT_EQ(com1().lcr, 0x1A);
    EXPECT_EQ(com1().divisor(), 0x0030);
    EXPECT_EQ(com1().iir, IIR_THR_EMPTY);
    EXPECT_EQ(m().pic.lines & IRQ4_MASK, IRQ4_MASK);
}

TEST_F(UartModelTest, IirReportsByPriorityAndReadsClearTheirOwnConditions)
{
    sim::Uart &u = com1();
    sim::io_write(B + UART_IER, IER_ERBFI | IER_ETBEI | IER_ELSI | IER_EDSSI);
    EXPECT_EQ(sim::io_read(B + UART_IIR), IIR_THR_EMPTY);  // enabling ETBEI with THR empty
    EXPECT_EQ(sim::io_read(B + UART_IIR), IIR_NO_INTERRUPT);  // that read cleared it
    u.set_modem_inputs(MSR_DSR | MSR_DCD);                    // CTS drops
    send("a", LSR_PE);
    wait_ns(200000);
    EXPECT_EQ(sim::io_read(B + UART_IIR), IIR_LINE_STATUS);
    EXPECT_EQ(sim::io_read(B + UART_LSR) & (LSR_DR | LSR_PE), LSR_DR | LSR_PE);
    EXPECT_EQ(sim::io_read(B + UART_IIR), IIR_RX_DATA);
    EXPECT_EQ(sim::io_read(B + UART_RBR), 'a');
    EXPECT_EQ(sim::io_read(B + UART_IIR), IIR_MODEM_STATUS);
    EXPECT_EQ(sim::io_read(B + UART_MSR), MSR_DSR | MSR_DCD | MSR_DCTS);
    EXPECT_EQ(sim::io_read(B + UART_MSR), MSR_DSR | MSR_DCD);
    EXPECT_EQ(sim::io_read(B + UART_IIR), IIR_NO_INTERRUPT);
}

TEST_F(UartModelTest, ByteCompletingBeforeRbrIsReadOverwritesItWithOverrun)
{
    send("12");
    wait_ns(3 * CHAR_NS_115200);
    EXPECT_EQ(com1().bytes_overrun, 1u);
    EXPECT_EQ(sim::io_read(B + UART_LSR) & (LSR_DR | LSR_OE), LSR_DR | LSR_OE);
    EXPECT_EQ(sim::io_read(B + UART_RBR), '2');
    EXPECT_EQ(sim::io_read(B + UART_LSR) & (LSR_DR | LSR_OE), 0);
}

TEST_F(UartModelTest, CharacterTimeFollowsDivisorAndFormat)
{
    sim::Uart &u = com1();
    EXPECT_EQ(u.char_time_ns(), 86805u);  // 10 bits at 115200
    sim::UartSetup slow;
    slow.lcr = 0x1F;  // 8E2: 12 bits
    slow.divisor = 0x0180;  // 300 baud
    u.set_up(slow, m().now_ns);
    EXPECT_EQ(u.char_time_ns(), 40000000u);
}

TEST_F(UartModelTest, Out2GatesTheIrqLine)
{
    sim::io_write(B + UART_IER, IER_ERBFI);
    send("z");
    wait_ns(100000);
    EXPECT_EQ(m().pic.lines & 0x10, 0);
    sim::io_write(B + UART_MCR, MCR_OUT2);
    EXPECT_EQ(m().pic.lines & 0x10, 0x10);
}

TEST_F(UartModelTest, TransmitterGoesThroughHoldingAndShiftRegister)
{
    sim::Uart &u = com1();
    sim::io_write(B + UART_THR, 'a');
    EXPECT_EQ(sim::io_read(B + UART_LSR) & (LSR_THRE | LSR_TEMT), LSR_THRE);  // moved to the shift register
    sim::io_write(B + UART_THR, 'b');
    EXPECT_EQ(sim::io_read(B + UART_LSR) & (LSR_THRE | LSR_TEMT), 0);
    wait_ns(CHAR_NS_115200);
    EXPECT_EQ(u.line_out, std::vector<uint8_t>{'a'});
    EXPECT_EQ(sim::io_read(B + UART_LSR) & (LSR_THRE | LSR_TEMT), LSR_THRE);
    wait_ns(CHAR_NS_115200);
    EXPECT_EQ(u.line_out, (std::vector<uint8_t>{'a', 'b'}));
    EXPECT_EQ(sim::io_read(B + UART_LSR) & (LSR_THRE | LSR_TEMT), LSR_THRE | LSR_TEMT);
}

// Each line event comes at its very time, however the machine's time got
// there: not a nanosecond before, and not put off when the time that the
// chip last found quiet up to is reached exactly.
struct EventCase : NamedCase {
    uint8_t fcr;
    // Starts the event; when it is due, in character times from now.
    void (*start)();
    uint64_t due_chars;
    // Whether it has come, as the registers show it.
    bool (*came)();
};

class EventAtItsTime : public FifoModelTest, public ::testing::WithParamInterface<EventCase> {};

TEST_P(EventAtItsTime, NotBeforeAndNotPutOff)
{
    const EventCase &c = GetParam();
    sim::io_write(B + UART_FCR, c.fcr);
    sim::io_write(B + UART_IER, IER_ERBFI);
    uint64_t due = m().now_ns + c.due_chars * com1().char_time_ns();
    c.start();
    sim::advance(due - 1 - m().now_ns);
    EXPECT_FALSE(c.came()) << "a nanosecond early";
    sim::advance(1);
    EXPECT_TRUE(c.came()) << "put off past its time";
}

INSTANTIATE_TEST_SUITE_P(
    Events, EventAtItsTime,
    ::testing::Values(
        EventCase{"a_character_received", FCR_FIFOS_OFF, [] { sim::line_send(0, (const uint8_t *)"a", 1); }, 1,
                  [] { return (sim::io_read(B + UART_LSR) & LSR_DR) != 0; }},
        EventCase{"a_character_sent", FCR_FIFOS_OFF, [] { sim::io_write(B + UART_THR, 'a'); }, 1,
                  [] { return (sim::io_read(B + UART_LSR) & LSR_TEMT) != 0; }},
        EventCase{"the_fifo_time_out", 0xC7, [] { sim::line_send(0, (const uint8_t *)"a", 1); },
                  1 + sim::Uart::TIMEOUT_CHARS,
                  [] { return sim::io_read(B + UART_IIR) == (IIR_FIFOS_ON | IIR_RX_TIMEOUT); }}),
    ::testing::PrintToStringParamName());

TEST_F(UartModelTest, PicDeliversByPriorityAndHoldsLowerOnesUntilEoi)
{
    sim::Pic &pic = m().pic;
    pic.imr = 0;
    pic.set_line(4, true);
    pic.set_line(3, true);
    EXPECT_EQ(pic.deliverable(), 3);
    pic.acknowledge(3);
    EXPECT_EQ(pic.deliverable(), -1);  // IRQ4 waits behind IRQ3 in service
    pic.write(PIC1_CMD, PIC_EOI);
    EXPECT_EQ(pic.deliverable(), 4);
    pic.set_line(4, false);  // withdrawn before it was taken
    EXPECT_EQ(pic.deliverable(), -1);
    pic.imr = 0x10;
    pic.set_line(4, true);
    EXPECT_EQ(pic.deliverable(), -1);
}

TEST_F(UartModelTest, UnhandledIrqRunsTheBiosDefaultWhichMasksIt)
{
    m().pic.imr = 0;
    sim::io_write(B + UART_IER, IER_ERBFI);
    sim::io_write(B + UART_MCR, MCR_OUT2);
    send("x");
    wait_ns(200000);
    EXPECT_EQ(m().default_handler_runs, 1u);
    EXPECT_EQ(m().pic.imr & 0x10, 0x10);
    EXPECT_EQ(m().pic.isr, 0);
}

}  // namespace
