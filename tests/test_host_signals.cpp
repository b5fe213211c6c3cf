// The host monitor ended by a signal: whatever its outputs do (a pipe or a
// terminal that nobody reads), it ends soon after, by that signal, with the
// terminal put back and its link removed; a signal inside a write of
// standard output, or a second one inside the way out, puts no byte out
// twice.
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/textstream.h"
#include "tests/printable.h"

namespace {

using Clock = std::chrono::steady_clock;

// Where the monitor's standard output goes, and its standard error.
enum class Out { Terminal, File, UnreadPipe, ClosedPipe, FullDevice };
enum class Err { ToTest, SameAsOut, FullPipe };

// Of standard error's pipe, one page; of standard output's, two, soon
// full. A block that does not fit in the rest of a pipe's last page waits
// for a page of its own, while a shorter write (the report's line) still
// goes into that rest: on one page the messages and seven blocks leave
// such a rest, and the report would not wait; the second page takes eight
// whole blocks and leaves none.
constexpr int PIPE_SIZE = 4096;
constexpr int OUT_PIPE_SIZE = 8192;
constexpr int EXIT_LIMIT_MS = 10000;

using Env = std::vector<std::pair<std::string, std::string>>;

// A run of the monitor on a fresh terminal of its own (its controlling
// tty, whose master the test holds). A run still going when the test ends
// is killed: no process is left behind.
struct Monitor {
    pid_t pid = -1;
    int term = -1;        // the terminal's master: what the user would see and type
    int term_slave = -1;  // held to read the terminal's mode after the run
    int err = -1;         // standard error's read end: the test reads it, or (FullPipe) no more once full
    int err_fill = -1;    // FullPipe: the test's own write end, to fill it
    int out = -1;         // UnreadPipe: the read end, held and never read
    std::string errors;
    struct termios mode_before;

    Monitor() = default;
    Monitor(const Monitor &) = delete;
    ~Monitor()
    {
        if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        for (int fd : {term, term_slave, err, err_fill, out})
            if (fd >= 0)
                close(fd);
    }
};

// Starts the monitor. `com1` is SIMPC_COM1 (empty: a fresh pty), `link`
// SIMPC_COM1_LINK (empty: none), `file` standard output's file for
// Out::File, `file_limit` (not 0) the largest file the monitor may write.
void start(Monitor &r, Out out, Err err, const std::string &com1, const std::string &link, const char *file = nullptr,
           const Env &env = {}, rlim_t file_limit = 0)
{
    int err_pipe[2], out_pipe[2];
    if (openpty(&r.term, &r.term_slave, nullptr, nullptr, nullptr) != 0 || pipe(err_pipe) != 0 ||
        pipe(out_pipe) != 0)
        abort();
    tcgetattr(r.term_slave, &r.mode_before);
    fcntl(err_pipe[0], F_SETPIPE_SZ, PIPE_SIZE);
    fcntl(out_pipe[0], F_SETPIPE_SZ, OUT_PIPE_SIZE);
    r.pid = fork();
    if (r.pid == 0) {
        setsid();
        ioctl(r.term_slave, TIOCSCTTY, 0);
        dup2(r.term_slave, 0);
        if (out == Out::Terminal)
            dup2(r.term_slave, 1);
        else if (out == Out::UnreadPipe || out == Out::ClosedPipe)
            dup2(out_pipe[1], 1);
        else
            dup2(open(out == Out::File ? file : "/dev/full", O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
        dup2(err == Err::SameAsOut ? 1 : err_pipe[1], 2);
        close_range(3, ~0u, 0);
        if (com1.empty())
            unsetenv("SIMPC_COM1");
        else
            setenv("SIMPC_COM1", com1.c_str(), 1);
        unsetenv("SIMPC_COM2");
        setenv("SIMPC_COM1_LINK", link.empty() ? "none" : link.c_str(), 1);
        for (const auto &[name, value] : env)
            setenv(name.c_str(), value.c_str(), 1);
        struct rlimit limit = {file_limit, file_limit};
        if (file_limit && setrlimit(RLIMIT_FSIZE, &limit) != 0)
            _exit(126);
        execl(MONITOR_BINARY, MONITOR_BINARY, (char *)nullptr);
        _exit(127);
    }
    if (out == Out::ClosedPipe)  // closed before the monitor writes to it: the child has its own end
        close(out_pipe[0]);
    r.err = err_pipe[0];
    if (err == Err::FullPipe)
        r.err_fill = err_pipe[1];
    else
        close(err_pipe[1]);
    if (out == Out::UnreadPipe)
        r.out = out_pipe[0];
    else if (out != Out::ClosedPipe)
        close(out_pipe[0]);
    close(out_pipe[1]);
}

// Reads standard error until `want` has come in it, or the time is up.
bool wait_for_errors(Monitor &r, const std::string &want, int ms = 5000)
{
    for (auto until = Clock::now() + std::chrono::milliseconds(ms); r.errors.find(want) == std::string::npos;) {
        int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        struct pollfd pf = {r.err, POLLIN, 0};
        if (left <= 0)
            return false;
        if (poll(&pf, 1, left) <= 0)
            continue;
        char buf[4096];
        ssize_t n = read(r.err, buf, sizeof buf);
        if (n <= 0)
            return false;
        r.errors.append(buf, (size_t)n);
    }
    return true;
}

// What wait_exit gives for a process that a signal ended; exit statuses
// are 0 to 255, and -1 is a run that did not end in time (then killed).
constexpr int killed_by(int sig)
{
    return 256 + sig;
}

struct Exit {
    int status;
    double ms;  // from `since`
};

Exit wait_exit(Monitor &r, Clock::time_point since = Clock::now())
{
    auto until = Clock::now() + std::chrono::milliseconds(EXIT_LIMIT_MS);
    int status = 0;
    while (waitpid(r.pid, &status, WNOHANG) == 0) {
        if (Clock::now() > until) {
            kill(r.pid, SIGKILL);
            waitpid(r.pid, &status, 0);
            r.pid = -1;
            return {-1, 0};
        }
        usleep(1000);
    }
    r.pid = -1;
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - since).count();
    return {WIFEXITED(status) ? WEXITSTATUS(status) : killed_by(WTERMSIG(status)), ms};
}

// The process's state letter and, when it is in a system call, the call's
// number and first argument (/proc/PID/stat and /proc/PID/syscall).
char state_of(pid_t pid)
{
    char state = 0;
    if (FILE *f = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r")) {
        if (fscanf(f, "%*d (%*[^)]) %c", &state) != 1)
            state = 0;
        fclose(f);
    }
    return state;
}

bool asleep_in_write(pid_t pid, int fd)
{
    long call = -1;
    unsigned long arg = 0;
    if (FILE *f = fopen(("/proc/" + std::to_string(pid) + "/syscall").c_str(), "r")) {
        if (fscanf(f, "%ld %lx", &call, &arg) != 2)
            call = -1;
        fclose(f);
    }
    return call == SYS_write && arg == (unsigned long)fd && state_of(pid) == 'S';
}

// How many bytes the process has read so far (keys and line), or -1.
long long bytes_read(pid_t pid)
{
    long long n = -1;
    if (FILE *f = fopen(("/proc/" + std::to_string(pid) + "/io").c_str(), "r")) {
        if (fscanf(f, "rchar: %lld", &n) != 1)
            n = -1;
        fclose(f);
    }
    return n;
}

bool mode_restored(const Monitor &r)
{
    struct termios now;
    tcgetattr(r.term_slave, &now);
    return now.c_lflag == r.mode_before.c_lflag && now.c_iflag == r.mode_before.c_iflag &&
           now.c_oflag == r.mode_before.c_oflag;
}

std::string printable_pattern(size_t n, int seed)
{
    std::string s;
    for (size_t i = 0; i < n; i++)
        s += (char)('!' + (i * 7 + seed) % 90);
    return s;
}

const std::string HEADER = "\x1b[>5hnow open rs232c port\r\nsucceed to open rs232c port\r\n";

// A scratch directory of the test's, for COM1's link, removed at the end.
struct ScratchDir {
    std::string path;
    ScratchDir()
    {
        char d[] = "/tmp/monitor-signals-XXXXXX";
        if (mkdtemp(d))
            path = d;
    }
    ~ScratchDir()
    {
        nftw(path.c_str(), [](const char *p, const struct stat *, int, struct FTW *) { return remove(p); }, 8,
             FTW_DEPTH | FTW_PHYS);
    }
};

// Where the run is held up when the signal comes.
struct StuckCase {
    const char *name;
    Out out;
    Err err;
    int sig;
};

void PrintTo(const StuckCase &c, std::ostream *os)
{
    *os << c.name;
}

class StuckOutput : public ::testing::TestWithParam<StuckCase> {};

// The line's bytes are fed through COM1's link until the monitor sleeps
// in its write of standard output, or (standard error a full pipe) the
// pipe is filled once the monitor has started and its report is the write
// that waits. A signal then ends it by that signal, terminal put back and
// link removed, within the way out's bound; the test allows 10 s and
// prints the time it took.
TEST_P(StuckOutput, ASignalEndsTheRunAndLeavesNothingBehind)
{
    const StuckCase &p = GetParam();
    ScratchDir dir;
    ASSERT_FALSE(dir.path.empty());
    std::string link = dir.path + "/com1";
    Monitor r;
    start(r, p.out, p.err, "", link);
    if (p.err == Err::SameAsOut) {
        struct stat st;
        for (auto until = Clock::now() + std::chrono::seconds(5); lstat(link.c_str(), &st) != 0 && Clock::now() < until;)
            usleep(1000);
    } else {
        ASSERT_TRUE(wait_for_errors(r, "COM1 link: " + link + "\n")) << r.errors;
    }
    if (p.err == Err::FullPipe) {
        // Nothing to show, and a loss to say: the messages are not written
        // to /dev/full.
        for (auto until = Clock::now() + std::chrono::seconds(5); state_of(r.pid) != 'S' && Clock::now() < until;)
            usleep(1000);
        std::string fill(PIPE_SIZE, 'e');
        ASSERT_EQ(write(r.err_fill, fill.data(), fill.size()), (ssize_t)fill.size());
    } else {
        int line = open(link.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(line, 0);
        std::string chunk = printable_pattern(1024, 1);
        bool stuck = false;
        for (auto until = Clock::now() + std::chrono::seconds(10); !stuck && Clock::now() < until;) {
            if (write(line, chunk.data(), chunk.size()) < 0 && errno != EAGAIN)
                break;
            usleep(2000);
            stuck = asleep_in_write(r.pid, 1);
        }
        close(line);
        ASSERT_TRUE(stuck) << "the monitor's standard output never filled";
    }
    auto sent = Clock::now();
    kill(r.pid, p.sig);
    Exit e = wait_exit(r, sent);
    EXPECT_EQ(e.status, killed_by(p.sig)) << "-1: still running after " << EXIT_LIMIT_MS << " ms";
    if (e.status >= 0)
        printf("    %s: ended %.0f ms after the signal\n", p.name, e.ms);
    EXPECT_TRUE(mode_restored(r));
    struct stat st;
    EXPECT_NE(lstat(link.c_str(), &st), 0) << "COM1's link is left behind";
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, StuckOutput,
    ::testing::Values(StuckCase{"stdout_a_pipe_nobody_reads_TERM", Out::UnreadPipe, Err::ToTest, SIGTERM},
                      StuckCase{"stdout_a_pipe_nobody_reads_HUP", Out::UnreadPipe, Err::ToTest, SIGHUP},
                      StuckCase{"stdout_and_stderr_one_pipe_nobody_reads_TERM", Out::UnreadPipe, Err::SameAsOut,
                                SIGTERM},
                      StuckCase{"stdout_and_stderr_one_pipe_nobody_reads_HUP", Out::UnreadPipe, Err::SameAsOut,
                                SIGHUP},
                      StuckCase{"stderr_a_full_pipe_TERM", Out::FullDevice, Err::FullPipe, SIGTERM},
                      StuckCase{"stderr_a_full_pipe_HUP", Out::FullDevice, Err::FullPipe, SIGHUP},
                      StuckCase{"a_terminal_nobody_reads_TERM", Out::Terminal, Err::ToTest, SIGTERM},
                      StuckCase{"a_terminal_nobody_reads_HUP", Out::Terminal, Err::ToTest, SIGHUP}),
    [](const ::testing::TestParamInfo<StuckCase> &i) { return std::string(i.param.name); });

// A serial device for COM1: a pty pair of the test's, whose master is the
// line's far end.
struct Device {
    int master = -1;
    std::string path;
    Device()
    {
        int slave;
        char name[128];
        if (openpty(&master, &slave, name, nullptr, nullptr) != 0)
            abort();
        path = name;
        struct termios t;
        tcgetattr(slave, &t);
        cfmakeraw(&t);
        cfsetspeed(&t, B9600);
        tcsetattr(slave, TCSANOW, &t);
        close(slave);
    }
    ~Device() { close(master); }
    // The driver has programmed the port: the speed is the monitor's.
    bool wait_opened() const
    {
        for (auto until = Clock::now() + std::chrono::seconds(5); Clock::now() < until; usleep(2000)) {
            struct termios t;
            if (tcgetattr(master, &t) == 0 && cfgetospeed(&t) == B115200)
                return true;
        }
        return false;
    }
};

std::string file_content(const char *path)
{
    std::string s;
    int fd = open(path, O_RDONLY);
    char buf[4096];
    for (ssize_t n; fd >= 0 && (n = read(fd, buf, sizeof buf)) > 0;)
        s.append(buf, (size_t)n);
    if (fd >= 0)
        close(fd);
    return s;
}

// Signals raised inside writes of standard output (the host's fault
// SIMPC_SIGNAL_IN_WRITE: "SIG N before|after", N counting the writes),
// before the host writes the block or once it has.
struct InWriteCase {
    const char *name;
    Out out;           // a file, or the terminal
    const char *fault;
    int sent;          // 0: the fault's signal ends the run; else the test sends this one once the run is idle
    size_t data;       // bytes sent on the line
    size_t at_least;   // of the capture, in the file or on the terminal
};

void PrintTo(const InWriteCase &c, std::ostream *os)
{
    *os << c.name;
}

class SignalInAWrite : public ::testing::TestWithParam<InWriteCase> {};

// Every byte taken is in the output once, in order: the output is the
// capture's first part, at least up to the write the signal came in,
// the whole of it when the run was idle; the run lost nothing, and ends by
// the first signal.
TEST_P(SignalInAWrite, EveryByteTakenGoesOutOnce)
{
    const InWriteCase &p = GetParam();
    char file[] = "/tmp/monitor-out-XXXXXX";
    int fd = mkstemp(file);
    ASSERT_GE(fd, 0);
    close(fd);
    struct Unlink {
        const char *path;
        ~Unlink() { unlink(path); }
    } unlink_file{file};
    Device com1;
    Monitor r;
    start(r, p.out, Err::ToTest, com1.path, "", file, {{"SIMPC_SIGNAL_IN_WRITE", p.fault}});
    // Without bytes to send, the run may end before its open can be seen.
    ASSERT_TRUE(p.data == 0 || com1.wait_opened()) << r.errors;
    std::string data = printable_pattern(p.data, 6);
    long long before = bytes_read(r.pid);
    ASSERT_EQ(write(com1.master, data.data(), data.size()), (ssize_t)data.size());
    int sig = SIGTERM;
    if (p.sent) {
        // Taken from the line and out of the ring, and asleep in the key test.
        for (auto until = Clock::now() + std::chrono::seconds(5);
             !(bytes_read(r.pid) >= before + (long long)p.data && state_of(r.pid) == 'S') && Clock::now() < until;)
            usleep(1000);
        sig = p.sent;
        kill(r.pid, sig);
    }
    Exit e = wait_exit(r);
    EXPECT_EQ(e.status, killed_by(sig));
    std::string seen;  // all the run showed waits in the terminal
    fcntl(r.term, F_SETFL, O_NONBLOCK);
    char buf[4096];
    for (ssize_t n; (n = read(r.term, buf, sizeof buf)) > 0;)
        seen.append(buf, (size_t)n);
    std::string capture = HEADER + data;
    if (p.out == Out::File) {
        std::string got = file_content(file);
        EXPECT_GE(got.size(), p.at_least);
        EXPECT_TRUE(got == capture.substr(0, got.size())) << got.size() << " bytes, not the capture's first part";
    } else {
        // After the screen's clear and the title: what the line's bytes set
        // is put back after them.
        size_t at = seen.find(HEADER.substr(0, 5));
        ASSERT_NE(at, std::string::npos) << printable(seen);
        std::string shown = seen.substr(at, std::min(seen.find("\0337", at), seen.size()) - at);
        EXPECT_GE(shown.size(), p.at_least);
        EXPECT_TRUE(shown == capture.substr(0, shown.size())) << printable(shown);
    }
    wait_for_errors(r, "\x01never", 100);
    EXPECT_EQ(r.errors.find("MONITOR:"), std::string::npos) << printable(r.errors);
    EXPECT_TRUE(mode_restored(r));
}

constexpr size_t B = TEXT_BLOCK_SIZE;

INSTANTIATE_TEST_SUITE_P(
    Writes, SignalInAWrite,
    ::testing::Values(
        InWriteCase{"first_block_before_the_host_has_it", Out::File, "15 1 before", 0, 2000, B},
        InWriteCase{"first_block_after_the_host_has_it", Out::File, "15 1 after", 0, 2000, B},
        InWriteCase{"second_block_before_the_host_has_it", Out::File, "15 2 before", 0, 2000, 2 * B},
        InWriteCase{"second_block_after_the_host_has_it", Out::File, "15 2 after", 0, 2000, 2 * B},
        // The run idle with a partial block, ended by the test's SIGTERM:
        // the way out's flush is the first write, and a second signal
        // comes inside it.
        InWriteCase{"second_signal_before_the_way_outs_flush_has_it", Out::File, "1 1 before", SIGTERM, 100,
                    HEADER.size() + 100},
        InWriteCase{"second_signal_after_the_way_outs_flush_has_it", Out::File, "1 1 after", SIGTERM, 100,
                    HEADER.size() + 100},
        // On the terminal the first write is the messages', at the first
        // flush, shorter than a block.
        InWriteCase{"terminal_first_write_before_the_host_has_it", Out::Terminal, "15 1 before", 0, 0,
                    HEADER.size()},
        InWriteCase{"terminal_first_write_after_the_host_has_it", Out::Terminal, "15 1 after", 0, 0,
                    HEADER.size()}),
    [](const ::testing::TestParamInfo<InWriteCase> &i) { return std::string(i.param.name); });

// What standard output did, said in the loss line at Esc.
struct TookNoMoreCase {
    const char *name;
    Out out;
    rlim_t file_limit;  // Out::File: the largest file allowed
    size_t written;     // of the capture
    const char *cause;
};

void PrintTo(const TookNoMoreCase &c, std::ostream *os)
{
    *os << c.name;
}

class OutputTookNoMore : public ::testing::TestWithParam<TookNoMoreCase> {};

TEST_P(OutputTookNoMore, TheLossLineSaysWhatStandardOutputDid)
{
    const TookNoMoreCase &p = GetParam();
    char file[] = "/tmp/monitor-out-XXXXXX";
    int fd = mkstemp(file);
    ASSERT_GE(fd, 0);
    close(fd);
    struct Unlink {
        const char *path;
        ~Unlink() { unlink(path); }
    } unlink_file{file};
    Device com1;
    Monitor r;
    start(r, p.out, Err::ToTest, com1.path, "", file, {}, p.file_limit);
    ASSERT_TRUE(com1.wait_opened()) << r.errors;
    std::string data = printable_pattern(2000, 7);
    long long before = bytes_read(r.pid);
    ASSERT_EQ(write(com1.master, data.data(), data.size()), (ssize_t)data.size());
    for (auto until = Clock::now() + std::chrono::seconds(5);
         !(bytes_read(r.pid) >= before + (long long)data.size() && state_of(r.pid) == 'S') && Clock::now() < until;)
        usleep(1000);
    ASSERT_EQ(write(r.term, "\x1b", 1), 1);
    EXPECT_EQ(wait_exit(r).status, 0);
    wait_for_errors(r, "\x01never", 100);
    std::string said = "\r\nMONITOR: " + std::to_string(HEADER.size() + data.size() - p.written) +
                       " bytes not written: " + p.cause + "\r\n";
    EXPECT_NE(r.errors.find(said), std::string::npos) << printable(r.errors);
    if (p.out == Out::File) {
        std::string got = file_content(file);
        EXPECT_TRUE(got == (HEADER + data).substr(0, p.written)) << got.size();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, OutputTookNoMore,
    ::testing::Values(TookNoMoreCase{"a_pipe_whose_reader_has_gone", Out::ClosedPipe, 0, 0, "the pipe's reader has gone"},
                      TookNoMoreCase{"a_device_that_takes_nothing", Out::FullDevice, 0, 0, "the device took no more"},
                      TookNoMoreCase{"a_file_at_its_size_limit", Out::File, 2 * B, 2 * B,
                                     "the file is at its size limit"}),
    [](const ::testing::TestParamInfo<TookNoMoreCase> &i) { return std::string(i.param.name); });

}  // namespace
