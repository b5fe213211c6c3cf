// The host monitor ended by a signal: whatever its outputs do (a pipe or a
// terminal that nobody reads), it ends soon after, by that signal, with the
// terminal put back and its link removed; a signal inside a write of
// standard output, or a second one inside the way out, puts no byte out
// twice; a SIGHUP ignored at the start stays ignored; every way out puts
// back the modes the line set on the terminal.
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

// Where the run is held up when the signal comes.
struct StuckCase : NamedCase {
    const char *out;  // Start::out
    Err err;
    int sig;
};

class StuckOutput : public ::testing::TestWithParam<StuckCase> {};

// The line's bytes are fed through COM1's link until the monitor sleeps
// in its write of standard output, or (standard error a full pipe) the
// pipe is filled once the monitor has started and its report is the write
// that waits. A signal then ends it by that signal, terminal put back and
// link removed, within the way out's bound; the test allows 10 s and
// prints the time it took. Once the run is held, nothing of its outputs
// is read.
TEST_P(StuckOutput, ASignalEndsTheRunAndLeavesNothingBehind)
{
    const StuckCase &p = GetParam();
    TempDir dir;
    std::string link = dir.path + "/com1";
    Start how;
    how.out = p.out;
    how.out_pipe_size = OUT_PIPE_SIZE;
    how.err = p.err;
    how.env = {{"SIMPC_COM1_LINK", link.c_str()}};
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
        int line = open(link.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(line, 0);
        bool stuck = feed_until_held(line, c.pid);
        close(line);
        ASSERT_TRUE(stuck) << "the monitor's standard output never filled";
    }
    auto sent = Clock::now();
    kill(c.pid, p.sig);
    int status = wait_exit(c, EXIT_LIMIT_MS, false);
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
    EXPECT_EQ(status, killed_by(p.sig)) << "-1: still running after " << EXIT_LIMIT_MS << " ms";
    if (status >= 0)
        printf("    %s: ended %.0f ms after the signal\n", p.name, ms);
    EXPECT_TRUE(mode_restored(c));
    struct stat st;
    EXPECT_NE(lstat(link.c_str(), &st), 0) << "COM1's link is left behind";
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, StuckOutput,
    ::testing::Values(StuckCase{"stdout_and_stderr_one_pipe_nobody_reads_TERM", UNREAD_PIPE, Err::AsOut, SIGTERM},
                      StuckCase{"stdout_and_stderr_one_pipe_nobody_reads_HUP", UNREAD_PIPE, Err::AsOut, SIGHUP},
                      StuckCase{"stderr_a_full_pipe_TERM", "/dev/full", Err::FillPipe, SIGTERM},
                      StuckCase{"stderr_a_full_pipe_HUP", "/dev/full", Err::FillPipe, SIGHUP}),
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
