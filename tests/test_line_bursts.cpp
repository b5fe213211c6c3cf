// The monitor on the simulated PC with a host behind its console and its
// COM1, as the Linux program gives them, here a scripted host that counts
// what the machine asks of it. The machine asks the host only when it
// would otherwise wait, runs its time ahead over what the line brought,
// and still gives the UART each byte one character time after the other.
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "monitor/keyguard.h"
#include "platform/console.h"
#include "platform/sim/keyboard.h"
#include "tests/named_case.h"
#include "tests/printable.h"
#include "tests/sim_fixture.h"

int monitor_main(void);

namespace {

const std::string HEADER = "\x1b[>5hnow open rs232c port\r\nsucceed to open rs232c port\r\n";

// The host: each wait of the machine brings the next piece onto the line;
// once all have come, the wait brings Esc.
struct Host final : sim::LineEnd {
    std::vector<std::string> pieces;
    size_t next_piece = 0;
    std::string held;  // brought, not yet received
    std::string shown;
    uint64_t receives = 0, waits = 0, key_reads = 0;
    bool esc_at_key_read = false;  // the first read of the host's keys once all pieces came brings Esc
    int look_ms = -1;              // how soon the line end asks to be carried again (look_again_ms)
    int wait_ms_least = 0, wait_ms_most = 0;  // the bounds the machine's waits were given

    void configure(const sim::LineSettings &) override {}
    uint8_t modem_inputs() override { return MSR_CTS | MSR_DSR | MSR_DCD; }
    void send(const std::vector<uint8_t> &) override {}
    int look_again_ms() override { return look_ms; }
    size_t receive(uint8_t *buf, size_t n) override
    {
        receives++;
        size_t k = held.size() < n ? held.size() : n;
        held.copy((char *)buf, k);
        held.erase(0, k);
        return k;
    }
};

Host host;

struct Report {
    uint64_t receives, waits, key_reads, writes, overruns, dropped, now_ns;
    uint64_t left_with_host;  // brought, never taken by the machine
    int wait_ms_least, wait_ms_most;
};

struct BurstRun {
    int status = -1;
    Report report{};
    std::string shown;
};

BurstRun run_monitor(const std::vector<std::string> &pieces, sim::UartKind kind, bool esc_at_key_read = false,
                     int look_ms = -1)
{
    int fds[2];
    if (pipe(fds) != 0)
        abort();
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        zero_driver_state();
        memset(&keyguard, 0, sizeof keyguard);  // as at program start
        sim::Config config;
        config.uarts[0].kind = kind;
        sim::reset(config);
        host.pieces = pieces;
        host.esc_at_key_read = esc_at_key_read;
        host.look_ms = look_ms;
        sim::machine().line[0] = &host;
        sim::machine().time_limit_ns = 60000000000ull;
        sim::machine().on_time_limit = [] { _exit(124); };
        sim::ConsoleEnd end = {};
        end.write_out = [](const char *data, uint16_t n) {
            host.shown.append(data, n);
            return n;
        };
        end.out_is_console = true;
        end.read_keys = [] {
            host.key_reads++;
            if (host.esc_at_key_read && host.next_piece == host.pieces.size()) {
                host.esc_at_key_read = false;
                sim::keyboard_put(27);
            }
        };
        end.wait = [](int ms) {
            if (host.waits == 0 || ms < host.wait_ms_least)
                host.wait_ms_least = ms;
            if (host.waits == 0 || ms > host.wait_ms_most)
                host.wait_ms_most = ms;
            host.waits++;
            if (host.next_piece < host.pieces.size())
                host.held += host.pieces[host.next_piece++];
            else
                sim::keyboard_put(27);
        };
        sim::console_attach(end);
        sim::install_stdout(sim::StdoutKind::Console);
        static int report_fd = fds[1];
        atexit([] {
            sim::Machine &m = sim::machine();
            Report r = {host.receives, host.waits, host.key_reads, sim::screen_log().writes,
                        m.uart[0].bytes_overrun, rs_ports[0].rx_dropped, m.now_ns, host.held.size(),
                        host.wait_ms_least, host.wait_ms_most};
            ssize_t ignored = write(report_fd, &r, sizeof r);
            ignored = write(report_fd, host.shown.data(), host.shown.size());
            (void)ignored;
        });
        exit(monitor_main());
    }
    close(fds[1]);
    BurstRun r;
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    if (read(fds[0], &r.report, sizeof r.report) != (ssize_t)sizeof r.report)
        r.status = -2;
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
        r.shown.append(buf, (size_t)n);
    close(fds[0]);
    return r;
}

std::string text(size_t n, size_t from = 0)
{
    std::string s;
    for (size_t i = from; i < from + n; i++)
        s += (char)(0x20 + i % 95);
    return s;
}

struct BurstCase : NamedCase {
    sim::UartKind kind;
};

class LineBursts : public ::testing::TestWithParam<BurstCase> {};

// The host brings 115 bytes at a time, about what a line at 115200 baud
// brings in 10 ms, and the machine waits for it between pieces: the
// machine asks the host for bytes about once a piece, and each piece goes
// to the console in one write (a byte a write, and an ask at every key
// test, if the key test did not let the machine's time run over what the
// line brought).
TEST_P(LineBursts, EachPieceTheHostBringsIsOneAskAndOneWrite)
{
    std::vector<std::string> pieces;
    std::string sent;
    for (size_t i = 0; i < 40; i++) {
        pieces.push_back(text(115, sent.size()));
        sent += pieces.back();
    }
    BurstRun r = run_monitor(pieces, GetParam().kind);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(printable(r.shown), printable(HEADER + sent));
    EXPECT_EQ(r.report.waits, pieces.size() + 1);  // the last brings Esc
    EXPECT_LE(r.report.receives, pieces.size() + 8);
    EXPECT_LE(r.report.writes, pieces.size() + 2);  // and the messages
    EXPECT_LE(r.report.key_reads, 4u);              // the waits bring the keys
    EXPECT_EQ(r.report.overruns, 0u);
}

// The host holds far more than the UART takes at once: the machine runs
// through it without waiting, asking for more only as the UART's queue
// runs low, and passes show it in large writes. The bytes still reach the
// UART one character time after another, without a gap and never faster:
// the run takes the line's time for them.
TEST_P(LineBursts, WhatTheHostHoldsReachesTheUartAtTheLineRate)
{
    std::string sent = text(20000);
    BurstRun r = run_monitor({sent}, GetParam().kind);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(printable(r.shown), printable(HEADER + sent));
    EXPECT_EQ(r.report.waits, 2u);  // the one that brought the bytes, the one that brought Esc
    EXPECT_LE(r.report.receives, sent.size() / 100);
    EXPECT_LE(r.report.writes, sent.size() / 100);
    EXPECT_EQ(r.report.overruns, 0u);
    EXPECT_EQ(r.report.dropped, 0u);
    uint64_t line_time = sent.size() * CHAR_NS_115200;
    EXPECT_GE(r.report.now_ns, line_time);
    EXPECT_LE(r.report.now_ns, line_time + line_time / 50);
}

// Esc typed once the host holds far more than the UART takes at once:
// the line keeps the machine from waiting for the host, and the host's
// keys are still read within a few tens of ms of machine time. The run
// ends long before the line has brought it all, and shows what came first.
TEST_P(LineBursts, EscTypedWhileTheLineKeepsTheMachineBusyEndsTheRunSoon)
{
    std::string sent = text(20000);
    BurstRun r = run_monitor({sent}, GetParam().kind, true);
    EXPECT_EQ(r.status, 0);
    EXPECT_GE(r.report.key_reads, 1u);
    uint64_t line_time = sent.size() * CHAR_NS_115200;
    EXPECT_LT(r.report.now_ns, line_time / 10) << "Esc was read only once the line fell quiet";
    std::string capture = HEADER + sent;
    EXPECT_GT(r.shown.size(), HEADER.size());
    EXPECT_LT(r.shown.size(), capture.size());
    EXPECT_EQ(printable(r.shown), printable(capture.substr(0, r.shown.size())));
    // Every byte the machine took from the host is shown: none was on its
    // way to the UART as the port closed, none was taken after.
    EXPECT_EQ(r.shown.size() - HEADER.size(), sent.size() - r.report.left_with_host);
}

// A program that tests the keyboard with interrupts off cannot take what
// the UART has still to receive: a key test that finds a key takes no more
// from the host, and every byte the machine took from the host by then is
// counted as never received, wherever it waits: still on the line, in an
// 8250's receiver buffer, in a 16550's FIFO.
struct OnTheirWayCase : NamedCase {
    sim::UartKind kind;
    uint8_t fcr;            // written before the host is heard
    uint64_t chars_before;  // character times the UART receives before the key test
};

class OnTheirWay : public ::testing::TestWithParam<OnTheirWayCase> {};

TEST_P(OnTheirWay, BytesOnTheirWayAtAKeyTestWithInterruptsOffAreCountedAsNeverReceived)
{
    const OnTheirWayCase &p = GetParam();
    sim::Config config;
    config.uarts[0].kind = p.kind;
    sim::reset(config);
    host = Host();
    host.held = text(300);
    sim::machine().line[0] = &host;
    sim::machine().iflag = false;
    sim::Uart &u = sim::machine().uart[0];
    u.write(UART_FCR, p.fcr, 0);
    u.write(UART_MCR, MCR_DTR | MCR_RTS | MCR_OUT2, 0);
    sim::carry_lines();
    ASSERT_GT(u.rx_queued(), 0u);
    for (uint64_t i = 0; i < p.chars_before; i++)
        sim::advance(u.char_time_ns());
    size_t taken = 300 - host.held.size();
    sim::ConsoleEnd end = {};
    sim::console_attach(end);
    sim::keyboard_put('a');
    EXPECT_TRUE(kbhit());
    for (int i = 0; i < 10; i++)
        sim::advance(sim::LINE_PUMP_NS);  // no carry takes more from the host
    EXPECT_EQ(host.held.size(), 300 - taken);
    EXPECT_EQ(sim::bytes_never_received(0), taken);
    sim::console_scripted({});
    sim::reset();
    host = Host();
}

INSTANTIATE_TEST_SUITE_P(
    Holds, OnTheirWay,
    ::testing::Values(OnTheirWayCase{"all_on_the_line", sim::UartKind::Ins8250, FCR_FIFOS_OFF, 0},
                      OnTheirWayCase{"one_in_the_receiver_buffer", sim::UartKind::Ins8250, FCR_FIFOS_OFF, 1},
                      OnTheirWayCase{"some_in_the_fifo", sim::UartKind::Ns16550A, FCR_ENABLE | FCR_TRIGGER_14, 5}),
    ::testing::PrintToStringParamName());

// An idle machine waits for the host for as long as it takes: its own time
// stands still meanwhile, so only a line end that must be looked at again
// by a time (an ended line, modem lines) bounds the wait, by that time.
TEST_P(LineBursts, TheMachineWaitsWithoutABoundUnlessTheLineEndAsksForOne)
{
    for (int look_ms : {-1, 250}) {
        BurstRun r = run_monitor({"a", "b"}, GetParam().kind, false, look_ms);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(printable(r.shown), printable(HEADER + "ab"));
        EXPECT_EQ(r.report.waits, 3u);
        EXPECT_EQ(r.report.wait_ms_least, look_ms);
        EXPECT_EQ(r.report.wait_ms_most, look_ms);
    }
}

INSTANTIATE_TEST_SUITE_P(Uarts, LineBursts,
                         ::testing::Values(BurstCase{"ins8250", sim::UartKind::Ins8250},
                                           BurstCase{"ns16550a", sim::UartKind::Ns16550A}),
                         ::testing::PrintToStringParamName());

// A key test that finds the program idle lets the machine's time run to
// the next thing that happens, interrupts taken at their time, and
// returns as soon as there is something for the program: here a program
// of the test's own, which programs COM1 itself and whose handler takes
// every byte the UART holds.
uint64_t handler_ran_ns;

void take_every_byte()
{
    sim::Machine &m = sim::machine();
    if (!handler_ran_ns)
        handler_ran_ns = m.now_ns;
    while (sim::io_read(COM1_BASE + UART_LSR) & LSR_DR)
        (void)sim::io_read(COM1_BASE + UART_RBR);
    sim::io_write(PIC1_CMD, PIC_EOI);
}

struct IdleCase : NamedCase {
    sim::UartKind kind;
    uint8_t fcr;
    // Starts what is to happen; when the key test should return, from now.
    uint64_t (*start)(sim::Uart &u);
    bool key;  // a key is what happens
};

class IdleKeyTest : public SimTest, public ::testing::WithParamInterface<IdleCase> {};

TEST_P(IdleKeyTest, ReturnsAtTheNextThingThatHappens)
{
    const IdleCase &c = GetParam();
    sim::Config config;
    config.uarts[0].kind = c.kind;
    fresh_machine(config);
    handler_ran_ns = 0;
    m().vectors[IRQ4_VECTOR] = sim::register_entry(take_every_byte);
    m().pic.imr &= (uint8_t)~IRQ4_MASK;
    sim::UartSetup setup;
    setup.lcr = LCR_8N1;
    setup.divisor = 1;
    setup.ier = IER_ERBFI;
    setup.mcr = MCR_DTR | MCR_RTS | MCR_OUT2;
    setup.fcr = c.fcr;
    com1().set_up(setup, m().now_ns);
    uint64_t due = m().now_ns + c.start(com1());
    EXPECT_EQ(kbhit() != 0, c.key);
    EXPECT_GE(m().now_ns, due);
    EXPECT_LT(m().now_ns - due, CHAR_NS_115200 / 4) << "late by " << m().now_ns - due << " ns";
}

// A key typed while the line brings a stream of characters, half a
// character time after the CHARS-th of them: the key test that lets the
// machine's time run over the stream stops at the key, not at the next
// character nor at the end of its run.
template <uint64_t CHARS>
uint64_t key_amid_a_stream(sim::Uart &u)
{
    std::string stream(1000, 'x');
    sim::line_send(0, (const uint8_t *)stream.data(), stream.size());
    uint64_t key_at = CHARS * u.char_time_ns() + u.char_time_ns() / 2;
    sim::console_scripted({{sim::machine().now_ns + key_at, 'k'}});
    return key_at;
}

INSTANTIATE_TEST_SUITE_P(
    Events, IdleKeyTest,
    ::testing::Values(
        // Three bytes, below the FIFO's level: the time-out four character
        // times after the last brings them; the key test returns once the
        // handler has taken them.
        IdleCase{"the_fifo_time_out", sim::UartKind::Ns16550A, FCR_ENABLE | FCR_TRIGGER_14,
                 [](sim::Uart &u) {
                     sim::line_send(0, (const uint8_t *)"abc", 3);
                     return (3 + sim::Uart::TIMEOUT_CHARS) * u.char_time_ns();
                 },
                 false},
        IdleCase{"the_end_of_a_sent_character", sim::UartKind::Ins8250, FCR_FIFOS_OFF,
                 [](sim::Uart &u) {
                     sim::io_write(COM1_BASE + UART_THR, 'a');
                     return u.char_time_ns();
                 },
                 false},
        IdleCase{"a_key_early_in_a_stream", sim::UartKind::Ins8250, FCR_FIFOS_OFF, key_amid_a_stream<10>, true},
        IdleCase{"a_key_late_in_a_burst", sim::UartKind::Ns16550A, FCR_FIFOS_OFF, key_amid_a_stream<200>, true}),
    ::testing::PrintToStringParamName());

}  // namespace
