// How the host monitor's run ends, by where its standard output goes: one
// table of the ways out (Esc, each ending signal) by the outputs (the
// terminal, read or never read, a file, a file at its size limit, a device
// that is always full, a pipe nobody reads, a pipe whose reader has gone),
// each row with the status it ends with, the loss it says and what its
// standard output holds at the end.
#include <signal.h>
#include <stdint.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "platform/textstream.h"
#include "tests/host_child.h"
#include "tests/host_setup.h"
#include "tests/named_case.h"
#include "tests/printable.h"

namespace {

using Clock = std::chrono::steady_clock;

// Where standard output goes.
enum class Out {
    Terminal,        // the monitor's terminal, which the test reads
    UnreadTerminal,  // the same, which nobody reads once the run is under way
    File,            // a file of the test's
    FileAtItsLimit,  // the same, with the largest file the monitor may write two blocks
    FullDevice,      // /dev/full
    UnreadPipe,      // a pipe of one page (4096 bytes) that nobody reads
    GonePipe,        // a pipe whose reader has gone
};

constexpr size_t B = TEXT_BLOCK_SIZE;
constexpr size_t ALL = SIZE_MAX;        // EndCase::kept: the whole capture
constexpr size_t UNSEEN = SIZE_MAX - 1; // EndCase::kept: not looked at, nor the loss's count

struct EndCase : NamedCase {
    int end;            // 0: Esc typed; else the signal the test sends
    Out out;
    // Bytes sent on the line, all taken before the end comes. 0: sent until
    // standard output takes no more.
    size_t data;
    // The end comes while the monitor sleeps in a write of standard output
    // that cannot go; else while it is idle in its key test.
    bool held;
    int status;         // wait_exit's
    // The loss said on standard error, after "N bytes not written: ", N the
    // bytes of the capture that standard output does not hold; null: no
    // loss is said.
    const char *cause;
    size_t kept;        // bytes of the capture (the messages, then the line's bytes) that standard output holds
};

// The line's bytes: printable, but for a line feed, which the capture
// holds as CR LF.
std::string line_bytes(size_t n)
{
    std::string s = printable_pattern(n, 8);
    if (n > 1)
        s[1] = '\n';
    return s;
}

std::string captured(const std::string &line)
{
    std::string s = HEADER;
    for (char ch : line)
        s += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
    return s;
}

// Whether the monitor sleeps in a write of standard output within 5 s.
bool wait_held(pid_t monitor)
{
    for (auto until = Clock::now() + std::chrono::seconds(5); !asleep_in(monitor, SYS_write, 1); usleep(1000))
        if (Clock::now() > until)
            return false;
    return true;
}

class RunEnd : public ::testing::TestWithParam<EndCase> {};

// Every byte taken from the line that standard output could hold is there,
// in order, and the rest is said: no byte is lost unsaid, and a run that
// lost nothing says nothing. The run goes on until the end the row gives,
// and ends by it within the way out's bound; the screen was cleared on the
// terminal whatever standard output is, and the terminal is put back.
TEST_P(RunEnd, EndsAsTheRowSaysWithEveryByteTakenHeldOrSaid)
{
    const EndCase &p = GetParam();
    TempFile file("out");
    ASSERT_TRUE(file.made);
    Device com1;
    Start how;
    const char *out = p.out == Out::Terminal || p.out == Out::UnreadTerminal ? nullptr
                      : p.out == Out::File || p.out == Out::FileAtItsLimit ? A_FILE
                      : p.out == Out::FullDevice                           ? "/dev/full"
                      : p.out == Out::UnreadPipe                           ? UNREAD_PIPE
                                                                           : CLOSED_PIPE;
    how.file_limit = p.out == Out::FileAtItsLimit ? 2 * B : 0;
    Child c = start_on(com1, out, &file, how);
    ASSERT_TRUE(com1.wait_opened()) << c.errors;
    std::string line = line_bytes(p.data);
    if (p.data == 0) {
        ASSERT_TRUE(feed_until_held(com1.master, c.pid)) << "the monitor's standard output never filled";
    } else if (p.held) {
        // The last byte completes the block whose write cannot go.
        long long before = bytes_read(c.pid);
        ASSERT_EQ(write(com1.master, line.data(), line.size()), (ssize_t)line.size());
        ASSERT_TRUE(wait_read(c.pid, before, line.size()));
        ASSERT_TRUE(wait_held(c.pid)) << "not held in a write of standard output";
    } else {
        ASSERT_TRUE(com1.deliver(line));  // taken, and idle in the key test
    }
    EXPECT_TRUE(running(c)) << "ended before the end the row gives";

    auto sent = Clock::now();
    if (p.end)
        kill(c.pid, p.end);
    else
        type(c, "\x1b");
    // A terminal nobody reads stays unread: a read would let its write go.
    int status = wait_exit(c, EXIT_LIMIT_MS, p.out != Out::UnreadTerminal);
    EXPECT_EQ(status, p.status) << "-1: still running after " << EXIT_LIMIT_MS << " ms";
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
    if (p.held && status >= 0)
        printf("    %s: ended %.0f ms after the signal\n", p.name, ms);
    if (p.held) {
        EXPECT_LT(ms, WAY_OUT_LIMIT_MS);
    }
    char buf[8192];
    for (ssize_t n; (n = read(c.err, buf, sizeof buf)) > 0;)
        c.errors.append(buf, (size_t)n);

    std::string capture = captured(p.data ? line : "");
    size_t kept = p.kept == ALL ? capture.size() : p.kept;
    if (p.kept != UNSEEN) {
        std::string held;
        if (p.out == Out::Terminal) {
            size_t at = c.seen.find(HEADER);
            held = at == std::string::npos ? "" : c.seen.substr(at, capture.size());
        } else if (p.out == Out::File || p.out == Out::FileAtItsLimit) {
            held = file_content(file.path);
        } else if (p.out == Out::UnreadPipe) {
            for (ssize_t n; (n = read(c.out, buf, sizeof buf)) > 0;)
                held.append(buf, (size_t)n);
        }
        EXPECT_EQ(held.size(), kept);
        EXPECT_TRUE(held == capture.substr(0, kept)) << "not the capture's first " << kept << " bytes";
    }
    if (p.cause) {
        std::string said =
            "\r\nMONITOR: " + std::to_string(capture.size() - kept) + " bytes not written: " + p.cause + "\r\n";
        EXPECT_NE(c.errors.find(said), std::string::npos) << printable(said) << " not in " << printable(c.errors);
    } else {
        EXPECT_EQ(c.errors.find("MONITOR:"), std::string::npos) << "a run that lost nothing said it did: "
                                                                << printable(c.errors);
    }
    EXPECT_EQ(c.errors.find("bytes lost"), std::string::npos) << printable(c.errors);
    if (p.out != Out::UnreadTerminal) {
        EXPECT_NE(c.seen.find("\033[2J"), std::string::npos) << "the screen was not cleared";
    }
    EXPECT_TRUE(mode_restored(c));
}

constexpr int ESC = 0;
constexpr size_t PAGE = 4096;  // Out::UnreadPipe's size

// HEADER (56 bytes) and the line's 2000 with one LF: three blocks and most
// of a fourth.
const size_t LINE = 2000;
// A page of the capture, then 100 bytes that wait in a block not yet full.
const size_t PIPE_FULL = PAGE + 100 - 56 - 1;
// A page of the capture, then a whole block, whose write waits.
const size_t PIPE_FULL_AND_A_BLOCK = PAGE + B - 56 - 1;
const char FULL_PIPE[] = "the pipe was full at the end";

INSTANTIATE_TEST_SUITE_P(
    Ends, RunEnd,
    ::testing::Values(
        EndCase{"terminal_esc", ESC, Out::Terminal, LINE, false, 0, nullptr, ALL},
        EndCase{"terminal_sigterm", SIGTERM, Out::Terminal, LINE, false, killed_by(SIGTERM), nullptr, ALL},
        EndCase{"terminal_sighup", SIGHUP, Out::Terminal, LINE, false, killed_by(SIGHUP), nullptr, ALL},
        EndCase{"terminal_sigquit", SIGQUIT, Out::Terminal, LINE, false, killed_by(SIGQUIT), nullptr, ALL},
        EndCase{"terminal_sigusr1", SIGUSR1, Out::Terminal, LINE, false, killed_by(SIGUSR1), nullptr, ALL},
        EndCase{"terminal_sigalrm", SIGALRM, Out::Terminal, LINE, false, killed_by(SIGALRM), nullptr, ALL},
        EndCase{"terminal_sigxcpu", SIGXCPU, Out::Terminal, LINE, false, killed_by(SIGXCPU), nullptr, ALL},
        // A terminal is no capture: what it did not take is not counted.
        EndCase{"terminal_nobody_reads_sigterm", SIGTERM, Out::UnreadTerminal, 0, true, killed_by(SIGTERM), nullptr,
                UNSEEN},
        EndCase{"terminal_nobody_reads_sighup", SIGHUP, Out::UnreadTerminal, 0, true, killed_by(SIGHUP), nullptr,
                UNSEEN},
        EndCase{"file_esc", ESC, Out::File, LINE, false, 0, nullptr, ALL},
        EndCase{"file_sigterm", SIGTERM, Out::File, LINE, false, killed_by(SIGTERM), nullptr, ALL},
        EndCase{"file_sighup", SIGHUP, Out::File, LINE, false, killed_by(SIGHUP), nullptr, ALL},
        EndCase{"file_sigquit", SIGQUIT, Out::File, LINE, false, killed_by(SIGQUIT), nullptr, ALL},
        EndCase{"file_at_its_size_limit_esc", ESC, Out::FileAtItsLimit, LINE, false, 0,
                "the file is at its size limit", 2 * B},
        EndCase{"file_at_its_size_limit_sigterm", SIGTERM, Out::FileAtItsLimit, LINE, false, killed_by(SIGTERM),
                "the file is at its size limit", 2 * B},
        EndCase{"full_device_esc", ESC, Out::FullDevice, LINE, false, 0, "the device took no more", 0},
        EndCase{"full_device_sigterm", SIGTERM, Out::FullDevice, LINE, false, killed_by(SIGTERM),
                "the device took no more", 0},
        EndCase{"full_device_sighup", SIGHUP, Out::FullDevice, LINE, false, killed_by(SIGHUP),
                "the device took no more", 0},
        EndCase{"pipe_nobody_reads_full_sigterm", SIGTERM, Out::UnreadPipe, PIPE_FULL, false, killed_by(SIGTERM),
                FULL_PIPE, PAGE},
        EndCase{"pipe_nobody_reads_held_in_a_write_sigterm", SIGTERM, Out::UnreadPipe, PIPE_FULL_AND_A_BLOCK, true,
                killed_by(SIGTERM), FULL_PIPE, PAGE},
        EndCase{"pipe_nobody_reads_held_in_a_write_sighup", SIGHUP, Out::UnreadPipe, PIPE_FULL_AND_A_BLOCK, true,
                killed_by(SIGHUP), FULL_PIPE, PAGE},
        // The run goes on after its reader has gone, until Esc or a signal.
        EndCase{"pipe_whose_reader_has_gone_esc", ESC, Out::GonePipe, LINE, false, 0, "the pipe's reader has gone", 0},
        EndCase{"pipe_whose_reader_has_gone_sigterm", SIGTERM, Out::GonePipe, LINE, false, killed_by(SIGTERM),
                "the pipe's reader has gone", 0}),
    ::testing::PrintToStringParamName());

}  // namespace
