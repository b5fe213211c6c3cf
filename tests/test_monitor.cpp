// The monitor program on the simulated PC, with a scripted line and
// scripted keys. Each run is a process of its own, since the monitor ends
// through exit.
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <type_traits>

#include "host/signals.h"
#include "monitor/keyguard.h"
#include "platform/console.h"
#include "tests/named_case.h"
#include "tests/printable.h"
#include "tests/sim_fixture.h"

int monitor_main(void);

namespace {

constexpr uint64_t MS = 1000000;
const std::string HEADER = "\x1b[>5hnow open rs232c port\r\nsucceed to open rs232c port\r\n";

struct Arrival {
    uint64_t at_ns;
    std::string bytes;
    uint8_t errors = 0;  // LSR error bits that come with each of the bytes
};

// What the driver of port 0 has counted since program start.
struct DriverCounts {
    uint16_t dropped = 0, overrun = 0, framing = 0, parity = 0;
    uint8_t overrun_wrapped = 0, framing_wrapped = 0, parity_wrapped = 0;
};

struct Script {
    sim::Config config;
    std::vector<Arrival> line;
    std::vector<sim::Key> keys;
    uint64_t output_call_ns = sim::DOS_CALL_NS;
    sim::StdoutKind stdout_kind = sim::StdoutKind::Console;
    uint64_t file_size_limit = 0;  // > 0: writes to standard output stop here (RLIMIT_FSIZE)
    std::vector<uint8_t> lsr_reads;  // what COM1's LSR reads give first, in place of the chip's value
    DriverCounts before;             // what the driver had counted before the run
    bool errors_into_output = false;  // standard error the same file as standard output: MONITOR > F 2>&1
    uint64_t error_write_ns = 0;      // machine time of each write to standard error
    // > 0: a SIGTERM comes at this time, and the host's own signal handling
    // ends the run at the first key test from then on (the program's end,
    // then the process killed by it: SIGNAL_END_STATUS); the keys are not
    // typed.
    uint64_t signal_end_ns = 0;
    uint64_t commit_ns = sim::DOS_CALL_NS;  // what a commit of standard output's file takes
    bool commits_fail = false;
    uint64_t time_limit_ns = 10000 * MS;
    int (*program)(void) = monitor_main;  // what runs on the machine
};

// The state of the machine when the process ended.
struct Report {
    uint32_t vector_0c, vector_0b;
    uint8_t imr;
    bool iflag;
    bool sigint_ignored;
    bool sigint_ignored_at_first_clear;
    int clears;
    uint64_t output_before_first_clear;
    uint32_t old_vector;
    uint16_t rx_count;
    uint64_t default_handler_runs;
    size_t writes;
    size_t largest_write;
    size_t last_write;
    size_t single_byte_writes_at_end;
    uint64_t output_bytes;
    size_t line_waiting;
    uint64_t overruns;
    uint16_t rx_dropped;
    uint64_t commits;
    uint64_t last_commit_ns;
    uint64_t committed_bytes;
};

struct MonitorRun {
    int status = -1;
    std::string output;
    std::string errors;  // standard error
    Report report{};
    int writes_past_limit = 0;  // writes begun at the size limit, each failed with EFBIG
};

uint64_t error_write_ns;

}  // namespace

// Standard error as the DOS write to the console that it is on a PC:
// machine time passes while it is written, interrupts being taken. Only
// where a test asks; the simulated PC's own error_write takes none. (host_tests
// is linked with --wrap=error_write.)
extern "C" void __real_error_write(const char *data, uint16_t n);
extern "C" void __wrap_error_write(const char *data, uint16_t n)
{
    if (error_write_ns)
        sim::spend(error_write_ns);
    __real_error_write(data, n);
}

namespace {

int report_fd = -1;
int past_limit_fd = -1;

void on_write_past_limit(int)
{
    ssize_t ignored = write(past_limit_fd, "!", 1);
    (void)ignored;
}

void write_report()
{
    Report r{};
    sim::Machine &m = sim::machine();
    r.vector_0c = m.vectors[0x0C];
    r.vector_0b = m.vectors[0x0B];
    r.imr = m.pic.imr;
    r.iflag = m.iflag;
    r.sigint_ignored = sim::break_ignored();
    r.sigint_ignored_at_first_clear = sim::screen_log().sigint_ignored_at_first_clear;
    r.clears = sim::screen_log().clears;
    r.output_before_first_clear = sim::screen_log().output_before_first_clear;
    r.old_vector = rs_ports[0].old_vector;
    r.rx_count = rs_ports[0].rx_count;
    r.default_handler_runs = m.default_handler_runs;
    const sim::ScreenLog &log = sim::screen_log();
    r.writes = log.writes;
    r.largest_write = log.largest_write;
    r.last_write = log.last_write;
    r.single_byte_writes_at_end = log.single_byte_writes_at_end;
    r.output_bytes = sim::screen_log().output_bytes;
    r.line_waiting = m.uart[0].rx_queued();
    r.overruns = m.uart[0].bytes_overrun;
    r.rx_dropped = rs_ports[0].rx_dropped;
    r.commits = log.commits;
    r.last_commit_ns = log.last_commit_ns;
    r.committed_bytes = log.committed_bytes;
    ssize_t ignored = write(report_fd, &r, sizeof r);
    (void)ignored;
}

constexpr int SIGNAL_END_STATUS = 128 + SIGTERM;
uint64_t signal_end_at_ns;

// The host's safe point (its key test), with a SIGTERM raised once the
// script's time has come: the host's own handler records it, and its own
// way out ends the run, the report written as the machine is powered off.
void safe_point_with_a_signal()
{
    static bool raised;
    if (!raised && sim::machine().now_ns >= signal_end_at_ns) {
        raised = true;
        raise(SIGTERM);
    }
    host::signals_at_safe_point();
}

MonitorRun run_monitor(const Script &s)
{
    int out = memfd_create("monitor-stdout", 0);
    // Standard error a pipe, not a file: the file size limit of a full
    // disk applies to standard output alone, as on a PC, whose handle 2 is
    // the console.
    int err_fds[2];
    int pipe_fds[2], limit_fds[2];
    if (out < 0 || pipe(err_fds) != 0 || pipe(pipe_fds) != 0 || pipe(limit_fds) != 0)
        abort();
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(pipe_fds[0]);
        close(limit_fds[0]);
        report_fd = pipe_fds[1];
        past_limit_fd = limit_fds[1];
        zero_driver_state();
        PortRecord &p = rs_ports[0];
        p.rx_dropped = s.before.dropped;
        p.overrun_errors = s.before.overrun, p.overrun_wrapped = s.before.overrun_wrapped;
        p.framing_errors = s.before.framing, p.framing_wrapped = s.before.framing_wrapped;
        p.parity_errors = s.before.parity, p.parity_wrapped = s.before.parity_wrapped;
        error_write_ns = s.error_write_ns;
        memset(&keyguard, 0, sizeof keyguard);  // as at program start
        sim::reset(s.config);
        for (const Arrival &a : s.line)
            sim::line_send(0, (const uint8_t *)a.bytes.data(), a.bytes.size(), a.errors, a.at_ns);
        for (uint8_t v : s.lsr_reads)
            sim::machine().scripted_reads[COM1_BASE + UART_LSR].push_back(v);
        sim::console_scripted(s.keys);
        if (s.signal_end_ns) {
            signal_end_at_ns = s.signal_end_ns;
            host::signals_catch(write_report);
            sim::ConsoleEnd end = {};
            end.at_safe_point = safe_point_with_a_signal;
            sim::console_attach(end);
        }
        sim::set_output_call_cost(s.output_call_ns);
        sim::set_commit(s.commit_ns, s.commits_fail);
        sim::machine().time_limit_ns = s.time_limit_ns;
        sim::machine().on_time_limit = [] { _exit(124); };
        dup2(out, 1);
        close(err_fds[0]);
        dup2(s.errors_into_output ? out : err_fds[1], 2);
        sim::install_stdout(s.stdout_kind);
        if (s.file_size_limit) {
            // A write that reaches the limit comes back short; one that starts
            // at it fails with EFBIG and raises SIGXFSZ, here counted.
            struct sigaction counted = {};
            counted.sa_handler = on_write_past_limit;
            sigaction(SIGXFSZ, &counted, nullptr);
            struct rlimit limit = {s.file_size_limit, s.file_size_limit};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        atexit(write_report);
        exit(s.program());
    }
    close(pipe_fds[1]);
    close(limit_fds[1]);
    close(err_fds[1]);
    fcntl(err_fds[0], F_SETPIPE_SZ, 1 << 20);  // room for a sanitizer's report while the test waits
    MonitorRun r;
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    if (read(pipe_fds[0], &r.report, sizeof r.report) != (ssize_t)sizeof r.report)
        r.status = -2;
    close(pipe_fds[0]);
    char buf[4096];
    for (ssize_t n; (n = read(limit_fds[0], buf, sizeof buf)) > 0;)
        r.writes_past_limit += (int)n;
    close(limit_fds[0]);
    lseek(out, 0, SEEK_SET);
    for (ssize_t n; (n = read(out, buf, sizeof buf)) > 0;)
        r.output.append(buf, (size_t)n);
    close(out);
    for (ssize_t n; (n = read(err_fds[0], buf, sizeof buf)) > 0;)
        r.errors.append(buf, (size_t)n);
    close(err_fds[0]);
    return r;
}


Script simple(const std::string &bytes, uint64_t esc_at = 50 * MS)
{
    Script s;
    s.line = {{1 * MS, bytes}};
    s.keys = {{esc_at, 27}};
    return s;
}

TEST(Monitor, ShowsReceivedBytesThenEscClosesThePortWithStatus0)
{
    MonitorRun r = run_monitor(simple("hello\nworld\r!"));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(printable(r.output), printable(HEADER + "hello\r\nworld\r!"));
    EXPECT_EQ(r.report.vector_0c, sim::bios_vector(0x0C));
    EXPECT_EQ(r.report.old_vector, 0u);
    EXPECT_TRUE(r.report.imr & 0x10);
    EXPECT_TRUE(r.report.iflag);
    EXPECT_TRUE(r.report.sigint_ignored);
    EXPECT_TRUE(r.report.sigint_ignored_at_first_clear);  // Ctrl-C cannot end it once the screen is gone
    EXPECT_EQ(r.report.clears, 1);
    EXPECT_EQ(r.report.output_before_first_clear, 0u);  // cleared before anything was written
}

TEST(Monitor, WithoutAFirstSerialPortSaysSoAndEndsWithStatus1)
{
    Script s = simple("ignored");
    s.config.bios_com[0] = 0;
    MonitorRun r = run_monitor(s);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(printable(r.output), printable("\x1b[>5hnow open rs232c port\r\nCan't open rs232c port\r\n"));
    EXPECT_EQ(r.report.vector_0c, sim::bios_vector(0x0C));
    EXPECT_EQ(r.report.clears, 1);
}

// On the console what a drain pass shows goes out in one DOS write when
// the pass ends, or when 512 bytes wait. A slow screen (100 ms a write) lets
// the line fill the ring while the program writes.
TEST(Monitor, OnTheConsoleEachDrainPassIsOneWrite)
{
    std::string sent;
    for (int i = 0; i < 1000; i++)
        sent += (char)(i % 50 == 49 ? '\n' : 'a' + i % 26);
    Script s;
    s.line = {{20 * MS, sent}};
    s.keys = {{1000 * MS, 27}};
    s.output_call_ns = 100 * MS;
    MonitorRun r = run_monitor(s);
    EXPECT_EQ(r.status, 0);
    std::string shown;
    for (char c : sent)
        shown += c == '\n' ? std::string("\r\n") : std::string(1, c);
    EXPECT_EQ(printable(r.output), printable(HEADER + shown));
    EXPECT_EQ(r.report.largest_write, 512u);
    EXPECT_LE(r.report.writes, 6u);  // the messages, then a few passes
    EXPECT_EQ(r.report.overruns, 0u);
}

// The screen log is the same few counts however long the run: the real
// program keeps it too, through hours of a capture, so no record in it may
// grow with the writes.
static_assert(std::is_trivially_copyable<sim::ScreenLog>::value, "the screen log holds nothing that grows");

// Bytes far apart: each pass shows what came before the next comes, a
// byte alone in a write of its own; the writes of one byte are counted
// from the last longer one.
struct ApartCase : NamedCase {
    std::vector<Arrival> line;
    uint64_t esc_at;
    const char *shown;
    size_t single_byte_writes_at_end;
};

class NothingWaits : public ::testing::TestWithParam<ApartCase> {};

TEST_P(NothingWaits, OnTheConsoleNothingWaitsPastItsPass)
{
    Script s;
    s.line = GetParam().line;
    s.keys = {{GetParam().esc_at, 27}};
    MonitorRun r = run_monitor(s);
    EXPECT_EQ(printable(r.output), printable(HEADER + GetParam().shown));
    EXPECT_EQ(r.report.single_byte_writes_at_end, GetParam().single_byte_writes_at_end);
}

INSTANTIATE_TEST_SUITE_P(
    Passes, NothingWaits,
    ::testing::Values(
        ApartCase{"three_bytes_apart", {{10 * MS, "a"}, {20 * MS, "b"}, {30 * MS, "c"}}, 40 * MS, "abc", 3},
        ApartCase{"a_longer_write_between", {{10 * MS, "a"}, {20 * MS, "bc"}, {30 * MS, "d"}, {40 * MS, "e"}},
                  50 * MS, "abcde", 2}),
    ::testing::PrintToStringParamName());

// What a program writes before it first clears the screen is counted (the
// monitor writes nothing before).
int write_then_clear()
{
    printf("ab\n");
    fflush(stdout);
    clrscr();
    printf("c\n");
    return 0;
}

TEST(Monitor, TheBytesBeforeTheFirstClearAreCounted)
{
    Script s;
    s.program = write_then_clear;
    MonitorRun r = run_monitor(s);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(printable(r.output), printable("ab\r\nc\r\n"));
    EXPECT_EQ(r.report.clears, 1);
    EXPECT_EQ(r.report.output_before_first_clear, 3u);
}

TEST(Monitor, RedirectedToAFileOutputGoesInBlocksOf512AndTheRestAtExit)
{
    Script s = simple(std::string(1500, 'x') + "\n", 300 * MS);
    s.stdout_kind = sim::StdoutKind::File;
    MonitorRun r = run_monitor(s);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, HEADER + std::string(1500, 'x') + "\r\n");
    size_t total = HEADER.size() + 1502;  // LF already CR LF
    EXPECT_EQ(r.report.largest_write, 512u);
    EXPECT_EQ(r.report.writes, total / 512 + 1);  // the rest goes out at Esc, before the run says what it lost
    EXPECT_EQ(r.report.clears, 1);  // the screen is cleared all the same
}

// A log's file is committed while the run goes on, so that a power cut
// leaves it what it had then: once no block has gone to it for a second
// (18 ticks of the BIOS clock), and while blocks keep coming, a minute
// after the first one not yet committed. A commit that takes longer than
// the ring lasts at the line rate (a floppy's, 500 ms) costs no byte when
// the line has fallen quiet; under a line that never pauses only one
// shorter than the ring's 89 ms costs none, and what a longer one costs is
// said. Never on the console.
struct CommitCase : NamedCase {
    sim::StdoutKind kind;
    uint64_t line_ms;     // a line at the full rate for this long, from 1 ms
    uint64_t commit_ms;
    uint64_t esc_ms;
    uint64_t commits;
    uint64_t first_block_ms;  // when the minute's count starts, or the line falls quiet
    uint64_t commit_after_ms;  // the commit this long after it, within a tick
    bool lossless;
};

class Commit : public ::testing::TestWithParam<CommitCase> {};

TEST_P(Commit, ComesWhenTheFileFallsQuietOrAMinuteAfterItsFirstBlock)
{
    const CommitCase &c = GetParam();
    constexpr uint64_t BYTE_NS = 86806;  // a character at 115200 baud
    constexpr uint64_t TICK_NS = 54925439;
    std::string sent;
    for (uint64_t i = 0; i < c.line_ms * MS / BYTE_NS; i++)
        sent += (char)('!' + i % 90);
    Script s;
    s.line = {{1 * MS, sent}};
    s.keys = {{c.esc_ms * MS, 27}};
    s.stdout_kind = c.kind;
    s.commit_ns = c.commit_ms * MS;
    s.time_limit_ns = (c.esc_ms + 1000) * MS;
    MonitorRun r = run_monitor(s);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.report.commits, c.commits);
    if (c.commits) {
        EXPECT_GE(r.report.last_commit_ns, (c.first_block_ms + c.commit_after_ms) * MS - TICK_NS);
        EXPECT_LE(r.report.last_commit_ns, (c.first_block_ms + c.commit_after_ms) * MS + TICK_NS);
        // What a power cut after it leaves: whole blocks, the run's first
        // bytes up to at most a block before the commit.
        uint64_t by_then = HEADER.size() + (r.report.last_commit_ns - 1 * MS) / BYTE_NS;
        EXPECT_EQ(r.report.committed_bytes % 512, 0u);
        EXPECT_LE(r.report.committed_bytes, by_then);
        EXPECT_GT(r.report.committed_bytes + 512 + 1024, std::min<uint64_t>(by_then, HEADER.size() + sent.size()));
    }
    if (c.lossless) {
        EXPECT_EQ(r.output.size(), HEADER.size() + sent.size());
        EXPECT_TRUE(r.output == HEADER + sent);
        EXPECT_EQ(r.errors, "");
    } else {
        EXPECT_LT(r.output.size(), HEADER.size() + sent.size());
        EXPECT_NE(r.errors.find(" bytes lost with the ring full"), std::string::npos) << r.errors;
    }
}

constexpr uint64_t QUIET_MS = 18 * 54925439ull / MS;      // 988 ms
constexpr uint64_t MINUTE_MS = 1092 * 54925439ull / MS;   // 59978 ms
constexpr uint64_t LAST_BLOCK_MS = 1 + (16384 - 56) * 86806ull / MS;  // when the burst's last block is written

INSTANTIATE_TEST_SUITE_P(
    Schedule, Commit,
    ::testing::Values(
        CommitCase{"a_burst_then_quiet_on_a_floppy", sim::StdoutKind::File, 1430, 500, 3500, 1, LAST_BLOCK_MS,
                   QUIET_MS, true},
        CommitCase{"never_on_the_console", sim::StdoutKind::Console, 1430, 500, 3500, 0, 0, 0, true},
        CommitCase{"a_line_that_never_pauses_on_a_hard_disk", sim::StdoutKind::File, 62000, 50, 62500, 1, 1 + 45,
                   MINUTE_MS, true},
        CommitCase{"a_line_that_never_pauses_on_a_floppy", sim::StdoutKind::File, 62000, 500, 62500, 1, 1 + 45,
                   MINUTE_MS, false}),
    ::testing::PrintToStringParamName());

// A commit that fails, as on a disk taken out, is a failed write: said at
// the end with what the file took since its last commit counted as not
// written, and nothing more is written.
TEST(Monitor, AFailedCommitIsSaidAsAFailedWrite)
{
    Script s = simple(std::string(2000, 'x'), 2500 * MS);
    s.stdout_kind = sim::StdoutKind::File;
    s.commits_fail = true;
    MonitorRun r = run_monitor(s);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.report.commits, 1u);
    EXPECT_EQ(r.report.writes, 4u);  // the whole blocks; not the rest at exit
    EXPECT_EQ(r.errors, "\r\nMONITOR: " + std::to_string(HEADER.size() + 2000) +
                            " bytes not written: a write to the disk failed\r\n");
}

// Standard output on a full disk: the write that fills it comes back short,
// and the write of its rest fails, which says why (or, filling it exactly,
// the next block's write fails); after that nothing is written again, and
// the monitor goes on receiving until Esc.
struct FullDiskCase : NamedCase {
    uint64_t limit;
    int failed_writes;  // writes made at the limit: the one that found the disk full
    size_t writes;      // DOS writes made in all: none after the one that found the disk full
};

class FullDisk : public ::testing::TestWithParam<FullDiskCase> {};

TEST_P(FullDisk, OutputStopsAtTheFirstShortOrFailedWriteAndReceivingGoesOn)
{
    Script s = simple(std::string(3000, 'x'), 400 * MS);
    s.stdout_kind = sim::StdoutKind::File;
    s.file_size_limit = GetParam().limit;
    MonitorRun r = run_monitor(s);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, (HEADER + std::string(3000, 'x')).substr(0, GetParam().limit));
    EXPECT_EQ(r.writes_past_limit, GetParam().failed_writes);  // exit's flush included
    EXPECT_EQ(r.report.writes, GetParam().writes);  // 5 blocks of the 3056 bytes had the disk room
    EXPECT_EQ(r.report.rx_count, 0u);
    EXPECT_EQ(r.report.line_waiting, 0u);
    EXPECT_EQ(r.report.overruns, 0u);
    // Said at the end, on standard error: the bytes that the file lacks.
    EXPECT_EQ(r.errors, "\r\nMONITOR: " + std::to_string(HEADER.size() + 3000 - GetParam().limit) +
                            " bytes not written: the disk is full\r\n");
}

INSTANTIATE_TEST_SUITE_P(
    Limits, FullDisk,
    ::testing::Values(FullDiskCase{"short_write_in_the_second_block", 1000, 1, 2},
                      FullDiskCase{"first_block_fills_it_exactly", 512, 1, 2},
                      FullDiskCase{"no_room_at_all", 1, 1, 1}),
    ::testing::PrintToStringParamName());

// What the line lost, said at Esc. Standard output, to the console and to
// a file, is what the same bytes without a loss give. The counts before
// the run stand for what earlier runs of the program counted.
struct LossCase : NamedCase {
    uint8_t errors;                  // LSR error bits that come with the middle byte
    std::vector<uint8_t> lsr_reads;  // what COM1's LSR reads give first
    std::string said;
    DriverCounts before = {};
};

class LineLoss : public ::testing::TestWithParam<LossCase> {};

// No line of the report is wider than 79 columns: on a screen of 80 a
// line that reaches the last column wraps, or leaves an empty row.
::testing::AssertionResult EveryLineFits(const std::string &said)
{
    size_t start = 0;
    for (size_t end; (end = said.find("\r\n", start)) != std::string::npos; start = end + 2) {
        if (end - start > 79)
            return ::testing::AssertionFailure() << end - start << " columns: " << said.substr(start, end - start);
    }
    if (start != said.size())
        return ::testing::AssertionFailure() << "a line without its CR LF: " << said.substr(start);
    return ::testing::AssertionSuccess();
}

TEST_P(LineLoss, IsSaidOnStandardErrorAndStandardOutputIsAsWithout)
{
    for (sim::StdoutKind kind : {sim::StdoutKind::Console, sim::StdoutKind::File}) {
        Script s;
        s.line = {{1 * MS, "a"}, {2 * MS, "b", GetParam().errors}, {3 * MS, "c\n"}};
        s.keys = {{50 * MS, 27}};
        s.lsr_reads = GetParam().lsr_reads;
        s.before = GetParam().before;
        s.stdout_kind = kind;
        MonitorRun r = run_monitor(s);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(printable(r.output), printable(HEADER + "abc\r\n"));
        EXPECT_EQ(printable(r.errors), printable(GetParam().said));
        EXPECT_TRUE(EveryLineFits(r.errors));
    }
}

// THRE and TEMT: the LSR that the open's clearing read finds on an idle
// UART. The service's read of the first byte then reports an overrun.
constexpr uint8_t LSR_IDLE = LSR_THRE | LSR_TEMT;
const std::vector<uint8_t> AN_OVERRUN = {LSR_IDLE, LSR_IDLE | LSR_DR | LSR_OE};

// An overrun report stands for one or more bytes: a loss with overruns in
// it is "at least". A count at 65535, or one that wrapped past it, is
// 65535+, never a small number or nothing.
INSTANTIATE_TEST_SUITE_P(
    Errors, LineLoss,
    ::testing::Values(
        LossCase{"none", 0, {}, ""},
        LossCase{"overrun", 0, AN_OVERRUN,
                 "\r\nMONITOR: at least 1 bytes lost: 0 with the ring full, 1 overruns\r\n"},
        LossCase{"framing", LSR_FE, {}, "\r\nMONITOR: 1 framing, 0 parity errors\r\n"},
        LossCase{"parity", LSR_PE, {}, "\r\nMONITOR: 0 framing, 1 parity errors\r\n"},
        LossCase{"parity_and_framing", LSR_PE | LSR_FE, {}, "\r\nMONITOR: 1 framing, 1 parity errors\r\n"},
        LossCase{"overrun_and_framing", LSR_FE, AN_OVERRUN,
                 "\r\nMONITOR: at least 1 bytes lost: 0 with the ring full, 1 overruns\r\n"
                 "MONITOR: 1 framing, 0 parity errors\r\n"},
        // Two 16-bit counts at their top, and their sum past 65535.
        LossCase{"counts_at_their_top", 0, AN_OVERRUN,
                 "\r\nMONITOR: at least 131070 bytes lost: 65535+ with the ring full, 65535+ overruns\r\n",
                 {65535, 65534}},
        // The ring-full count stops at 65535: 65535 or more.
        LossCase{"ring_full_count_at_its_top", 0, {},
                 "\r\nMONITOR: at least 65535 bytes lost: 65535+ with the ring full, 0 overruns\r\n", {65535}},
        // The 65536th overrun wraps its counter to 0.
        LossCase{"overrun_count_wraps_to_0", 0, AN_OVERRUN,
                 "\r\nMONITOR: at least 65536 bytes lost: 0 with the ring full, 65535+ overruns\r\n",
                 {0, 65535}},
        LossCase{"framing_and_parity_counts_wrap_to_0", LSR_PE | LSR_FE, {},
                 "\r\nMONITOR: 65535+ framing, 65535+ parity errors\r\n", {0, 0, 65535, 65535}},
        // A count that wrapped in an earlier run and has gone on since.
        LossCase{"framing_count_wrapped_before", 0, {}, "\r\nMONITOR: 65535+ framing, 0 parity errors\r\n",
                 {0, 0, 3, 0, 0, 1}},
        // Every count at its widest.
        LossCase{"widest_numbers", LSR_PE | LSR_FE, AN_OVERRUN,
                 "\r\nMONITOR: at least 196606 bytes lost: 65535+ with the ring full, 65535+ overruns\r\n"
                 "MONITOR: 65535+ framing, 65535+ parity errors\r\n",
                 {65535, 65534, 65534, 65534, 1, 1, 1}}),
    ::testing::PrintToStringParamName());

// Both lines: one line break comes before the first, none between them.
TEST(Monitor, ALossAndAFullDiskAreSaidInTwoLinesAfterOneLineBreak)
{
    Script s;
    s.line = {{1 * MS, "a"}, {2 * MS, "b", LSR_FE}, {3 * MS, "c"}};
    s.keys = {{50 * MS, 27}};
    s.stdout_kind = sim::StdoutKind::File;
    s.file_size_limit = 1;
    MonitorRun r = run_monitor(s);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(printable(r.errors),
              printable("\r\nMONITOR: 1 framing, 0 parity errors\r\n"
                        "MONITOR: " +
                        std::to_string(HEADER.size() + 3 - 1) + " bytes not written: the disk is full\r\n"));
}

// MONITOR > F 2>&1: standard error is the file of standard output, and the
// report comes after every byte the run captured, the last partial block
// of standard output included.
TEST(Monitor, WithStandardErrorInTheOutputFileTheReportComesLast)
{
    Script s;
    s.line = {{1 * MS, std::string(700, 'x')}, {100 * MS, "x", LSR_FE}, {101 * MS, std::string(799, 'x') + "\ny"}};
    s.keys = {{400 * MS, 27}};
    s.stdout_kind = sim::StdoutKind::File;
    s.errors_into_output = true;
    MonitorRun r = run_monitor(s);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(printable(r.output), printable(HEADER + std::string(1500, 'x') + "\r\ny" +
                                             "\r\nMONITOR: 1 framing, 0 parity errors\r\n"));
}

// A screen slower than the line (100 ms a write, in which 1150 bytes
// arrive) fills the ring: what finds it full is dropped, counted and said.
// The count is checked against what the run shows: every byte sent was
// either shown (what the ring held at Esc among them) or dropped.
TEST(Monitor, BytesDroppedAtAFullRingAreSaidWithTheirCount)
{
    std::string sent;
    for (int i = 0; i < 3000; i++)
        sent += (char)('a' + i % 26);
    Script s;
    s.line = {{20 * MS, sent}};
    s.keys = {{1500 * MS, 27}};
    s.output_call_ns = 100 * MS;
    MonitorRun r = run_monitor(s);
    EXPECT_EQ(r.status, 0);
    ASSERT_EQ(r.output.substr(0, HEADER.size()), HEADER);
    size_t shown = r.output.size() - HEADER.size();
    ASSERT_LE(shown + r.report.rx_count, sent.size());
    std::string dropped = std::to_string(sent.size() - shown - r.report.rx_count);
    EXPECT_LT(shown + r.report.rx_count, sent.size());  // the ring was full
    EXPECT_EQ(r.report.overruns, 0u);
    EXPECT_EQ(printable(r.errors), printable("\r\nMONITOR: " + dropped + " bytes lost with the ring full\r\n"));
}

// The counts are read once the port is closed: a byte that the driver
// drops while standard output and standard error are written at the end
// (a slow screen, 100 ms a write of standard output and 30 ms one of
// standard error, and the line still busy) is in what the
// report says, or does not come at all.
TEST(Monitor, TheReportSaysEveryByteTheDriverDropped)
{
    std::string sent;
    for (int i = 0; i < 20000; i++)
        sent += (char)('a' + i % 26);
    Script s;
    s.line = {{20 * MS, sent}};  // 1.7 s on the line
    s.keys = {{600 * MS, 27}};
    s.output_call_ns = 100 * MS;
    s.error_write_ns = 30 * MS;
    MonitorRun r = run_monitor(s);
    EXPECT_EQ(r.status, 0);
    ASSERT_GT(r.report.line_waiting, 0u);  // the line went on after the run
    std::string dropped = std::to_string(r.report.rx_dropped);
    EXPECT_GT(r.report.rx_dropped, 0);
    EXPECT_EQ(printable(r.errors), printable("\r\nMONITOR: " + dropped + " bytes lost with the ring full\r\n"));
}

TEST(Monitor, EscTypedDuringStartEndsTheLoopAtTheFirstKeyTest)
{
    Script s = simple("late", 0);
    MonitorRun r = run_monitor(s);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(printable(r.output), printable(HEADER));
}

// What arrives on the line, and what the console is then given.
struct ShownCase : NamedCase {
    std::string sent, shown;
};

class ReceivedBytes : public ::testing::TestWithParam<ShownCase> {};

TEST_P(ReceivedBytes, ReachTheConsoleAsTheTableSays)
{
    MonitorRun r = run_monitor(simple(GetParam().sent));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(printable(r.output), printable(HEADER + GetParam().shown));
}

std::string all_but_zero()
{
    std::string s;
    for (int i = 1; i < 256; i++)
        s += (char)i;
    return s;
}

std::string all_but_zero_shown()
{
    std::string s;
    for (int i = 1; i < 256; i++) {
        if (i == '\n')
            s += '\r';
        s += (char)i;
    }
    return s;
}

INSTANTIATE_TEST_SUITE_P(
    Values, ReceivedBytes,
    ::testing::Values(ShownCase{"nul_dropped", std::string("a\0b\0\0c", 6), "abc"},
                      ShownCase{"ff_shown", "\xff\xfe", "\xff\xfe"},
                      ShownCase{"ctrl_z_shown", "\x1a", "\x1a"},
                      ShownCase{"lf_as_crlf_cr_alone", "1\n2\r3", "1\r\n2\r3"},
                      ShownCase{"colour_sequence_passes", "\x1b[31mred\x1b[0m", "\x1b[31mred\x1b[0m"},
                      // The pass keeps apart bytes between sequences and bytes
                      // the guard holds: each kind, and the changes between them.
                      ShownCase{"key_reassignment_held_back", "a\x1b[0;\"dir\";13pb", "ab"},
                      ShownCase{"sequence_held_across_a_zero", std::string("\x1b[3\0" "1mX", 7), "\x1b[31mX"},
                      ShownCase{"esc_drops_what_is_held", "\x1b[1\x1b[2mZ", "\x1b[2mZ"},
                      ShownCase{"esc_and_a_byte_pass", "\x1b" "cQ\x1b\x1b[H", "\x1b" "cQ\x1b[H"},
                      ShownCase{"every_value_but_0", all_but_zero(), all_but_zero_shown()}),
    ::testing::PrintToStringParamName());

// A slow screen (1 ms a write) lets bytes pile up in the ring while the
// first byte is shown; Esc comes during the pass that takes them, which
// ends at the empty ring or at a 0, and the key test after it ends the run.
// What the ring still held then is shown after the close, in a console
// write of its own: the last.
struct PassCase : NamedCase {
    std::string sent, shown, left;  // left: shown after the close
};

class DrainPass : public ::testing::TestWithParam<PassCase> {};

TEST_P(DrainPass, EndsOnlyAtAZeroOrAnEmptyRing)
{
    Script s;
    s.line = {{20 * MS, "X"}, {20 * MS + 100000, GetParam().sent}};
    s.keys = {{21 * MS + 500000, 27}};  // after the write of X, before the next pass ends
    s.output_call_ns = 1 * MS;
    MonitorRun r = run_monitor(s);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(printable(r.output), printable(HEADER + "X" + GetParam().shown + GetParam().left));
    const std::string &last = GetParam().left.empty() ? GetParam().shown : GetParam().left;
    EXPECT_EQ(r.report.last_write, last.size());
}

INSTANTIATE_TEST_SUITE_P(
    Passes, DrainPass,
    ::testing::Values(PassCase{"all_waiting_bytes_first", "abcdefghijkl", "abcdefghijkl", ""},
                      PassCase{"zero_ends_the_pass", std::string("abcdefgh\0ijkl", 13), "abcdefgh", "ijkl"},
                      PassCase{"zero_first", std::string("a\0bcd", 5), "a", "bcd"}),
    ::testing::PrintToStringParamName());

// Esc is read while the ring holds bytes: a screen far slower than the line
// (100 ms a write) is still showing the first byte when the rest has come
// and Esc is typed. The close lets nothing more in, and what the ring held
// is shown as every pass shows it (the key guard's rules, a 0 dropped, LF
// as CR LF), before the report: every byte sent is in standard output or
// in the loss the report says.
struct LeftCase : NamedCase {
    std::string sent, shown, said;
};

class LeftInTheRing : public ::testing::TestWithParam<LeftCase> {};

TEST_P(LeftInTheRing, IsShownAfterTheCloseBeforeTheReport)
{
    Script s;
    // The messages' write is long over; the rest (at most 95 ms on the
    // line) has come while X is written.
    s.line = {{500 * MS, "X"}, {500 * MS + 100000, GetParam().sent}};
    s.keys = {{510 * MS, 27}};
    s.output_call_ns = 100 * MS;
    s.errors_into_output = true;  // the report's place after the bytes shown
    MonitorRun r = run_monitor(s);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(printable(r.output), printable(HEADER + "X" + GetParam().shown + GetParam().said));
    EXPECT_EQ(r.report.rx_count, 0u);
    EXPECT_EQ(r.report.line_waiting, 0u);
}

// A signal's end at the same moment as the Esc above: the same bytes, the
// same report.
TEST_P(LeftInTheRing, IsShownAtTheEndOfARunThatASignalEnds)
{
    Script s;
    s.line = {{500 * MS, "X"}, {500 * MS + 100000, GetParam().sent}};
    s.signal_end_ns = 510 * MS;
    s.output_call_ns = 100 * MS;
    s.errors_into_output = true;
    MonitorRun r = run_monitor(s);
    EXPECT_EQ(r.status, SIGNAL_END_STATUS);
    EXPECT_EQ(printable(r.output), printable(HEADER + "X" + GetParam().shown + GetParam().said));
    EXPECT_EQ(r.report.rx_count, 0u);
}

std::string letters_of(size_t n)
{
    std::string s;
    for (size_t i = 0; i < n; i++)
        s += (char)('a' + i % 26);
    return s;
}

INSTANTIATE_TEST_SUITE_P(
    Rings, LeftInTheRing,
    ::testing::Values(
        LeftCase{"text", "one\ntwo", "one\r\ntwo", ""},
        LeftCase{"zeros_end_passes_not_the_ring", std::string("a\0\0b\0c", 6), "abc", ""},
        LeftCase{"key_guard_rules", "\x1b[1mA\x1b[0;\"dir\";13pB\x1b[0m", "\x1b[1mAB\x1b[0m", ""},
        LeftCase{"a_full_ring", letters_of(RS_RING_SIZE), letters_of(RS_RING_SIZE), ""},
        // The ring full at the Esc: what found it so is said as lost.
        LeftCase{"more_than_a_ring", letters_of(RS_RING_SIZE + 76), letters_of(RS_RING_SIZE),
                 "\r\nMONITOR: 76 bytes lost with the ring full\r\n"}),
    ::testing::PrintToStringParamName());

// A line faster than the program: every console write takes 50 ms, in
// which 575 bytes arrive, so the ring never empties. A pass ends after a
// ring's worth of bytes all the same, the bytes the guard holds of a
// coloured log counted as every other, and Esc ends the run long before
// the line falls silent.
struct OutrunCase : NamedCase {
    std::string unit;  // the stream is this, over and over
};

class Outrun : public ::testing::TestWithParam<OutrunCase> {};

TEST_P(Outrun, EscEndsTheRunWhileTheLineOutrunsTheConsole)
{
    std::string stream;
    while (stream.size() < 20000)
        stream += GetParam().unit;
    Script s;
    s.line = {{10 * MS, stream}};  // 1.7 s on the line
    s.keys = {{300 * MS, 27}};
    s.output_call_ns = 50 * MS;
    MonitorRun r = run_monitor(s);
    EXPECT_EQ(r.status, 0);
    size_t taken = stream.size() - r.report.line_waiting;
    // What had come by the Esc, and what the pass then under way and the
    // ring can have taken after it: a pass that counted only some bytes
    // would take several rings' worth first.
    size_t by_the_esc = (300 - 10) * MS / CHAR_NS_115200;
    EXPECT_LT(taken, by_the_esc + 2 * RS_RING_SIZE);
    std::string shown = HEADER + stream.substr(0, 1024);
    EXPECT_EQ(printable(r.output.substr(0, shown.size())), printable(shown));
}

std::string letters()
{
    std::string s;
    for (int i = 0; i < 26; i++)
        s += (char)('a' + i);
    return s;
}

INSTANTIATE_TEST_SUITE_P(
    Lines, Outrun,
    ::testing::Values(OutrunCase{"plain", letters()}, OutrunCase{"coloured", "\x1b[1;31mX\x1b[0m"}),
    ::testing::PrintToStringParamName());

TEST(Monitor, BytesAfterAZeroComeInTheNextPassWhenNoEscWaits)
{
    Script s;
    s.line = {{20 * MS, std::string("abc\0def", 7)}};
    s.keys = {{80 * MS, 27}};
    s.output_call_ns = 1 * MS;
    MonitorRun r = run_monitor(s);
    EXPECT_EQ(printable(r.output), printable(HEADER + "abcdef"));
}

TEST(Monitor, OtherKeysAreReadAndDropped)
{
    Script s;
    s.line = {{1 * MS, "one"}, {20 * MS, "two"}};
    // 'a', F1 as 0 then 0x3B, Ctrl-C, Ctrl-Break as a DOS key service gives it (0 0).
    s.keys = {{5 * MS, 'a'}, {6 * MS, 0}, {6 * MS, 0x3B}, {7 * MS, 3}, {8 * MS, 0}, {8 * MS, 0}, {40 * MS, 27}};
    MonitorRun r = run_monitor(s);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(printable(r.output), printable(HEADER + "onetwo"));
    EXPECT_TRUE(r.report.sigint_ignored);
}

TEST(Monitor, BytesArrivingAfterEscAreNotShown)
{
    Script s;
    s.line = {{1 * MS, "before"}, {30 * MS, "after"}};
    s.keys = {{10 * MS, 27}};
    MonitorRun r = run_monitor(s);
    EXPECT_EQ(printable(r.output), printable(HEADER + "before"));
}

// Sequences that would make an ANSI console reassign a key are held back;
// everything else reaches the console unchanged.
const std::string LONG_PARAMS = std::string(70, '1');

INSTANTIATE_TEST_SUITE_P(
    KeyReassignment, ReceivedBytes,
    ::testing::Values(
        ShownCase{"numeric", "A\x1b[65;66pB", "AB"},
        ShownCase{"double_quoted_command", "\x1b[0;68;\"format c:\";13p", ""},
        ShownCase{"single_quoted", "\x1b['x';13pok", "ok"},
        ShownCase{"quote_holding_p_and_final_bytes", "\x1b[\"amp;p\"pX", "X"},
        ShownCase{"split_by_a_zero", std::string("\x1b[6\0" "5pY", 7), "Y"},
        ShownCase{"second_esc_starts_again", "\x1b\x1b[1p", ""},
        ShownCase{"colour_kept", "\x1b[1;31mX", "\x1b[1;31mX"},
        ShownCase{"clear_kept", "\x1b[2J", "\x1b[2J"},
        ShownCase{"cursor_off_kept", "\x1b[>5h", "\x1b[>5h"},
        ShownCase{"esc_then_other", "\x1bXY\x1b", "\x1bXY"},  // a lone ESC at the end stays held
        ShownCase{"quoted_m_is_not_final", "\x1b[\"m\"m", "\x1b[\"m\"m"},
        // Too long to hold: dropped; the console never sees its ESC, so the rest is text.
        ShownCase{"overlong_dropped", "\x1b[" + LONG_PARAMS + "p", LONG_PARAMS.substr(62) + "p"}),
    ::testing::PrintToStringParamName());

// A key without a character code comes from the key service as 0 and then
// its code, both at once; the code is no key of its own. Alt+] is 0 and 27
// and must not end the run; a plain 27 (Esc, Ctrl+[) ends it.
struct ExtendedKeyCase : NamedCase {
    std::vector<sim::Key> keys;
    std::vector<Arrival> line;
    std::string shown;
};

class ExtendedKey : public ::testing::TestWithParam<ExtendedKeyCase> {};

TEST_P(ExtendedKey, CodeOf27AfterAZeroIsNotEsc)
{
    Script s;
    s.keys = GetParam().keys;
    s.line = GetParam().line;
    MonitorRun r = run_monitor(s);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(printable(r.output), printable(HEADER + GetParam().shown));
    EXPECT_EQ(r.report.old_vector, 0u);  // closed on the way out
    EXPECT_EQ(r.report.vector_0c, sim::bios_vector(0x0C));
}

INSTANTIATE_TEST_SUITE_P(
    Keys, ExtendedKey,
    ::testing::Values(
        // Bytes after the pair are shown; the run ends at the second 27, and
        // what comes after it is not.
        ExtendedKeyCase{"alt_bracket_then_bytes_then_esc",
                        {{5 * MS, 0}, {5 * MS, 27}, {40 * MS, 27}},
                        {{1 * MS, "one"}, {20 * MS, "two"}, {60 * MS, "late"}},
                        "onetwo"},
        // Nothing else happens for a while: still running when the line
        // delivers, long after the pair.
        ExtendedKeyCase{"alt_bracket_alone_keeps_running",
                        {{5 * MS, 0}, {5 * MS, 27}, {300 * MS, 27}},
                        {{200 * MS, "later"}},
                        "later"},
        ExtendedKeyCase{"two_alt_brackets",
                        {{5 * MS, 0}, {5 * MS, 27}, {6 * MS, 0}, {6 * MS, 27}, {40 * MS, 27}},
                        {{20 * MS, "still"}},
                        "still"},
        ExtendedKeyCase{"esc_ends_at_once",
                        {{5 * MS, 27}},
                        {{1 * MS, "before"}, {20 * MS, "after"}},
                        "before"}),
    ::testing::PrintToStringParamName());

}  // namespace
