// The simulated PC's host lines as a program on it meets them: a line runs
// from the machine's own clock whether or not the program tests the
// keyboard, and a named device takes the format the driver programs. Then
// the host monitor on them: a named device has its settings back at the
// end, a line at its end (a file, /dev/null, a pulled pty) is read on as
// it grows and never spun on, and what the monitor says of its line
// reaches the terminal as lines.
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "host/console.h"
#include "host/line.h"
#include "serial/rs232.h"
#include "tests/host_child.h"
#include "tests/host_setup.h"
#include "tests/named_case.h"
#include "tests/printable.h"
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

// What the Linux program says on standard error while `said` lives goes
// to a file of the test's.
struct ErrorsCaught {
    TempFile file{"said"};
    int saved = dup(2);
    ErrorsCaught()
    {
        int to = open(file.path, O_WRONLY);
        dup2(to, 2);
        close(to);
    }
    ~ErrorsCaught()
    {
        dup2(saved, 2);
        close(saved);
    }
    std::string text() const { return file_content(file.path); }
};

// A device that is back under its path may be another one (another
// adapter in the same socket): what the first said of its modem lines is
// not taken for the second's, which is asked again. A pty stands for the
// device here, opened again as a serial device is: it is named by a link,
// which the test points at a new pty once the first has hung up. Its
// going and its coming back are said, each on a line of its own.
TEST_F(HostLineTest, ADeviceBackUnderItsPathIsAskedForItsModemLinesAgain)
{
    ErrorsCaught said;
    TempDir dir;
    std::string link = dir.path + "/device", next = dir.path + "/next";
    char name[128];
    ASSERT_EQ(openpty(&far, &slave, name, nullptr, nullptr), 0);
    ASSERT_EQ(symlink(name, link.c_str()), 0);
    line = host::open_device_line(link.c_str());
    ASSERT_NE(line, nullptr);
    line->name = "COM1";
    line->reopens = true;  // as a serial device's
    m().line[0] = line;
    ASSERT_EQ(rs_open(0, 0x03, 115200), 0);
    wait_ns(20 * sim::LINE_PUMP_NS);
    ASSERT_EQ(line->modem_status_asks, 1u);

    close(far);  // pulled
    close(slave);
    auto until = Clock::now() + std::chrono::seconds(5);
    while (line->fd >= 0 && Clock::now() < until)
        wait_ns(sim::LINE_PUMP_NS);
    ASSERT_LT(line->fd, 0) << "the hang-up was not seen";
    ASSERT_EQ(openpty(&far, &slave, name, nullptr, nullptr), 0);
    ASSERT_EQ(symlink(name, next.c_str()), 0);
    ASSERT_EQ(rename(next.c_str(), link.c_str()), 0);  // plugged in
    // An ended line is looked at again once a second of the host's time.
    for (; (line->fd < 0 || line->ended) && Clock::now() < until; usleep(1000))
        wait_ns(sim::LINE_PUMP_NS);
    ASSERT_TRUE(line->fd >= 0 && !line->ended) << "the device was not opened again";
    wait_ns(20 * sim::LINE_PUMP_NS);
    EXPECT_EQ(line->modem_status_asks, 2u);
    EXPECT_EQ(said.text(), "COM1: " + link + " hung up; waiting for it to come back\nCOM1: " + link + " is back\n");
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
// has ended, no longer than its next look, a second away, but without a
// bound once it is a pty that hung up, which is never looked at again.
struct WaitBoundCase : NamedCase {
    const char *device;  // nullptr: a fresh pty; "named pty"; "pulled pty": one whose master closed; or a path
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
    } else if (strcmp(c.device, "pulled pty") == 0) {
        attach_device();
        close(far);  // the far end goes away: the line hangs up at its carry
        far = -1;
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
                                           WaitBoundCase{"a_pulled_named_pty", "pulled pty", host::MODEM_LOOK_MS,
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

// Whether the process has `path` open, by its descriptors in /proc (a
// pty whose master has closed is named there as deleted).
bool has_open(pid_t pid, const std::string &path)
{
    std::string dir = "/proc/" + std::to_string(pid) + "/fd/";
    for (int fd = 0; fd < 1024; fd++) {
        char target[256];
        ssize_t n = readlink((dir + std::to_string(fd)).c_str(), target, sizeof target - 1);
        std::string t = n > 0 ? std::string(target, (size_t)n) : "";
        if (t == path || t == path + " (deleted)")
            return true;
    }
    return false;
}

TEST(HostBinary, NamedDeviceGetsTheProgrammedFormatAndCarriesBytes)
{
    Device com1;
    struct termios t;
    tcgetattr(com1.master, &t);
    t.c_cflag |= CSTOPB;  // the monitor's one stop bit must be given, not found
    tcsetattr(com1.master, TCSANOW, &t);
    Child c = start(com1.path.c_str());
    ASSERT_TRUE(wait_for(c, "succeed to open rs232c port\r\n"));
    ASSERT_EQ(write(com1.master, "dev", 3), 3);
    EXPECT_TRUE(wait_for(c, "dev"));
    tcgetattr(com1.master, &t);
    EXPECT_EQ(cfgetospeed(&t), (speed_t)B115200);
    EXPECT_EQ(t.c_cflag & CSIZE, (tcflag_t)CS8);
    EXPECT_FALSE(t.c_cflag & PARENB);
    EXPECT_FALSE(t.c_cflag & CSTOPB);
    type(c, "\x1b");
    EXPECT_EQ(wait_exit(c), 0);
}

// A named device is left with the settings it was found with (a line
// program that comes after expects its own): speed, format and modes, on
// every way out, a refusal at COM2 after COM1 was set up among them.
struct DeviceEndCase : NamedCase {
    int sig;         // 0: Esc
    bool com2_fails; // COM2 names a device that is not there: the run ends at its start
};

class NamedDeviceAtTheEnd : public ::testing::TestWithParam<DeviceEndCase> {};

TEST_P(NamedDeviceAtTheEnd, HasItsSettingsBackAsTheyWereFound)
{
    const DeviceEndCase &p = GetParam();
    Device com1;
    struct termios found;
    tcgetattr(com1.master, &found);
    found.c_iflag = ICRNL | IXON | BRKINT;  // as `stty sane 9600` leaves it, near enough
    found.c_oflag = OPOST | ONLCR;
    found.c_lflag = ICANON | ECHO | ECHOE | ECHOK | ISIG | IEXTEN;
    found.c_cflag = (found.c_cflag & ~(tcflag_t)(CSIZE | PARENB | CSTOPB)) | CS7 | PARENB | CREAD;
    cfsetspeed(&found, B9600);
    ASSERT_EQ(tcsetattr(com1.master, TCSANOW, &found), 0);
    tcgetattr(com1.master, &found);  // as the device holds it
    Env env = {{"SIMPC_COM2", p.com2_fails ? "/nonexistent" : nullptr}};
    Child c = start(com1.path.c_str(), nullptr, env);
    if (p.com2_fails) {
        EXPECT_EQ(wait_exit(c), 2);
    } else {
        ASSERT_TRUE(com1.wait_opened()) << c.errors;
        if (p.sig)
            kill(c.pid, p.sig);
        else
            type(c, "\x1b");
        EXPECT_EQ(wait_exit(c), p.sig ? killed_by(p.sig) : 0);
    }
    struct termios after;
    ASSERT_EQ(tcgetattr(com1.master, &after), 0);
    EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&found));
    EXPECT_EQ(after.c_cflag, found.c_cflag);
    EXPECT_EQ(after.c_iflag, found.c_iflag);
    EXPECT_EQ(after.c_oflag, found.c_oflag);
    EXPECT_EQ(after.c_lflag, found.c_lflag);
    EXPECT_EQ(memcmp(after.c_cc, found.c_cc, sizeof after.c_cc), 0);
    EXPECT_TRUE(mode_restored(c));
}

INSTANTIATE_TEST_SUITE_P(Ends, NamedDeviceAtTheEnd,
                         ::testing::Values(DeviceEndCase{"esc", 0, false}, DeviceEndCase{"sigterm", SIGTERM, false},
                                           DeviceEndCase{"sighup", SIGHUP, false},
                                           DeviceEndCase{"refused_at_com2", 0, true}),
                         ::testing::PrintToStringParamName());

// The time limit of the poll in which the process sleeps (its third
// argument, as /proc/PID/syscall shows it), or INT_MIN while it sleeps in
// none.
int poll_limit_ms(pid_t pid)
{
    unsigned long watched = 0;
    int limit = 0;
    return asleep_in_poll(pid, &watched, &limit) ? limit : INT_MIN;
}

// Idle, the monitor sleeps in the machine's wait for the host: with no
// time limit on its fresh pty, whose descriptor tells all; on a line that
// has ended, until its next look, a second after the last.
struct IdleWaitCase : NamedCase {
    const char *com1;  // nullptr: a fresh pty
    int least_ms, most_ms;
};

class IdleWait : public ::testing::TestWithParam<IdleWaitCase> {};

TEST_P(IdleWait, TheMonitorSleepsAsLongAsItsLineAllows)
{
    const IdleWaitCase &p = GetParam();
    Child c = start(p.com1);
    ASSERT_TRUE(wait_for(c, "succeed to open rs232c port\r\n")) << c.errors;
    int limit = INT_MIN;
    for (auto until = Clock::now() + std::chrono::seconds(5);
         (limit = poll_limit_ms(c.pid)) == INT_MIN && Clock::now() < until;)
        usleep(1000);
    EXPECT_GE(limit, p.least_ms);
    EXPECT_LE(limit, p.most_ms);
    type(c, "\x1b");
    EXPECT_EQ(wait_exit(c), 0);
}

INSTANTIATE_TEST_SUITE_P(Lines, IdleWait,
                         ::testing::Values(IdleWaitCase{"a_fresh_pty", nullptr, -1, -1},
                                           IdleWaitCase{"dev_null", "/dev/null", 500, 1000}),
                         ::testing::PrintToStringParamName());

// A file that grows after its end is read on at the line's rate, not a
// look's worth at a time (an ended line is looked at once a second).
TEST(LineAtItsEnd, AFileThatGrowsIsReadOnWhole)
{
    TempFile line_file("line", "first\n");
    ASSERT_TRUE(line_file.made);
    const char *file = line_file.path;
    Child c = start(file);
    ASSERT_TRUE(wait_for(c, "first\r\n")) << c.errors;
    std::string more;
    for (int i = 0; i < 8192; i++)
        more += (char)('a' + i % 26);
    int f = open(file, O_WRONLY | O_APPEND);
    ASSERT_EQ(write(f, more.data(), more.size()), (ssize_t)more.size());
    close(f);
    EXPECT_TRUE(wait_for(c, more, false, 10000)) << c.seen.size() << " bytes shown";
    type(c, "\x1b");
    EXPECT_EQ(wait_exit(c), 0);
}

TEST(LineAtItsEnd, DevNullAndAReadFileDoNotSpin)
{
    TempFile line_file("line", "from a file\n");
    ASSERT_TRUE(line_file.made);
    const char *file = line_file.path;
    for (const char *line : {"/dev/null", (const char *)file}) {
        SCOPED_TRACE(line);
        Child c = start(line);
        ASSERT_TRUE(wait_for(c, "succeed to open rs232c port\r\n")) << c.errors;
        if (line == file) {
            EXPECT_TRUE(wait_for(c, "from a file\r\n"));
        }
        EXPECT_LT(cpu_share(c, 1000), SPINNING);
        if (line == file) {
            // A file that grows is read on: its end is looked at again.
            int f = open(file, O_WRONLY | O_APPEND);
            ASSERT_EQ(write(f, "and more", 8), 8);
            close(f);
            EXPECT_TRUE(wait_for(c, "and more"));
        }
        type(c, "\x1b");
        EXPECT_EQ(wait_exit(c), 0);
        EXPECT_TRUE(mode_restored(c));
    }
}

// Opens pty pairs until one gets `path` (the number that was freed), or
// gives up after a few (another process took it). The others are closed.
bool reopen_pty_at(const std::string &path, int *master, int *slave)
{
    std::vector<std::pair<int, int>> others;
    bool found = false;
    for (int i = 0; i < 16 && !found; i++) {
        char name[128];
        if (openpty(master, slave, name, nullptr, nullptr) != 0)
            break;
        found = path == name;
        if (!found)
            others.push_back({*master, *slave});
    }
    for (auto [m, sl] : others) {
        close(m);
        close(sl);
    }
    return found;
}

// The far end of a named pty goes away, as a USB adapter is pulled: said
// once, no spinning. A pty does not come back: the next pty that gets its
// number is someone else's, and is left alone.
TEST(LineAtItsEnd, APulledPtyIsSaidOnceDoesNotSpinAndItsNumberIsLeftAlone)
{
    Device com1;
    Child c = start(com1.path.c_str());
    ASSERT_TRUE(wait_for(c, "succeed to open rs232c port\r\n")) << c.errors;
    ASSERT_EQ(write(com1.master, "before", 6), 6);
    ASSERT_TRUE(wait_for(c, "before"));

    close(com1.master);
    com1.master = -1;
    std::string hung_up = "COM1: " + com1.path + " hung up";
    EXPECT_TRUE(wait_for(c, hung_up + "\n", true)) << c.errors;
    // Closed once hung up, so that the pty's number is free for the next
    // pty made.
    bool closed = false;
    for (auto until = Clock::now() + std::chrono::seconds(5); !closed && Clock::now() < until;) {
        closed = !has_open(c.pid, com1.path);
        if (!closed)
            pump(c, 10);  // the terminal kept read while the test looks
    }
    EXPECT_TRUE(closed) << com1.path << " is still open";

    int master = -1, slave = -1;
    bool reused = reopen_pty_at(com1.path, &master, &slave);
    struct termios before;
    if (reused) {
        tcgetattr(slave, &before);
        ASSERT_EQ(write(master, "not for COM1\n", 13), 13);
    }
    EXPECT_LT(cpu_share(c, 1500), SPINNING);
    EXPECT_TRUE(running(c));
    EXPECT_EQ(c.seen.find("not for COM1"), std::string::npos);
    if (reused) {
        struct termios after;
        tcgetattr(slave, &after);
        EXPECT_EQ(after.c_lflag, before.c_lflag) << "the new pty was taken";
        int waiting = 0;
        ioctl(slave, FIONREAD, &waiting);
        EXPECT_EQ(waiting, 13);
        close(master);
        close(slave);
    }
    size_t first = c.errors.find(hung_up);
    EXPECT_EQ(c.errors.find(hung_up, first + 1), std::string::npos) << "said more than once: " << c.errors;
    type(c, "\x1b");
    EXPECT_EQ(wait_exit(c), 0);
    EXPECT_TRUE(mode_restored(c));
}

// What the monitor says of its line while it runs, on the terminal that
// shows the capture in raw mode (a bare LF would only move down): the
// message starts on a line of its own, after the capture's last bytes
// whether or not they ended a line, and ends in CR LF.
TEST(LineMessages, OnTheRawTerminalStartALineOfTheirOwnAndEndInCrLf)
{
    struct {
        const char *name;
        const char *sent;   // the line's last bytes
        const char *shown;  // what the terminal shows of them, then the message (%s: the device)
    } cases[] = {{"after_a_line_not_ended", "partial", "partial\r\nCOM1: %s hung up\r\n"},
                 {"after_a_line_ended", "whole\n", "whole\r\nCOM1: %s hung up\r\n"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Device dev;
        Start how;
        how.com1 = dev.path.c_str();
        how.err = Err::Terminal;
        Child m = start(how);
        ASSERT_TRUE(wait_for(m, "succeed to open rs232c port\r\n")) << printable(m.seen);
        ASSERT_TRUE(dev.deliver(c.sent));
        std::string shown = c.shown;
        ASSERT_TRUE(wait_for(m, shown.substr(0, shown.find("\r\nCOM1")))) << printable(m.seen);
        close(dev.master);  // the line hangs up
        dev.master = -1;
        shown.replace(shown.find("%s"), 2, dev.path);
        EXPECT_TRUE(wait_for(m, shown)) << printable(m.seen);
        type(m, "\x1b");
        EXPECT_EQ(wait_exit(m), 0);
    }
}

}  // namespace
