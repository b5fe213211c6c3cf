// The simulated 8250 and 8259 behave as the chips do where the driver
// depends on it.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>

#include "platform/sim/hostline.h"
#include "tests/sim_fixture.h"

namespace {

constexpr uint16_t B = COM1_BASE;

// Tests of the chip itself start from 115200 baud, 8N1, as the driver sets it.
class UartModelTest : public SimTest {
  protected:
    void SetUp() override
    {
        SimTest::SetUp();
        com1().dll = 1;
        com1().dlm = 0;
        com1().lcr = LCR_8N1;
    }
};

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
    u.dll = 1, u.dlm = 0, u.lcr = 0x03;
    EXPECT_EQ(u.char_time_ns(), 86805u);  // 10 bits at 115200
    u.dll = 0x80, u.dlm = 0x01, u.lcr = 0x1F;  // 300 baud, 8E2: 12 bits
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

// The machine carries a host line's bytes both ways at each host poll, and
// a poll with nothing on the lines waits for a host descriptor.
TEST_F(UartModelTest, HostPollCarriesAHostLineBothWaysAndWaitsOnTheHost)
{
    sim::HostLine *line = sim::open_pty_line();
    ASSERT_NE(line, nullptr);
    m().line[0] = line;
    int far = open(line->path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(far, 0);

    sim::io_write(B + UART_MCR, MCR_DTR);  // the host is heard while DTR is up
    ASSERT_EQ(write(far, "in", 2), 2);
    sim::host_poll(0, -1);
    EXPECT_EQ(com1().rx_queued(), 2u);
    wait_ns(2 * CHAR_NS_115200);
    EXPECT_EQ(sim::io_read(B + UART_RBR), 'n');  // 'i' was overrun: nobody read RBR in time

    sim::io_write(B + UART_THR, 'o');
    wait_ns(CHAR_NS_115200);
    sim::host_poll(0, -1);
    char out[4] = {};
    EXPECT_EQ(read(far, out, sizeof out), 1);
    EXPECT_EQ(out[0], 'o');

    int key[2];
    ASSERT_EQ(pipe(key), 0);
    ASSERT_EQ(write(key[1], "k", 1), 1);
    auto before = std::chrono::steady_clock::now();
    sim::host_poll(10000, key[0]);  // the key is there: no waiting
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));

    close(key[0]);
    close(key[1]);
    close(far);
    close(line->fd);
    close(line->keep_fd);
    delete line;
    m().line[0] = nullptr;
}

}  // namespace
