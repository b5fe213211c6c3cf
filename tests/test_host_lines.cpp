// The simulated PC's host lines as a program on it meets them: a line runs
// from the machine's own clock whether or not the program tests the
// keyboard, and a named device takes the format the driver programs.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "host/console.h"
#include "host/line.h"
#include "serial/rs232.h"
#include "tests/named_case.h"
#include "tests/sim_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

class HostLineTest : public SimTest {
  protected:
    host::HostLine *line = nullptr;
    int far = -1;    // the other end: the pty's slave, or a device's master
    int slave = -1;  // a device's own end, held to read its settings

    void TearDown() override
    {
        rs_close(0);
        m().line[0] = nullptr;
        if (line) {
            close(line->fd);
            if (line->keep_fd >= 0)
                close(line->keep_fd);
            delete line;
        }
        close(far);
        if (slave >= 0)
            close(slave);
    }
    void attach_pty()
    {
        line = host::open_pty_line();
        ASSERT_NE(line, nullptr);
        m().line[0] = line;
        far = open(line->path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(far, 0);
    }
    void attach_device()
    {
        char name[128];
        ASSERT_EQ(openpty(&far, &slave, name, nullptr, nullptr), 0);
        line = host::open_device_line(name);
        ASSERT_NE(line, nullptr);
        m().line[0] = line;
    }
};

// A program that opens COM1, queues a line to send and then only polls the
// receive count, never testing the keyboard.
TEST_F(HostLineTest, RunsWithoutAKeyTestBothWays)
{
    attach_pty();
    ASSERT_EQ(rs_open(0, 0x03, 115200), 0);
    const std::string out = "hello\r\n";
    for (char ch : out)
        ASSERT_EQ(rs_putc(0, (uint8_t)ch), 0);
    ASSERT_EQ(write(far, "ping", 4), 4);

    auto until = Clock::now() + std::chrono::seconds(2);
    std::string got;
    while (Clock::now() < until && (rs_rx_pending(0) < 4 || got.size() < out.size())) {
        char buf[64];
        ssize_t n = read(far, buf, sizeof buf);
        if (n > 0)
            got.append(buf, (size_t)n);
    }
    EXPECT_EQ(rs_rx_pending(0), 4u);
    EXPECT_EQ(got, out);
    std::string in;
    for (int16_t c; (c = rs_getc(0)) >= 0;)
        in += (char)c;
    EXPECT_EQ(in, "ping");
}

// What the driver programs becomes the device's termios, from the machine's
// clock alone. The device here is a pty, whose kernel driver keeps 8 data
// bits and no parity whatever is asked: speed and stop bits are what it
// holds as given.
struct FormatCase : NamedCase {
    uint8_t lcr;
    uint32_t baud;
    speed_t speed;
    bool two_stop_bits;
};

class DeviceFormat : public HostLineTest, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(DeviceFormat, BecomesTheDevicesTermios)
{
    const FormatCase &p = GetParam();
    attach_device();
    // The opposite of what is wanted, so that each setting has to change.
    struct termios t;
    ASSERT_EQ(tcgetattr(slave, &t), 0);
    if (p.two_stop_bits)
        t.c_cflag &= ~(tcflag_t)CSTOPB;
    else
        t.c_cflag |= CSTOPB;
    cfsetspeed(&t, p.speed == B50 ? B9600 : B50);
    ASSERT_EQ(tcsetattr(slave, TCSANOW, &t), 0);

    ASSERT_EQ(rs_open(0, p.lcr, p.baud), 0);
    wait_ns(2 * sim::LINE_PUMP_NS);
    ASSERT_EQ(tcgetattr(slave, &t), 0);
    EXPECT_EQ(cfgetospeed(&t), p.speed);
    EXPECT_EQ((t.c_cflag & CSTOPB) != 0, p.two_stop_bits);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, DeviceFormat,
    ::testing::Values(FormatCase{"8N1_115200", LCR_WLS_MASK, 115200, B115200, false},
                      FormatCase{"8N2_9600", LCR_WLS_MASK | LCR_STB, 9600, B9600, true},
                      FormatCase{"7E2_2400", 0x02 | LCR_PEN | LCR_EPS | LCR_STB, 2400, B2400, true},
                      FormatCase{"5O1_50", LCR_PEN, 50, B50, false}),
    ::testing::PrintToStringParamName());

// A device is asked for its modem lines at every carry, but a pty cannot
// report them (TIOCMGET fails with ENOTTY): asked once, it is taken to be
// a three-wire line from then on, its far end ready.
TEST_F(HostLineTest, APtyIsAskedForItsModemLinesOnce)
{
    attach_device();
    ASSERT_EQ(rs_open(0, 0x03, 115200), 0);
    wait_ns(20 * sim::LINE_PUMP_NS);
    EXPECT_EQ(line->modem_status_asks, 1u);
    EXPECT_EQ(com1().msr_lines, MSR_CTS | MSR_DSR | MSR_DCD);
}

// The machine carries a host line's bytes both ways at each carry, and the
// console's wait with nothing on the lines returns when a host descriptor
// has something.
TEST_F(HostLineTest, CarriesAHostLineBothWaysAndTheWaitEndsAtTheHost)
{
    attach_pty();
    sim::UartSetup setup;
    setup.lcr = LCR_8N1;
    setup.divisor = 1;
    com1().set_up(setup, m().now_ns);
    sim::io_write(COM1_BASE + UART_MCR, MCR_DTR);  // the host is heard while DTR is up
    ASSERT_EQ(write(far, "in", 2), 2);
    sim::carry_lines();
    EXPECT_EQ(com1().rx_queued(), 2u);
    wait_ns(2 * CHAR_NS_115200);
    EXPECT_EQ(sim::io_read(COM1_BASE + UART_RBR), 'n');  // 'i' was overrun: nobody read RBR in time

    sim::io_write(COM1_BASE + UART_THR, 'o');
    wait_ns(CHAR_NS_115200);
    sim::carry_lines();
    char out[4] = {};
    EXPECT_EQ(read(far, out, sizeof out), 1);
    EXPECT_EQ(out[0], 'o');

    int key[2];
    ASSERT_EQ(pipe(key), 0);
    ASSERT_EQ(write(key[1], "k", 1), 1);
    host::HostLine *lines[2] = {line, nullptr};
    host::console_start(key[0], lines);
    auto before = Clock::now();
    host::wait_for_host(10000);  // the key is there: no waiting
    EXPECT_LT(Clock::now() - before, std::chrono::seconds(5));
    sim::console_scripted({});
    close(key[0]);
    close(key[1]);
}

// How long an idle machine may wait for the host, by the line behind
// COM1, before its first carry and after it: without a bound on a line
// whose descriptor tells all; until a pty named as a device has answered
// that it has no modem lines, the time to look at them again; once a line
// has ended, no longer than its next look, a second away.
struct WaitBoundCase : NamedCase {
    const char *device;  // nullptr: a fresh pty; "named pty"; or a path
    int before_least, before_most;
    int after_least, after_most;
};

class WaitBound : public HostLineTest, public ::testing::WithParamInterface<WaitBoundCase> {};

TEST_P(WaitBound, ByTheLine)
{
    const WaitBoundCase &c = GetParam();
    if (!c.device) {
        attach_pty();
    } else if (strcmp(c.device, "named pty") == 0) {
        attach_device();
    } else {
        line = host::open_device_line(c.device);
        ASSERT_NE(line, nullptr);
        m().line[0] = line;
    }
    sim::io_write(COM1_BASE + UART_MCR, MCR_DTR);  // the host is heard while DTR is up
    int before = sim::host_wait_ms();
    EXPECT_GE(before, c.before_least);
    EXPECT_LE(before, c.before_most);
    sim::carry_lines();
    int after = sim::host_wait_ms();
    EXPECT_GE(after, c.after_least);
    EXPECT_LE(after, c.after_most);
}

INSTANTIATE_TEST_SUITE_P(Lines, WaitBound,
                         ::testing::Values(WaitBoundCase{"a_fresh_pty", nullptr, -1, -1, -1, -1},
                                           WaitBoundCase{"a_named_pty", "named pty", host::MODEM_LOOK_MS,
                                                         host::MODEM_LOOK_MS, -1, -1},
                                           WaitBoundCase{"dev_null", "/dev/null", -1, -1, 1, 1000}),
                         ::testing::PrintToStringParamName());

// What the UART sent waits on the host when the far end's queue is full;
// the machine's wait ends as soon as the far end makes room, and the next
// carry hands the byte on.
TEST_F(HostLineTest, TheWaitEndsWhenTheFarEndMakesRoomForWhatWaitsToGo)
{
    attach_pty();
    sim::UartSetup setup;
    setup.lcr = LCR_8N1;
    setup.divisor = 1;
    setup.mcr = MCR_DTR;
    com1().set_up(setup, m().now_ns);
    // The far end reads nothing: its queue fills, until a byte the UART
    // sends finds no room and waits (the kernel may make room again after
    // a write it refused, as it hands what it holds on).
    char fill[4096];
    memset(fill, 'f', sizeof fill);
    char waiting = 0;  // the byte that waits: each try sends another
    for (int tries = 0; !(line->poll_events() & POLLOUT); tries++) {
        ASSERT_LT(tries, 26) << "the far end's queue never filled";
        while (write(line->fd, fill, sizeof fill) > 0) {
        }
        waiting = (char)('A' + tries);
        sim::io_write(COM1_BASE + UART_THR, (uint8_t)waiting);
        wait_ns(CHAR_NS_115200);
        sim::carry_lines();
    }
    while (read(far, fill, sizeof fill) > 0) {
    }
    host::HostLine *lines[2] = {line, nullptr};
    host::console_start(-1, lines);
    auto before = Clock::now();
    host::wait_for_host(3000);
    EXPECT_LT(Clock::now() - before, std::chrono::seconds(2)) << "the wait did not end at the room made";
    sim::carry_lines();
    // What the far end now reads ends with the byte that waited.
    char last = 0;
    struct pollfd pf = {far, POLLIN, 0};
    for (ssize_t n; last != waiting && poll(&pf, 1, 5000) > 0 && (n = read(far, fill, sizeof fill)) > 0;)
        last = fill[n - 1];
    EXPECT_EQ(last, waiting);
    sim::console_scripted({});
}

}  // namespace
