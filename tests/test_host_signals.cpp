// The host monitor ended by a signal: whatever its outputs do (a pipe or a
// terminal that nobody reads), it ends soon after, by that signal, with the
// terminal put back and its links removed; a signal inside a write of
// standard output, or a second one inside the way out, puts no byte out
// twice; a SIGHUP ignored at the start stays ignored; every way out puts
// back the modes the line set on the terminal; every signal whose default
// ends a process ends the run so when a process sends it, and a fault of
// the program's own still crashes it.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "host/console.h"
#include "host/signals.h"
#include "platform/console.h"
#include "platform/ending.h"
#include "platform/sim/machine.h"
#include "platform/sim/simconsole.h"
#include "platform/textstream.h"
#include "tests/host_child.h"
#include "tests/host_setup.h"
#include "tests/named_case.h"
#include "tests/printable.h"

namespace {

using Clock = std::chrono::steady_clock;

// Of standard output's pipe, two pages, soon full. A block that does not
// fit in the rest of a pipe's last page waits for a page of its own, while
// a shorter write (the report's line) still goes into that rest: on one
// page the messages and seven blocks leave such a rest, and the report
// would not wait; the second page takes eight whole blocks and leaves none.
constexpr int OUT_PIPE_SIZE = 8192;

// Feeds the line's bytes through COM1's link until the monitor sleeps in
// its write of standard output.
::testing::AssertionResult held_in_its_write(const Child &c, const std::string &link)
{
    int line = open(link.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK);
    if (line < 0)
        return ::testing::AssertionFailure() << "no link to feed";
    bool held = feed_until_held(line, c.pid);
    close(line);
    if (!held)
        return ::testing::AssertionFailure() << "the monitor's standard output never filled";
    return ::testing::AssertionSuccess();
}

// Where the run is held up when the signal comes. `faults`: the way
// out's guards taken away (SIMPC_WAY_OUT_FAULTS), so that the one left
// must end the run alone.
struct StuckCase : NamedCase {
    const char *out;  // Start::out
    Err err;
    int sig;
    const char *faults = nullptr;
};

class StuckOutput : public ::testing::TestWithParam<StuckCase> {};

// The line's bytes are fed through COM1's link until the monitor sleeps
// in its write of standard output, or (standard error a full pipe) the
// pipe is filled once the monitor has started and its report is the write
// that waits. A signal then ends it by that signal, terminal put back and
// link removed, within the way out's bound (WAY_OUT_LIMIT_MS, the time it
// took printed). Once the run is held, nothing of its outputs is read.
TEST_P(StuckOutput, ASignalEndsTheRunAndLeavesNothingBehind)
{
    const StuckCase &p = GetParam();
    TempDir dir;
    std::string link = dir.path + "/com1";
    Start how;
    how.out = p.out;
    how.out_pipe_size = OUT_PIPE_SIZE;
    how.err = p.err;
    how.env = {{"SIMPC_COM1_LINK", link.c_str()}, {"SIMPC_WAY_OUT_FAULTS", p.faults}};
    Child c = start(how);
    if (p.err == Err::AsOut) {
        ASSERT_TRUE(wait_exists(link));
    } else {
        ASSERT_TRUE(wait_for(c, "COM1 link: " + link + "\n", true)) << c.errors;
    }
    if (p.err == Err::FillPipe) {
        // Nothing to show, and a loss to say: the messages are not written
        // to /dev/full.
        ASSERT_TRUE(wait_asleep(c.pid));
        std::string fill(FILL_PIPE_SIZE, 'e');
        ASSERT_EQ(write(c.err_fill, fill.data(), fill.size()), (ssize_t)fill.size());
    } else {
        ASSERT_TRUE(held_in_its_write(c, link));
    }
    auto sent = Clock::now();
    kill(c.pid, p.sig);
    int status = wait_exit(c, EXIT_LIMIT_MS, false);
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
    EXPECT_EQ(status, killed_by(p.sig)) << "-1: still running after " << EXIT_LIMIT_MS << " ms";
    if (status >= 0)
        printf("    %s: ended %.0f ms after the signal\n", p.name, ms);
    EXPECT_LT(ms, WAY_OUT_LIMIT_MS);
    EXPECT_TRUE(mode_restored(c));
    struct stat st;
    EXPECT_NE(lstat(link.c_str(), &st), 0) << "COM1's link is left behind";
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, StuckOutput,
    ::testing::Values(StuckCase{"stdout_and_stderr_one_pipe_nobody_reads_TERM", UNREAD_PIPE, Err::AsOut, SIGTERM},
                      StuckCase{"stdout_and_stderr_one_pipe_nobody_reads_HUP", UNREAD_PIPE, Err::AsOut, SIGHUP},
                      StuckCase{"stderr_a_full_pipe_TERM", "/dev/full", Err::FillPipe, SIGTERM},
                      StuckCase{"stderr_a_full_pipe_HUP", "/dev/full", Err::FillPipe, SIGHUP},
                      // One guard alone. The signal itself cuts the write
                      // short, without the tick:
                      StuckCase{"without_the_tick_the_signal_cuts_the_write_short", UNREAD_PIPE, Err::Read, SIGTERM,
                                "no-tick"},
                      // the report's write to the same pipe, once the time
                      // is spent, waits no more, without the tick either;
                      StuckCase{"without_the_tick_a_write_with_no_time_left_waits_no_more", UNREAD_PIPE, Err::AsOut,
                                SIGTERM, "no-tick"},
                      // the tick cuts the write short when the signal's
                      // handler would restart it.
                      StuckCase{"with_the_write_restarted_the_tick_cuts_it_short", UNREAD_PIPE, Err::Read, SIGTERM,
                                "restart"},
                      StuckCase{"with_the_write_restarted_the_tick_cuts_a_terminals_short", nullptr, Err::Read,
                                SIGTERM, "restart"}),
    ::testing::PrintToStringParamName());

// Signals raised inside writes of standard output (the host's fault
// SIMPC_SIGNAL_IN_WRITE: "SIG N before|after", N counting the writes),
// before the host writes the block or once it has.
// InWriteCase::sent: the test types Esc once the run is idle.
constexpr int ESC_TYPED = -1;

struct InWriteCase : NamedCase {
    const char *out;   // A_FILE, or the terminal
    const char *fault;
    int sent;          // 0: the fault's signal ends the run; ESC_TYPED; else the test sends this one once the run is idle
    size_t data;       // bytes sent on the line
    size_t at_least;   // of the capture, in the file or on the terminal
};

class SignalInAWrite : public ::testing::TestWithParam<InWriteCase> {};

// Every byte taken is in the output once, in order: the output is the
// capture's first part, at least up to the write the signal came in,
// the whole of it when the run was idle; the run lost nothing, and ends by
// the first signal, also when that came on Esc's way out, after the last
// key test.
TEST_P(SignalInAWrite, EveryByteTakenGoesOutOnce)
{
    const InWriteCase &p = GetParam();
    TempFile file("out");
    ASSERT_TRUE(file.made);
    Device com1;
    Start how;
    how.env = {{"SIMPC_SIGNAL_IN_WRITE", p.fault}};
    Child c = start_on(com1, p.out, &file, how);
    // Without bytes to send, the run may end before its open can be seen.
    ASSERT_TRUE(p.data == 0 || com1.wait_opened()) << c.errors;
    std::string data = printable_pattern(p.data, 6);
    int sig = SIGTERM;
    if (p.sent == ESC_TYPED) {
        ASSERT_TRUE(com1.deliver(data));
        type(c, "\x1b");
    } else if (p.sent) {
        // Taken from the line and out of the ring, and asleep in the key test.
        ASSERT_TRUE(com1.deliver(data));
        sig = p.sent;
        kill(c.pid, sig);
    } else {
        ASSERT_EQ(write(com1.master, data.data(), data.size()), (ssize_t)data.size());
    }
    EXPECT_EQ(wait_exit(c, EXIT_LIMIT_MS), killed_by(sig));
    std::string capture = HEADER + data;
    if (p.out == A_FILE) {
        std::string got = file_content(file.path);
        EXPECT_GE(got.size(), p.at_least);
        EXPECT_TRUE(got == capture.substr(0, got.size())) << got.size() << " bytes, not the capture's first part";
    } else {
        // After the screen's clear and the title: what the line's bytes set
        // is put back after them.
        size_t at = c.seen.find(HEADER.substr(0, 5));
        ASSERT_NE(at, std::string::npos) << printable(c.seen);
        std::string shown = c.seen.substr(at, std::min(c.seen.find("\0337", at), c.seen.size()) - at);
        EXPECT_GE(shown.size(), p.at_least);
        EXPECT_TRUE(shown == capture.substr(0, shown.size())) << printable(shown);
    }
    EXPECT_EQ(c.errors.find("MONITOR:"), std::string::npos) << printable(c.errors);
    EXPECT_TRUE(mode_restored(c));
}

constexpr size_t B = TEXT_BLOCK_SIZE;

INSTANTIATE_TEST_SUITE_P(
    Writes, SignalInAWrite,
    ::testing::Values(
        InWriteCase{"first_block_before_the_host_has_it", A_FILE, "15 1 before", 0, 2000, B},
        InWriteCase{"first_block_after_the_host_has_it", A_FILE, "15 1 after", 0, 2000, B},
        InWriteCase{"second_block_before_the_host_has_it", A_FILE, "15 2 before", 0, 2000, 2 * B},
        InWriteCase{"second_block_after_the_host_has_it", A_FILE, "15 2 after", 0, 2000, 2 * B},
        // The run idle with a partial block, ended by the test's SIGTERM:
        // the way out's flush is the first write, and a second signal
        // comes inside it.
        InWriteCase{"second_signal_before_the_way_outs_flush_has_it", A_FILE, "1 1 before", SIGTERM, 100,
                    HEADER.size() + 100},
        InWriteCase{"second_signal_after_the_way_outs_flush_has_it", A_FILE, "1 1 after", SIGTERM, 100,
                    HEADER.size() + 100},
        // Esc typed with a partial block: its way out writes the block
        // (the first write), and a signal comes in that write, or two.
        InWriteCase{"signal_in_the_last_write_after_esc", A_FILE, "15 1 before", ESC_TYPED, 100,
                    HEADER.size() + 100},
        InWriteCase{"two_signals_in_the_last_write_after_esc", A_FILE, "15 1 before,1 1 after", ESC_TYPED, 100,
                    HEADER.size() + 100},
        // On the terminal the first write is the messages', at the first
        // flush, shorter than a block.
        InWriteCase{"terminal_first_write_before_the_host_has_it", nullptr, "15 1 before", 0, 0, HEADER.size()},
        InWriteCase{"terminal_first_write_after_the_host_has_it", nullptr, "15 1 after", 0, 0, HEADER.size()}),
    ::testing::PrintToStringParamName());

// Held in the start-up, COM1's link made and the title's write waiting for
// the terminal (its output stopped), a signal that ends a process ends the
// run as at any other time: Ctrl+C is a key only once the program runs.
class HeldInTheStart : public ::testing::TestWithParam<int> {};

TEST_P(HeldInTheStart, ASignalEndsTheRunAndLeavesNothingBehind)
{
    int sig = GetParam();
    TempDir dir;
    std::string link = dir.path + "/com1";
    Start how;
    how.output_stopped = true;
    how.env = {{"SIMPC_COM1_LINK", link.c_str()}};
    Child c = start(how);
    ASSERT_TRUE(wait_for(c, "COM1 link: " + link + "\n", true)) << c.errors;
    kill(c.pid, sig);
    tcflow(c.term_slave, TCOON);
    EXPECT_EQ(wait_exit(c, EXIT_LIMIT_MS), killed_by(sig));
    EXPECT_TRUE(mode_restored(c));
    struct stat st;
    EXPECT_NE(lstat(link.c_str(), &st), 0) << "COM1's link is left behind";
}

INSTANTIATE_TEST_SUITE_P(Signals, HeldInTheStart, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const ::testing::TestParamInfo<int> &i) { return std::string(sigabbrev_np(i.param)); });

// Standard error (with standard output) a file at its size limit from the
// first announcement on: the run goes on as with any output error, until
// Esc, and its link goes at the end. (A pipe whose reader has gone ends
// the run as SIGPIPE would: Pipelines/ReaderGone.)
struct ErrorStreamCase : NamedCase {
    const char *out;    // standard error goes there too
    rlim_t file_limit;  // A_FILE: the largest file allowed
};

class ErrorStreamTookNoMore : public ::testing::TestWithParam<ErrorStreamCase> {};

TEST_P(ErrorStreamTookNoMore, TheRunGoesOnUntilEscAndLeavesNothingBehind)
{
    const ErrorStreamCase &p = GetParam();
    TempDir dir;
    std::string link = dir.path + "/com1";
    TempFile file("out");
    ASSERT_TRUE(file.made);
    Start how;
    how.out = p.out == A_FILE ? file.path : p.out;
    how.err = Err::AsOut;
    how.file_limit = p.file_limit;
    how.env = {{"SIMPC_COM1_LINK", link.c_str()}};
    Child c = start(how);
    // The screen's clear goes to the terminal whatever standard output is.
    ASSERT_TRUE(wait_for(c, "\033[2J")) << "ended with " << wait_exit(c);
    struct stat st;
    EXPECT_EQ(lstat(link.c_str(), &st), 0) << "no link made";
    type(c, "\x1b");
    EXPECT_EQ(wait_exit(c, EXIT_LIMIT_MS), 0);
    EXPECT_TRUE(mode_restored(c));
    EXPECT_NE(lstat(link.c_str(), &st), 0) << "COM1's link is left behind";
}

INSTANTIATE_TEST_SUITE_P(Outputs, ErrorStreamTookNoMore,
                         ::testing::Values(ErrorStreamCase{"a_file_at_its_size_limit", A_FILE, 8}),
                         ::testing::PrintToStringParamName());

// Started under nohup (SIGHUP ignored): the terminal going away does not
// end the run, which goes on receiving until another signal ends it.
TEST(HostBinary, UnderNohupClosingTheTerminalDoesNotEndTheRun)
{
    TempFile out("out");
    ASSERT_TRUE(out.made);
    const char *file = out.path;
    Device com1;
    struct sigaction ignore = {}, was;
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGHUP, &ignore, &was);
    Child c = start(com1.path.c_str(), file);  // the ignored SIGHUP goes through fork and exec
    sigaction(SIGHUP, &was, nullptr);
    ASSERT_TRUE(com1.wait_opened()) << c.errors;
    std::string before = printable_pattern(700, 1), after = printable_pattern(700, 2);
    ASSERT_TRUE(com1.deliver(before));
    // The terminal's master closes: the kernel hangs the session up.
    close(c.term);
    close(c.term_slave);
    c.term = c.term_slave = -1;
    kill(c.pid, SIGHUP);  // and as a shell that exits sends it
    ASSERT_TRUE(com1.deliver(after)) << "the run ended at the hangup";
    ASSERT_TRUE(wait_asleep(c.pid));
    EXPECT_TRUE(running(c));
    kill(c.pid, SIGTERM);
    EXPECT_EQ(wait_exit(c), killed_by(SIGTERM));
    std::string got = file_content(file);
    EXPECT_TRUE(got == HEADER + before + after) << got.size();
}

// A signal ignored when the monitor starts stays ignored, SIGRTMIN too,
// which the monitor catches for a timer of its own: sent by another
// process, it ends nothing.
TEST(HostBinary, ARealTimeSignalIgnoredAtTheStartStaysIgnored)
{
    Device com1;
    struct sigaction ignore = {}, was;
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGRTMIN, &ignore, &was);
    Child c = start(com1.path.c_str());  // the ignored signal goes through fork and exec
    sigaction(SIGRTMIN, &was, nullptr);
    ASSERT_TRUE(com1.wait_opened()) << c.errors;
    ASSERT_TRUE(wait_asleep(c.pid));
    kill(c.pid, SIGRTMIN);
    ASSERT_TRUE(com1.deliver("on")) << "the run ended at SIGRTMIN";
    EXPECT_TRUE(wait_for(c, "on"));
    type(c, "\x1b");
    EXPECT_EQ(wait_exit(c), 0);
    EXPECT_TRUE(mode_restored(c));
}

// The line sets the terminal's modes; every way out puts them back on a
// terminal, after the line's last byte and before the title. Standard
// output to a file gets the line's bytes and nothing more, and the
// terminal then gets nothing to put back.
struct WayOutCase : NamedCase {
    bool to_file;
    int sig;  // 0: Esc
};

class WayOut : public ::testing::TestWithParam<WayOutCase> {};

TEST_P(WayOut, PutsBackTheModesTheLineSetOnlyOnATerminal)
{
    const WayOutCase &p = GetParam();
    TempFile out("out");
    ASSERT_TRUE(out.made);
    const char *file = out.path;
    Child c = start(nullptr, p.to_file ? file : nullptr);
    std::string path = com1_path(c);
    ASSERT_NE(path, "") << c.errors;
    ASSERT_TRUE(wait_for(c, "\033[2J")) << c.errors;
    long long before = bytes_read(c.pid);
    const std::string modes = "\033[1;31m\033(0\x0e\033[?1049h\033[?1003h\033[?1006h\033[?25l\033[5;10r\033[?7l"
                              "\033[4h\033[?1h\033=\033[?2004h\033[?1004hshown";
    int line = open(path.c_str(), O_WRONLY | O_NOCTTY);
    ASSERT_GE(line, 0);
    ASSERT_EQ(write(line, modes.data(), modes.size()), (ssize_t)modes.size());
    ASSERT_TRUE(wait_read(c.pid, before, modes.size()) && wait_asleep(c.pid));
    if (!p.to_file) {
        ASSERT_TRUE(wait_for(c, modes)) << printable(c.seen);
    }
    if (p.sig)
        kill(c.pid, p.sig);
    else
        type(c, "\x1b");
    EXPECT_EQ(wait_exit(c), p.sig ? killed_by(p.sig) : 0);  // all it wrote is read
    EXPECT_TRUE(mode_restored(c));
    size_t popped = c.seen.find("\033[23;0t");
    if (!p.to_file) {
        EXPECT_TRUE(modes_put_back(c.seen, c.seen.find(modes) + modes.size(), popped));
    } else {
        std::string got = file_content(file);
        EXPECT_EQ(got, HEADER + modes) << printable(got);
        for (const char *mode : {"\033[?1049l", "\033[?25h", "\x0f", "\033[r", "\033[?7h"}) {
            EXPECT_EQ(got.find(mode), std::string::npos) << printable(got);
            EXPECT_EQ(c.seen.find(mode), std::string::npos) << printable(c.seen);
        }
    }
    close(line);
}

INSTANTIATE_TEST_SUITE_P(Ways, WayOut,
                         ::testing::Values(WayOutCase{"esc_on_a_terminal", false, 0},
                                           WayOutCase{"sigterm_on_a_terminal", false, SIGTERM},
                                           WayOutCase{"esc_to_a_file", true, 0},
                                           WayOutCase{"sigterm_to_a_file", true, SIGTERM}),
                         ::testing::PrintToStringParamName());

// How another process sends a signal: kill (si_code SI_USER), sigqueue
// (SI_QUEUE) or tgkill (SI_TKILL).
enum class Sender { Kill, Queue, Thread };

void send(Sender how, pid_t pid, int sig)
{
    if (how == Sender::Kill) {
        kill(pid, sig);
    } else if (how == Sender::Queue) {
        union sigval value = {};
        sigqueue(pid, sig, value);
    } else {
        syscall(SYS_tgkill, pid, pid, sig);
    }
}

struct SentCase : NamedCase {
    int sig;
    Sender how;
};

class SentByAnotherProcess : public ::testing::TestWithParam<SentCase> {};

// Every signal whose default action ends a process ends the run as SIGTERM
// does, the real-time ones and the faults among them when a process sends
// them: by that signal, the terminal put back, the link removed.
TEST_P(SentByAnotherProcess, EndsTheRunAndLeavesNothingBehind)
{
    const SentCase &p = GetParam();
    TempDir dir;
    std::string link = dir.path + "/com1";
    Start how;
    how.env = {{"SIMPC_COM1_LINK", link.c_str()}};
    Child c = start(how);
    ASSERT_TRUE(wait_for(c, "succeed to open rs232c port\r\n")) << c.errors;
    send(p.how, c.pid, p.sig);
    EXPECT_EQ(wait_exit(c, EXIT_LIMIT_MS), killed_by(p.sig)) << printable(c.errors);
    EXPECT_TRUE(mode_restored(c));
    struct stat st;
    EXPECT_NE(lstat(link.c_str(), &st), 0) << "COM1's link is left behind";
}

INSTANTIATE_TEST_SUITE_P(
    Signals, SentByAnotherProcess,
    ::testing::Values(SentCase{"RTMIN", SIGRTMIN, Sender::Kill}, SentCase{"RTMIN_1", SIGRTMIN + 1, Sender::Kill},
                      SentCase{"RTMAX", SIGRTMAX, Sender::Kill}, SentCase{"RTMIN_queued", SIGRTMIN, Sender::Queue},
                      SentCase{"INT", SIGINT, Sender::Kill}, SentCase{"SEGV", SIGSEGV, Sender::Kill},
                      SentCase{"SEGV_queued", SIGSEGV, Sender::Queue}, SentCase{"BUS", SIGBUS, Sender::Kill},
                      SentCase{"FPE_to_the_thread", SIGFPE, Sender::Thread}, SentCase{"ILL", SIGILL, Sender::Kill},
                      SentCase{"ABRT", SIGABRT, Sender::Kill}, SentCase{"TRAP", SIGTRAP, Sender::Kill},
                      SentCase{"SYS", SIGSYS, Sender::Kill}, SentCase{"PWR", SIGPWR, Sender::Kill},
                      SentCase{"STKFLT", SIGSTKFLT, Sender::Kill}, SentCase{"USR2", SIGUSR2, Sender::Kill},
                      SentCase{"VTALRM", SIGVTALRM, Sender::Kill}, SentCase{"PROF", SIGPROF, Sender::Kill},
                      SentCase{"IO", SIGIO, Sender::Kill}),
    ::testing::PrintToStringParamName());

// A fault that the processor raises in the program itself
// (SIMPC_SIGNAL_IN_WRITE with a negative signal, in the first write) is
// no signal to end the run by: the program crashes there, by the fault's
// default action or through the run-time's own report (the sanitizer's),
// as if no handler had been there; the fault does not come again and
// again from a handler that returns to it, and no way out runs after it:
// the write it came in (the messages') never goes out.
class ProcessorFault : public ::testing::TestWithParam<int> {};

TEST_P(ProcessorFault, CrashesTheProgramAtOnce)
{
    int sig = GetParam();
    std::string fault = std::to_string(-sig) + " 1 before";
    Child c = start(nullptr, nullptr, {{"SIMPC_SIGNAL_IN_WRITE", fault.c_str()}});
    int status = wait_exit(c, EXIT_LIMIT_MS);
    bool reported = status == 1 && c.errors.find(std::string("Sanitizer: ") + sigabbrev_np(sig)) != std::string::npos;
    EXPECT_TRUE(status == killed_by(sig) || reported) << status << " " << printable(c.errors);
    EXPECT_EQ(c.seen.find("now open rs232c port"), std::string::npos) << printable(c.seen);
}

INSTANTIATE_TEST_SUITE_P(Faults, ProcessorFault, ::testing::Values(SIGSEGV, SIGFPE, SIGILL, SIGTRAP),
                         [](const ::testing::TestParamInfo<int> &i) { return std::string(sigabbrev_np(i.param)); });

// Idle, the monitor waits for the host. A signal that comes after the
// safe point has looked, before the wait begins (SIMPC_WAY_OUT_FAULTS
// late-signal), wakes the wait all the same, even one with no time limit
// and no tick to cut it short.
TEST(WayOutBounds, ASignalJustBeforeTheIdleWaitWakesIt)
{
    Child c = start(nullptr, nullptr, {{"SIMPC_WAY_OUT_FAULTS", "late-signal,no-tick,no-wait-limit"}});
    EXPECT_EQ(wait_exit(c, EXIT_LIMIT_MS), killed_by(SIGTERM));
    EXPECT_TRUE(mode_restored(c));
}

// Held in a write to a pipe that nobody reads, with a way out of 60 s
// (SIMPC_WAY_OUT_FAULTS long-way-out): the first signal's way out waits for
// the pipe, and a second signal ends that wait at once. The run ends by the
// first.
TEST(WayOutBounds, ASecondSignalEndsItsWaitAtOnce)
{
    TempDir dir;
    std::string link = dir.path + "/com1";
    Start how;
    how.out = UNREAD_PIPE;
    how.out_pipe_size = OUT_PIPE_SIZE;
    how.env = {{"SIMPC_COM1_LINK", link.c_str()}, {"SIMPC_WAY_OUT_FAULTS", "long-way-out"}};
    Child c = start(how);
    ASSERT_TRUE(wait_for(c, "COM1 link: " + link + "\n", true)) << c.errors;
    ASSERT_TRUE(held_in_its_write(c, link));
    kill(c.pid, SIGTERM);
    bool waiting = false;
    for (auto until = Clock::now() + std::chrono::seconds(5); !waiting && Clock::now() < until; usleep(1000))
        waiting = asleep_in(c.pid, SYS_poll, -1) || asleep_in(c.pid, SYS_ppoll, -1);  // its first argument the pollfds
    ASSERT_TRUE(waiting) << "the way out does not wait for the pipe";
    kill(c.pid, SIGHUP);
    EXPECT_EQ(wait_exit(c, EXIT_LIMIT_MS, false), killed_by(SIGTERM)) << "-1: still waiting";
    EXPECT_TRUE(mode_restored(c));
}

// The time that a write may still wait on the way out runs down to 0 and
// stays there: never below, which poll would read as "for ever". Seen in
// a child, whose signals the host catches.
TEST(WayOutBounds, TheTimeLeftRunsDownTo0AndStaysThere)
{
    Child c;
    c.pid = fork();
    if (c.pid == 0) {
        host::signals_catch([] {});
        raise(SIGTERM);
        int first = host::way_out_wait_ms();
        auto spent = Clock::now() + std::chrono::milliseconds(host::WAY_OUT_MS + 5);
        while (Clock::now() < spent)
            usleep(1000);
        _exit(first > 0 && first <= host::WAY_OUT_MS && host::way_out_wait_ms() == 0 ? 0 : 1);
    }
    EXPECT_EQ(wait_exit(c), 0);
}

// COM2's link goes as COM1's does.
TEST(WayOutBounds, RemovesBothPortsLinks)
{
    TempDir dir;
    std::string link1 = dir.path + "/com1", link2 = dir.path + "/com2";
    Child c = start(nullptr, nullptr,
                    {{"SIMPC_COM1_LINK", link1.c_str()}, {"SIMPC_COM2", "pty"}, {"SIMPC_COM2_LINK", link2.c_str()}});
    ASSERT_TRUE(wait_for(c, "COM2 link: " + link2 + "\n", true)) << c.errors;
    ASSERT_TRUE(wait_for(c, "succeed to open rs232c port\r\n")) << c.errors;
    kill(c.pid, SIGTERM);
    EXPECT_EQ(wait_exit(c, EXIT_LIMIT_MS), killed_by(SIGTERM));
    struct stat st;
    EXPECT_NE(lstat(link1.c_str(), &st), 0) << "COM1's link is left behind";
    EXPECT_NE(lstat(link2.c_str(), &st), 0) << "COM2's link is left behind";
}

// The way out on the host's console end, with a program of the test's: a
// block that standard output holds (a file's, shorter than a block), then
// the end that the program gave at_signal_end, which writes on standard
// error without writing out standard output itself. What standard output
// held goes out first, then the end runs, then the process ends by the
// signal.
TEST(WayOutBounds, StandardOutputGoesOutBeforeTheProgramsEnd)
{
    int both[2];
    ASSERT_EQ(pipe(both), 0);
    Child c;
    c.pid = fork();
    if (c.pid == 0) {
        dup2(both[1], 1);
        dup2(both[1], 2);
        close(both[0]);
        close(both[1]);
        int no_keys = open("/dev/null", O_RDONLY);
        sim::reset();
        host::signals_catch([] {});
        host::HostLine *no_lines[2] = {};
        host::console_start(no_keys, no_lines);
        sim::install_stdout(sim::StdoutKind::File);
        printf("held");
        at_signal_end([] { error_write("end", 3); });
        raise(SIGTERM);
        kbhit();  // the safe point
        _exit(0);
    }
    close(both[1]);
    c.err = both[0];
    EXPECT_EQ(wait_exit(c), killed_by(SIGTERM));
    EXPECT_EQ(c.errors, "heldend");
}

}  // namespace

// Ended in the middle of a stream: every byte the device gave the monitor
// is in its output or counted in a line at the end, and the rest is still
// in the device for the next program. The test writes the line's bytes
// into the device no faster than the monitor reads them (the device's
// input buffer never full, so that what it holds at the end can be read
// back), and ends the run once STREAMED_BEFORE_THE_END bytes have gone in:
// by Esc, by SIGTERM, or by SIGTERM once standard output (a pipe nobody
// reads) holds the monitor up in a write.
struct MidStreamCase : NamedCase {
    int sig;          // 0: Esc
    const char *out;  // A_FILE or UNREAD_PIPE
};

constexpr size_t STREAMED_BEFORE_THE_END = 24000;
constexpr size_t STREAM_CHUNK = 256;
constexpr long long DEVICE_AHEAD_AT_MOST = 2048;

// The sum of the numbers that the error stream gives for lost bytes: the
// ring's, standard output's, and the line's never received.
size_t bytes_said_lost(const std::string &errors)
{
    static const std::regex said("MONITOR: ([0-9]+) bytes lost with the ring full|MONITOR: at least ([0-9]+) bytes "
                                 "lost|MONITOR: ([0-9]+) bytes not written|COM1: ([0-9]+) bytes read from");
    size_t sum = 0;
    for (std::sregex_iterator m(errors.begin(), errors.end(), said), end; m != end; ++m)
        for (size_t i = 1; i < m->size(); i++)
            if ((*m)[i].matched)
                sum += std::stoul((*m)[i].str());
    return sum;
}

// What the device still holds, once the monitor has let it go.
std::string left_in_device(const Device &com1)
{
    std::string left;
    int fd = open(com1.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return "(cannot be opened)";
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
        left.append(buf, (size_t)n);
    close(fd);
    return left;
}

class MidStream : public ::testing::TestWithParam<MidStreamCase> {};

TEST_P(MidStream, EveryByteTheDeviceGaveIsShownOrSaid)
{
    const MidStreamCase &p = GetParam();
    TempFile file("out");
    ASSERT_TRUE(file.made);
    Device com1;
    Child c = start_on(com1, p.out, &file);
    ASSERT_TRUE(com1.wait_opened()) << c.errors;
    std::string data = printable_pattern(STREAMED_BEFORE_THE_END + STREAM_CHUNK, 11);
    long long read_before = bytes_read(c.pid);
    size_t sent = 0;
    bool held = false;
    for (auto until = Clock::now() + std::chrono::seconds(10); sent < STREAMED_BEFORE_THE_END && !held;) {
        ASSERT_LT(Clock::now(), until) << "the monitor stopped reading after " << sent << " bytes";
        if ((long long)sent - (bytes_read(c.pid) - read_before) < DEVICE_AHEAD_AT_MOST) {
            ssize_t n = write(com1.master, data.data() + sent, STREAM_CHUNK);
            sent += n > 0 ? (size_t)n : 0;
        }
        held = p.out == UNREAD_PIPE && asleep_in(c.pid, SYS_write, 1);
    }
    data.resize(sent);
    if (p.sig)
        kill(c.pid, p.sig);
    else
        type(c, "\x1b");
    EXPECT_EQ(wait_exit(c, EXIT_LIMIT_MS), p.sig ? killed_by(p.sig) : 0);
    std::string got;
    if (p.out == A_FILE) {
        got = file_content(file.path);
    } else {
        char buf[8192];
        for (ssize_t n; (n = read(c.out, buf, sizeof buf)) > 0;)
            got.append(buf, (size_t)n);
    }
    std::string capture = HEADER + data;
    ASSERT_TRUE(got == capture.substr(0, got.size())) << got.size() << " bytes, not the capture's first part";
    std::string left = left_in_device(com1);
    EXPECT_TRUE(left == data.substr(data.size() - std::min(left.size(), data.size())))
        << left.size() << " bytes left in the device, not the stream's last";
    size_t lost = bytes_said_lost(c.errors);
    EXPECT_EQ(got.size() + lost + left.size(), capture.size())
        << got.size() << " bytes out, " << lost << " said lost, " << left.size() << " left in the device, of "
        << capture.size() << ":\n"
        << printable(c.errors);
    EXPECT_TRUE(mode_restored(c));
}

INSTANTIATE_TEST_SUITE_P(Ends, MidStream,
                         ::testing::Values(MidStreamCase{"esc_to_a_file", 0, A_FILE},
                                           MidStreamCase{"sigterm_to_a_file", SIGTERM, A_FILE},
                                           MidStreamCase{"sigterm_held_in_a_write", SIGTERM, UNREAD_PIPE}),
                         ::testing::PrintToStringParamName());
