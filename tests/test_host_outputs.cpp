// How the host monitor's run ends, by where its standard output goes: one
// table of the ways out (Esc, each ending signal) by the outputs (the
// terminal, read or never read, a file, a file at its size limit, a device
// that is always full, a pipe nobody reads, a pipe read slowly once the end
// has come), each row with the status it ends with, the loss it says and
// what its standard output holds at the end. Then the keys other than Esc typed while a write is held, a pipe
// whose reader goes during the run, which ends it as SIGPIPE would, and the
// causes of the loss line that come from the write that failed.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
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
    SlowPipe,        // a pipe of SLOW_PIPE_SIZE bytes, read a page at a time, slowly, from the end on
};

constexpr int SLOW_PIPE_SIZE = 16 * 4096;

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

// Reads the slow pipe until its writer has gone: two pages at a time, each
// read after a pause as long as its reader takes to deal with them, so
// that the whole takes twice the way out's bound, while each read comes
// well within it. Stops when nothing comes within EXIT_LIMIT_MS.
std::string read_slowly(int fd)
{
    std::string got;
    char pages[8192];
    struct pollfd pf = {fd, POLLIN, 0};
    for (ssize_t n = 1; n > 0 && poll(&pf, 1, EXIT_LIMIT_MS) > 0;) {
        usleep(40 * 1000);
        if ((n = read(fd, pages, sizeof pages)) > 0)
            got.append(pages, (size_t)n);
    }
    return got;
}

// Every byte taken from the line that standard output could hold is there,
// in order, and the rest is said: no byte is lost unsaid, and a run that
// lost nothing says nothing. The run goes on until the end the row gives,
// and ends by it within the way out's bound (but for a reader that takes
// its time and is waited for); the screen was cleared on the terminal
// whatever standard output is, and the terminal is put back. Keys typed
// before Esc are the program's, and none is left for the shell.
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
                                                                           : UNREAD_PIPE;
    how.file_limit = p.out == Out::FileAtItsLimit ? 2 * B : 0;
    if (p.out == Out::SlowPipe)
        how.out_pipe_size = SLOW_PIPE_SIZE;
    Child c = start_on(com1, out, &file, how);
    ASSERT_TRUE(com1.wait_opened()) << c.errors;
    std::string line = line_bytes(p.data);
    if (p.data == 0) {
        ASSERT_TRUE(feed_until_held(com1.master, c.pid)) << "the monitor's standard output never filled";
    } else if (p.held) {
        // The last byte completes the block whose write cannot go.
        long long before = bytes_read(c.pid);
        size_t sent = 0;
        struct pollfd pf = {com1.master, POLLOUT, 0};
        for (ssize_t n; sent < line.size() && poll(&pf, 1, 5000) > 0; sent += n > 0 ? (size_t)n : 0)
            n = write(com1.master, line.data() + sent, line.size() - sent);
        ASSERT_EQ(sent, line.size());
        ASSERT_TRUE(wait_read(c.pid, before, line.size()));
        ASSERT_TRUE(wait_held(c.pid)) << "not held in a write of standard output";
    } else {
        ASSERT_TRUE(com1.deliver(line));  // taken, and idle in the key test
    }
    EXPECT_TRUE(running(c)) << "ended before the end the row gives";

    auto sent = Clock::now();
    const std::string keys = "x\x1b[A\x1b";  // a letter and an arrow, then Esc
    long long keys_before = bytes_read(c.pid);
    if (p.end) {
        kill(c.pid, p.end);
    } else if (p.held) {
        type(c, keys);
        // Read while the write is held: the slow reader is behind when the
        // program sees Esc.
        EXPECT_TRUE(wait_read(c.pid, keys_before, keys.size())) << "the keys typed are not read";
    } else {
        type(c, "\x1b");
    }
    std::string read_early = p.out == Out::SlowPipe ? read_slowly(c.out) : "";
    // A terminal nobody reads stays unread: a read would let its write go.
    int status = wait_exit(c, EXIT_LIMIT_MS, p.out != Out::UnreadTerminal);
    EXPECT_EQ(status, p.status) << "-1: still running after " << EXIT_LIMIT_MS << " ms";
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
    if (p.held && status >= 0)
        printf("    %s: ended %.0f ms after %s\n", p.name, ms, p.end ? "the signal" : "Esc");
    if (p.held && p.out != Out::SlowPipe) {
        EXPECT_LT(ms, WAY_OUT_LIMIT_MS);
    }
    int left_for_the_shell = -1;
    EXPECT_EQ(ioctl(c.term_slave, FIONREAD, &left_for_the_shell), 0);
    EXPECT_EQ(left_for_the_shell, 0) << "keys typed during the run are left for the shell";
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
        } else if (p.out == Out::UnreadPipe || p.out == Out::SlowPipe) {
            held = read_early;
            for (ssize_t n; (n = read(c.out, buf, sizeof buf)) > 0;)
                held.append(buf, (size_t)n);
        }
        EXPECT_EQ(held.size(), kept);
        EXPECT_TRUE(held == capture.substr(0, kept)) << "not the capture's first " << kept << " bytes";
    }
    if (p.cause) {
        std::string count = p.kept == UNSEEN ? "" : "\r\nMONITOR: " + std::to_string(capture.size() - kept);
        std::string said = count + " bytes not written: " + p.cause + "\r\n";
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
// The same for the slow pipe.
const size_t SLOW_PIPE_FULL_AND_A_BLOCK = SLOW_PIPE_SIZE + B - 56 - 1;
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
        // What a terminal that nobody reads did not take is said as well.
        EndCase{"terminal_nobody_reads_sigterm", SIGTERM, Out::UnreadTerminal, 0, true, killed_by(SIGTERM),
                "the terminal was held up", UNSEEN},
        EndCase{"terminal_nobody_reads_sighup", SIGHUP, Out::UnreadTerminal, 0, true, killed_by(SIGHUP),
                "the terminal was held up", UNSEEN},
        // Esc typed while the program sleeps in that write: the keys are
        // read meanwhile, the write gives up on a reader that takes
        // nothing, and the program ends as at any Esc.
        EndCase{"terminal_nobody_reads_esc", ESC, Out::UnreadTerminal, 0, true, 0, "the terminal was held up", UNSEEN},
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
        EndCase{"pipe_nobody_reads_full_esc", ESC, Out::UnreadPipe, PIPE_FULL_AND_A_BLOCK, true, 0, FULL_PIPE, PAGE},
        // A reader that is behind when Esc comes, and then reads it all,
        // slowly: it is waited for, and nothing is lost.
        EndCase{"pipe_read_slowly_after_esc", ESC, Out::SlowPipe, SLOW_PIPE_FULL_AND_A_BLOCK, true, 0, nullptr,
                ALL}),
    ::testing::PrintToStringParamName());

// Keys other than Esc typed while a write of standard output is held are
// read, and change nothing: the program stays in that write, a reader that
// comes later gets every byte, and the program takes Esc at its next key
// test as ever.
TEST(KeysInAHeldWrite, OtherKeysLeaveTheWriteWaitingForItsReader)
{
    Device com1;
    Child c = start_on(com1, UNREAD_PIPE, nullptr, Start());
    ASSERT_TRUE(com1.wait_opened()) << c.errors;
    std::string line = line_bytes(PIPE_FULL_AND_A_BLOCK);
    long long before = bytes_read(c.pid);
    ASSERT_EQ(write(com1.master, line.data(), line.size()), (ssize_t)line.size());
    ASSERT_TRUE(wait_read(c.pid, before, line.size()));
    ASSERT_TRUE(wait_held(c.pid));
    const std::string keys = "x\x1b[A\x1bOPq";  // a letter, an arrow, F1, a letter
    before = bytes_read(c.pid);
    type(c, keys);
    ASSERT_TRUE(wait_read(c.pid, before, keys.size())) << "the keys typed are not read";
    EXPECT_TRUE(wait_held(c.pid)) << "the write no longer waits for its reader";
    std::string capture = captured(line), got;
    char buf[8192];
    struct pollfd pf = {c.out, POLLIN, 0};
    for (ssize_t n; got.size() < capture.size() && poll(&pf, 1, EXIT_LIMIT_MS) > 0 &&
                    (n = read(c.out, buf, sizeof buf)) > 0;)
        got.append(buf, (size_t)n);
    type(c, "\x1b");
    EXPECT_EQ(wait_exit(c, EXIT_LIMIT_MS), 0);
    for (ssize_t n; (n = read(c.out, buf, sizeof buf)) > 0;)
        got.append(buf, (size_t)n);
    EXPECT_TRUE(got == capture) << got.size() << " bytes of " << capture.size();
    EXPECT_EQ(c.errors.find("MONITOR:"), std::string::npos) << printable(c.errors);
}

// `monitor | head -c 100`, and `monitor 2>&1 | head -n 1`: the reader takes
// what it wants from standard output's pipe and goes, or (`monitor | true`)
// has gone before the monitor starts; a stream socket as standard output
// (a program that socat or inetd started) the same. The run ends then,
// idle or at the write that finds the reader gone, as SIGPIPE would end it
// (a shell sees 141): the port closed and what can be said said on
// standard error, the terminal put back and COM1's link removed. Nothing
// waits for Esc, and an announcement on standard error, the same pipe,
// does not end the run before its link is made.
struct ReaderGoneCase : NamedCase {
    Err err;
    bool gone_at_start;  // CLOSED_PIPE; else the reader takes its part of the line's bytes, then goes
    char reads_up_to;    // the reader takes what comes up to this byte, or 100 bytes when 0
    const char *said;    // on standard error, when it is not the pipe
    bool socket = false; // a stream socket instead of the pipe
};

class ReaderGone : public ::testing::TestWithParam<ReaderGoneCase> {};

TEST_P(ReaderGone, TheRunEndsAsSigpipeWouldEndIt)
{
    const ReaderGoneCase &p = GetParam();
    TempDir dir;
    std::string link = dir.path + "/com1";
    Start how;
    how.out = p.gone_at_start ? CLOSED_PIPE : UNREAD_PIPE;
    how.out_pipe_size = 65536;
    how.out_socket = p.socket;
    how.err = p.err;
    how.env = {{"SIMPC_COM1_LINK", link.c_str()}};
    Child c = start(how);
    if (!p.gone_at_start) {
        ASSERT_GE(c.out, 0);
        ASSERT_TRUE(wait_exists(link)) << c.errors;
        int line = open(link.c_str(), O_WRONLY | O_NOCTTY);
        ASSERT_GE(line, 0);
        std::string data = printable_pattern(2000, 3);
        ASSERT_EQ(write(line, data.data(), data.size()), (ssize_t)data.size());
        std::string taken;
        for (char ch; taken.size() < 100 && (p.reads_up_to == 0 || taken.empty() || taken.back() != p.reads_up_to) &&
                      read(c.out, &ch, 1) == 1;)
            taken += ch;
        close(c.out);
        c.out = -1;
        // More than a block, whatever the pipe took before, unless the run
        // has ended already.
        ssize_t more = write(line, data.data(), data.size());
        (void)more;
        close(line);
    }
    EXPECT_EQ(wait_exit(c, EXIT_LIMIT_MS), killed_by(SIGPIPE)) << printable(c.errors);
    EXPECT_TRUE(mode_restored(c));
    struct stat st;
    EXPECT_NE(lstat(link.c_str(), &st), 0) << "COM1's link is left behind";
    if (p.said) {
        EXPECT_NE(c.errors.find(p.said), std::string::npos) << printable(c.errors);
    }
}

const std::string GONE_AT_START = "\r\nMONITOR: " + std::to_string(HEADER.size()) +
                                  " bytes not written: the pipe's reader has gone\r\n";
const std::string GONE_AT_START_SOCKET = "\r\nMONITOR: " + std::to_string(HEADER.size()) +
                                         " bytes not written: the socket's reader has gone\r\n";

INSTANTIATE_TEST_SUITE_P(
    Pipelines, ReaderGone,
    ::testing::Values(
        ReaderGoneCase{"head_c_100", Err::Read, false, 0, " bytes not written: the pipe's reader has gone\r\n"},
        ReaderGoneCase{"errors_too_head_n_1", Err::AsOut, false, '\n', nullptr},
        ReaderGoneCase{"gone_at_the_start", Err::Read, true, 0, GONE_AT_START.c_str()},
        ReaderGoneCase{"gone_at_the_start_errors_too", Err::AsOut, true, 0, nullptr},
        ReaderGoneCase{"socket_head_c_100", Err::Read, false, 0, " bytes not written: the socket's reader has gone\r\n",
                       true},
        ReaderGoneCase{"socket_gone_at_the_start", Err::Read, true, 0, GONE_AT_START_SOCKET.c_str(), true}),
    ::testing::PrintToStringParamName());

// What standard output did, from the write that did not go whole: a size
// limit inside a block (the write comes back short; the write of its rest
// says why), the same limit on a file opened to append, a file open for
// reading only (an error no other line names: its own words), and a pipe
// that another program made non-blocking, full at a signal's end (a
// write that would block is waited for, and its EAGAIN is not the cause).
struct CauseCase : NamedCase {
    const char *out;          // "file" (a file of the test's) or UNREAD_PIPE
    int flags;                // how the file is opened
    size_t found;             // bytes in the file already
    rlim_t file_limit;        // the largest file allowed, or 0
    size_t data;              // sent on the line
    int sig;                  // ends the run, once the line's bytes are in; 0: Esc
    size_t written;           // of the capture
    const char *cause;
};

class OutputCause : public ::testing::TestWithParam<CauseCase> {};

TEST_P(OutputCause, TheLossLineSaysTheCauseOfTheWriteThatFailed)
{
    const CauseCase &p = GetParam();
    std::string found = printable_pattern(p.found, 9);
    TempFile file("out", found);
    ASSERT_TRUE(file.made);
    Device com1;
    Start how;
    how.com1 = com1.path.c_str();
    how.out = p.out == UNREAD_PIPE ? UNREAD_PIPE : file.path;
    how.out_flags = p.flags;
    how.out_nonblocking = p.out == UNREAD_PIPE;
    how.file_limit = p.file_limit;
    Child c = start(how);
    ASSERT_TRUE(com1.wait_opened()) << c.errors;
    std::string data = printable_pattern(p.data, 7);
    ASSERT_TRUE(com1.deliver(data));
    if (p.sig)
        kill(c.pid, p.sig);
    else
        type(c, "\x1b");
    EXPECT_EQ(wait_exit(c, EXIT_LIMIT_MS), p.sig ? killed_by(p.sig) : 0);
    std::string capture = HEADER + data;
    std::string said = "\r\nMONITOR: " + std::to_string(capture.size() - p.written) +
                       " bytes not written: " + p.cause + "\r\n";
    EXPECT_NE(c.errors.find(said), std::string::npos) << printable(c.errors);
    std::string got;
    if (p.out == UNREAD_PIPE) {
        char buf[8192];
        for (ssize_t n; (n = read(c.out, buf, sizeof buf)) > 0;)
            got.append(buf, (size_t)n);
    } else {
        got = file_content(file.path).substr(found.size());
    }
    EXPECT_TRUE(got == capture.substr(0, p.written)) << got.size();
}

constexpr int TRUNCATED = O_WRONLY | O_CREAT | O_TRUNC;
// The pipe's 4096 bytes: the messages and the blocks that fill it, then
// a ninth block that waits.
const size_t FILLS_THE_PIPE_AND_A_BLOCK = 4096 - HEADER.size() + 512;

INSTANTIATE_TEST_SUITE_P(
    Outputs, OutputCause,
    ::testing::Values(
        CauseCase{"a_size_limit_inside_a_block", "file", TRUNCATED, 0, 1000, 2000, 0, 1000,
                  "the file is at its size limit"},
        CauseCase{"appended_under_a_size_limit", "file", O_WRONLY | O_APPEND, 700, 2048, 2000, 0, 2048 - 700,
                  "the file is at its size limit"},
        CauseCase{"a_file_open_for_reading_only", "file", O_RDONLY, 0, 0, 2000, 0, 0, "bad file descriptor"},
        CauseCase{"a_non_blocking_pipe_full_at_the_end", UNREAD_PIPE, 0, 0, 0, FILLS_THE_PIPE_AND_A_BLOCK, SIGTERM,
                  4096, "the pipe was full at the end"}),
    ::testing::PrintToStringParamName());

}  // namespace
