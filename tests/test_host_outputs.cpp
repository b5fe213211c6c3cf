// The host monitor's standard output, and how the run ends by where it
// goes: a pipe whose reader has gone ends the run as SIGPIPE ends a Linux
// program; a write that did not go whole is said by its own cause.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "tests/host_child.h"
#include "tests/host_setup.h"
#include "tests/named_case.h"
#include "tests/printable.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int EXIT_LIMIT_MS = 10000;

// Waits until `path` (COM1's link) is there.
bool wait_link(const std::string &path)
{
    struct stat st;
    for (auto until = Clock::now() + std::chrono::seconds(5); Clock::now() < until; usleep(1000))
        if (lstat(path.c_str(), &st) == 0)
            return true;
    return false;
}

// `monitor | head -c 100`, and `monitor 2>&1 | head -n 1`: the reader takes
// what it wants from standard output's pipe and goes. The next write finds
// the pipe without a reader, and the run ends then, as SIGPIPE would end it
// (a shell sees 141): the port closed and what can be said said on
// standard error, the terminal put back and COM1's link removed. Nothing
// waits: the line's later bytes go nowhere.
struct ReaderGoneCase : NamedCase {
    Err err;
    char reads_up_to;  // the reader takes what comes up to this byte, or 100 bytes when 0
    const char *said;  // on standard error, when it is not the pipe
};

class ReaderGone : public ::testing::TestWithParam<ReaderGoneCase> {};

TEST_P(ReaderGone, TheRunEndsAsSigpipeWouldEndIt)
{
    const ReaderGoneCase &p = GetParam();
    TempDir dir;
    std::string link = dir.path + "/com1";
    Start how;
    how.out = UNREAD_PIPE;
    how.out_pipe_size = 65536;
    how.err = p.err;
    how.env = {{"SIMPC_COM1_LINK", link.c_str()}};
    Child c = start(how);
    ASSERT_GE(c.out, 0);
    ASSERT_TRUE(wait_link(link)) << c.errors;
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
    // Enough for more than a block whatever the pipe took before.
    ASSERT_EQ(write(line, data.data(), data.size()), (ssize_t)data.size());
    close(line);
    EXPECT_EQ(wait_exit(c, EXIT_LIMIT_MS), killed_by(SIGPIPE)) << printable(c.errors);
    EXPECT_TRUE(mode_restored(c));
    struct stat st;
    EXPECT_NE(lstat(link.c_str(), &st), 0) << "COM1's link is left behind";
    if (p.said) {
        EXPECT_NE(c.errors.find(p.said), std::string::npos) << printable(c.errors);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Pipelines, ReaderGone,
    ::testing::Values(ReaderGoneCase{"head_c_100", Err::Read, 0, " bytes not written: the pipe's reader has gone\r\n"},
                      ReaderGoneCase{"errors_too_head_n_1", Err::AsOut, '\n', nullptr}),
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
