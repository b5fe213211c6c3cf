// Who else holds a device the monitor is given, as real processes hold it:
// the line's far end (a program that makes pty pairs, a test harness) is
// welcome, a second reader is refused and named however it opened the
// device, and whatever other programs named (a process, a path) reaches
// the terminal only as text.
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <linux/capability.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/printable.h"

namespace {

using Clock = std::chrono::steady_clock;

const char OPENED[] = "succeed to open rs232c port\r\n";

// A child process of the test, killed and reaped by its pid whatever the
// test's outcome.
struct Proc {
    pid_t pid = -1;
    bool reaped = false;

    Proc() = default;
    Proc(const Proc &) = delete;
    Proc &operator=(const Proc &) = delete;
    ~Proc() { end(); }
    void end()
    {
        if (pid > 0 && !reaped) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        reaped = true;
    }
};

// A scratch directory, removed with all it holds.
struct TempDir {
    std::string path;
    explicit TempDir(mode_t mode = 0700)
    {
        char d[] = "/tmp/monitor-holders-XXXXXX";
        if (!mkdtemp(d) || chmod(d, mode) != 0)
            abort();
        path = d;
    }
    ~TempDir()
    {
        nftw(path.c_str(), [](const char *p, const struct stat *, int, struct FTW *) { return remove(p); }, 16,
             FTW_DEPTH | FTW_PHYS);
    }
};

// A pty of the test's, whose master the test holds as the line's far end;
// nobody holds the slave, the device the monitor is given.
struct Pty {
    int master = -1;
    std::string path;
    Pty()
    {
        int slave = -1;
        char name[128];
        if (openpty(&master, &slave, name, nullptr, nullptr) != 0)
            abort();
        struct termios t;
        tcgetattr(slave, &t);
        cfmakeraw(&t);
        tcsetattr(slave, TCSANOW, &t);
        close(slave);
        path = name;
    }
    ~Pty()
    {
        if (master >= 0)
            close(master);
    }
};

// The terminal's exclusive mode, read through a moment's open of `path`:
// root's open passes the mode by, another user's is refused by it, which
// says as much. -1 when neither tells.
int exclusive(const std::string &path)
{
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return errno == EBUSY ? 1 : -1;
    int on = -1;
    if (ioctl(fd, TIOCGEXCL, &on) != 0)
        on = -1;
    close(fd);
    return on;
}

// What a monitor run showed on its terminal and said on standard error.
struct Monitor {
    Proc proc;
    int term = -1;  // the terminal's master side
    int err = -1;
    std::string seen, errors;
    ~Monitor()
    {
        proc.end();
        close(term);
        close(err);
    }
};

// For Start::com1: the path of the terminal the monitor runs on.
const char OWN_TERMINAL[] = "own terminal";

struct Start {
    const char *com1 = "pty";
    const char *link = "none";  // SIMPC_COM1_LINK
    bool tty_only = false;      // standard descriptors on /dev/null: the terminal only the controlling one
    uid_t user = 0;             // not 0: run as this user and group, keeping the privilege
    const char *binary = MONITOR_BINARY;  // of exclusive mode (CAP_SYS_ADMIN), for a test as root
};

// Starts the monitor on a fresh terminal of its own, its controlling
// terminal; standard output is that terminal unless `tty_only`.
void start(Monitor &m, const Start &s)
{
    int slave = -1, err_pipe[2];
    if (openpty(&m.term, &slave, nullptr, nullptr, nullptr) != 0 || pipe(err_pipe) != 0)
        abort();
    std::string own = ptsname(m.term);
    m.proc.pid = fork();
    if (m.proc.pid == 0) {
        setsid();
        ioctl(slave, TIOCSCTTY, 0);
        int null = open("/dev/null", O_RDWR);
        dup2(s.tty_only ? null : slave, 0);
        dup2(s.tty_only ? null : slave, 1);
        dup2(err_pipe[1], 2);
        close_range(3, ~0u, 0);
        setenv("SIMPC_COM1", s.com1 == OWN_TERMINAL ? own.c_str() : s.com1, 1);
        setenv("SIMPC_COM1_LINK", s.link, 1);
        unsetenv("SIMPC_COM2");
        if (s.user != 0) {
            struct __user_cap_header_struct head = {_LINUX_CAPABILITY_VERSION_3, 0};
            struct __user_cap_data_struct caps[2] = {};
            caps[0].effective = caps[0].permitted = caps[0].inheritable = 1u << CAP_SYS_ADMIN;
            if (prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0 || setgroups(0, nullptr) != 0 ||
                setresgid(s.user, s.user, s.user) != 0 || setresuid(s.user, s.user, s.user) != 0 ||
                syscall(SYS_capset, &head, caps) != 0 ||
                prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_SYS_ADMIN, 0, 0) != 0)
                _exit(126);
        }
        execl(s.binary, s.binary, (char *)nullptr);
        _exit(127);
    }
    close(slave);
    close(err_pipe[1]);
    m.err = err_pipe[0];
}

// Reads the terminal and standard error for up to `ms`, or until `want`
// has shown on the one (`on_errors` false) or the other.
bool wait_for(Monitor &m, const std::string &want, bool on_errors = false, int ms = 5000)
{
    auto until = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        if ((on_errors ? m.errors : m.seen).find(want) != std::string::npos)
            return true;
        int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0)
            return false;
        struct pollfd fds[2] = {{m.term, POLLIN, 0}, {m.err, POLLIN, 0}};
        if (poll(fds, 2, left) <= 0)
            continue;
        char buf[4096];
        ssize_t n;
        if ((fds[0].revents & POLLIN) && (n = read(m.term, buf, sizeof buf)) > 0)
            m.seen.append(buf, (size_t)n);
        if (fds[1].revents & (POLLIN | POLLHUP)) {
            if ((n = read(m.err, buf, sizeof buf)) > 0)
                m.errors.append(buf, (size_t)n);
            else
                fds[1].fd = -1, usleep(10000);
        }
    }
}

// The exit status, 256 + the signal, or -1 when it has not ended in `ms`
// (it is then killed).
int wait_exit(Monitor &m, int ms = 5000)
{
    auto until = Clock::now() + std::chrono::milliseconds(ms);
    int status = 0;
    while (waitpid(m.proc.pid, &status, WNOHANG) == 0) {
        if (Clock::now() > until) {
            m.proc.end();
            return -1;
        }
        wait_for(m, "\x01never", false, 20);
    }
    m.proc.reaped = true;
    wait_for(m, "\x01never", true, 50);  // what is left on standard error
    return WIFEXITED(status) ? WEXITSTATUS(status) : 256 + WTERMSIG(status);
}

// The rest of the line on standard error that begins with `what`.
std::string said(Monitor &m, const std::string &what)
{
    wait_for(m, what, true);
    size_t at = m.errors.find(what);
    size_t end = at == std::string::npos ? at : m.errors.find('\n', at);
    return end == std::string::npos ? "" : m.errors.substr(at + what.size(), end - at - what.size());
}

// Standard error holds text only: printable ASCII, line by line.
bool only_text(const std::string &s)
{
    for (unsigned char c : s)
        if ((c < 0x20 && c != '\n') || c >= 0x7F)
            return false;
    return true;
}

std::string comm_of(pid_t pid)
{
    char buf[64] = {};
    int fd = open(("/proc/" + std::to_string(pid) + "/comm").c_str(), O_RDONLY);
    ssize_t n = fd >= 0 ? read(fd, buf, sizeof buf - 1) : -1;
    if (fd >= 0)
        close(fd);
    return n > 0 ? std::string(buf, (size_t)n - 1) : "";
}

// How a holder has the device open.
enum class How {
    cat,          // cat reads it, opened by its path
    exclusive,    // cat reads it, and put it in exclusive mode first (as root, whom the mode lets by)
    dev_tty,      // cat reads its controlling terminal, which the device is, through /dev/tty
    outside_dev,  // cat reads it through a node outside /dev (devpts mounted elsewhere, as in a container)
    named,        // a process that has given itself a name of escape sequences
    pair,         // a program that made the pty: it holds the master and the slave
};

// A name that would retitle and clear the terminal, then a C1 CSI.
const char HOSTILE_NAME[] = "\033]0;x\a\033[2J\x9b";

// Starts a process that has `path` open as `how` says (How::pair: with
// `master`, the pty's master, besides), and returns once it has; false,
// and `*why` says why, when it cannot be had here.
bool hold(Proc &p, How how, const std::string &path, std::string *why, int master = -1)
{
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0)
        abort();
    TempDir *mount_dir = how == How::outside_dev ? new TempDir : nullptr;
    p.pid = fork();
    if (p.pid == 0) {
        close(ready[0]);
        auto fail = [&](char c) {
            if (write(ready[1], &c, 1) != 1)
                _exit(125);
            _exit(126);
        };
        int fd = -1;
        if (how == How::dev_tty) {
            setsid();
            int dev = open(path.c_str(), O_RDWR);
            if (dev < 0 || ioctl(dev, TIOCSCTTY, 0) != 0)
                fail('E');
            close(dev);
            fd = open("/dev/tty", O_RDONLY);
        } else if (how == How::outside_dev) {
            if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount("/dev/pts", mount_dir->path.c_str(), nullptr, MS_BIND, nullptr) != 0)
                fail('P');
            fd = open((mount_dir->path + path.substr(path.rfind('/'))).c_str(), O_RDONLY | O_NOCTTY);
        } else {
            fd = open(path.c_str(), O_RDONLY | O_NOCTTY);
        }
        if (fd < 0 || (how == How::exclusive && ioctl(fd, TIOCEXCL) != 0))
            fail('E');
        int null = open("/dev/null", O_WRONLY);
        int far = how == How::pair ? fcntl(master, F_DUPFD, 10) : -1;  // above the numbers given next
        dup2(fd, 0);
        dup2(null, 1);
        dup2(ready[1], 3);  // closed at cat's exec: the harness writes its word
        fcntl(3, F_SETFD, how == How::named || how == How::pair ? 0 : FD_CLOEXEC);
        if (how == How::pair)
            dup2(far, 4);
        close_range(how == How::pair ? 5 : 4, ~0u, 0);
        if (how == How::named || how == How::pair) {
            if (how == How::named)
                prctl(PR_SET_NAME, HOSTILE_NAME, 0, 0, 0);
            if (write(3, "R", 1) != 1)
                _exit(125);
            for (;;)
                pause();
        }
        execlp("cat", "cat", (char *)nullptr);  // the ready pipe closes at exec
        _exit(127);
    }
    close(ready[1]);
    char c = 0;
    struct pollfd ready_in = {ready[0], POLLIN, 0};
    ssize_t n = poll(&ready_in, 1, 5000) == 1 ? read(ready[0], &c, 1) : -1;
    close(ready[0]);
    delete mount_dir;  // the mount is the child's own, in its namespace
    if (n == 1 && c == 'P')
        *why = "mounting devpts elsewhere needs root";
    else if (n != 0 && c != 'R')
        *why = "the holder could not open the device";
    return n == 0 || (n == 1 && c == 'R');
}

// The line's far end is not a second reader: the monitor takes a pty whose
// master (and slave) a program holds, and hears what is written into the
// other side; a second reader of the same end is still refused and named,
// and the device is left as it was found, not in exclusive mode.
struct FarEndCase {
    const char *name;
    bool socat;          // the pair is socat's; else the test's own child holds both ends
    How second_reader;   // How::pair: none
};

void PrintTo(const FarEndCase &c, std::ostream *os)
{
    *os << c.name;
}

class FarEnd : public ::testing::TestWithParam<FarEndCase> {};

TEST_P(FarEnd, IsNotASecondReader)
{
    const FarEndCase &p = GetParam();
    TempDir dir;
    std::string a = dir.path + "/A", b = dir.path + "/B";
    Proc far_end;
    Pty pty;
    int into = -1;  // what is written here reaches the monitor's line
    std::string why;
    if (p.socat) {
        if (system("command -v socat >/dev/null") != 0)
            GTEST_SKIP() << "socat is not installed";
        far_end.pid = fork();
        if (far_end.pid == 0) {
            close_range(3, ~0u, 0);
            std::string left = "pty,raw,echo=0,link=" + a, right = "pty,raw,echo=0,link=" + b;
            execlp("socat", "socat", left.c_str(), right.c_str(), (char *)nullptr);
            _exit(127);
        }
        struct stat st;
        for (auto until = Clock::now() + std::chrono::seconds(5);
             (stat(a.c_str(), &st) != 0 || stat(b.c_str(), &st) != 0) && Clock::now() < until;)
            usleep(2000);
        into = open(b.c_str(), O_WRONLY | O_NOCTTY);
        ASSERT_GE(into, 0) << "socat made no pair";
    } else {
        ASSERT_TRUE(hold(far_end, How::pair, pty.path, &why, pty.master)) << why;
        into = dup(pty.master);
        a = pty.path;
    }
    Proc reader;
    if (p.second_reader != How::pair) {
        ASSERT_TRUE(hold(reader, p.second_reader, a, &why)) << why;
    }

    Monitor m;
    start(m, {a.c_str()});
    if (p.second_reader == How::pair) {
        ASSERT_TRUE(wait_for(m, OPENED)) << printable(m.errors);
        ASSERT_EQ(write(into, "hello\n", 6), 6);
        EXPECT_TRUE(wait_for(m, "hello\r\n")) << printable(m.seen);
        ASSERT_EQ(write(m.term, "\x1b", 1), 1);
        EXPECT_EQ(wait_exit(m), 0) << printable(m.errors);
    } else {
        EXPECT_EQ(wait_exit(m), 2);
        EXPECT_EQ(said(m, "COM1: " + a), " is taken: cat (pid " + std::to_string(reader.pid) + ") has it open")
            << printable(m.errors);
        EXPECT_EQ(exclusive(a), 0) << "a refused device was left in exclusive mode";
    }
    close(into);
}

INSTANTIATE_TEST_SUITE_P(Holders, FarEnd,
                         ::testing::Values(FarEndCase{"socat_pair", true, How::pair},
                                           FarEndCase{"socat_pair_and_a_reader", true, How::cat},
                                           FarEndCase{"pair_in_one_process", false, How::pair},
                                           FarEndCase{"pair_in_one_process_and_a_reader", false, How::cat}),
                         [](const ::testing::TestParamInfo<FarEndCase> &i) { return std::string(i.param.name); });

// A second reader however it opened the device: the monitor is refused
// with status 2, names it, shown as text whatever its name holds, and
// leaves the device as it found it.
struct ReaderCase {
    const char *name;
    How how;
    const char *shown;  // its name as the refusal shows it
    int exclusive;      // the device's exclusive mode after the refusal: as the holder left it
};

void PrintTo(const ReaderCase &c, std::ostream *os)
{
    *os << c.name;
}

class SecondReader : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(SecondReader, IsRefusedAndNamed)
{
    const ReaderCase &p = GetParam();
    Pty dev;
    Proc reader;
    std::string why;
    if (!hold(reader, p.how, dev.path, &why))
        GTEST_SKIP() << why;
    ASSERT_EQ(comm_of(reader.pid), p.how == How::named ? HOSTILE_NAME : "cat");
    ASSERT_EQ(exclusive(dev.path), p.exclusive);
    Monitor m;
    start(m, {dev.path.c_str()});
    EXPECT_EQ(wait_exit(m), 2);
    EXPECT_EQ(said(m, "COM1: " + dev.path),
              std::string(" is taken: ") + p.shown + " (pid " + std::to_string(reader.pid) + ") has it open")
        << printable(m.errors);
    EXPECT_TRUE(only_text(m.errors)) << printable(m.errors);
    EXPECT_EQ(exclusive(dev.path), p.exclusive) << "the refusal changed the device's exclusive mode";
}

INSTANTIATE_TEST_SUITE_P(
    Holders, SecondReader,
    ::testing::Values(ReaderCase{"by_its_path", How::cat, "cat", 0},
                      ReaderCase{"by_its_path_in_exclusive_mode", How::exclusive, "cat", 1},
                      ReaderCase{"through_dev_tty", How::dev_tty, "cat", 0},
                      ReaderCase{"through_a_node_outside_dev", How::outside_dev, "cat", 0},
                      ReaderCase{"named_in_escape_sequences", How::named, "\\x1B]0;x\\x07\\x1B[2J\\x9B", 0}),
    [](const ::testing::TestParamInfo<ReaderCase> &i) { return std::string(i.param.name); });

// Paths the user named, with bytes that would retitle or clear the
// terminal: every message that shows one (the announced device, the
// title, a device that cannot be opened, the link, a hang-up) shows it as
// text. `hostile` stands for a file name in a scratch directory made of
// such bytes.
struct ShownCase {
    const char *name;
    const char *com1;  // "device": a link named `hostile` to the test's pty; else SIMPC_COM1
    const char *link;  // SIMPC_COM1_LINK: "hostile" or "none"
    const char *line;  // the message, with %s for the escaped path
    int status;        // -1: the run goes on until the test ends it
};

TEST(OutsideText, PathsReachTheTerminalEscaped)
{
    const char hostile[] = "\033]0;T\a\033[2J\x9b";
    const ShownCase cases[] = {
        {"announced_device_and_title", "device", "none", "COM1: %s\n", -1},
        {"cannot_open", "hostile", "none", "COM1: cannot open %s: No such file or directory\n", 2},
        {"link", "pty", "hostile", "COM1 link: %s\n", -1},
    };
    for (const ShownCase &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Pty pty;
        std::string path = dir.path + "/" + hostile;
        std::string shown = dir.path + "/\\x1B]0;T\\x07\\x1B[2J\\x9B";
        std::string com1 = strcmp(c.com1, "pty") == 0 ? "pty" : path;
        std::string link = strcmp(c.link, "none") == 0 ? "none" : path;
        if (strcmp(c.com1, "device") == 0) {
            ASSERT_EQ(symlink(pty.path.c_str(), path.c_str()), 0);
        }
        Monitor m;
        start(m, {com1.c_str(), link.c_str()});
        std::string line = c.line;
        line.replace(line.find("%s"), 2, shown);
        EXPECT_TRUE(wait_for(m, line, true)) << printable(m.errors);
        if (c.status >= 0) {
            EXPECT_EQ(wait_exit(m), c.status);
        } else {
            EXPECT_TRUE(wait_for(m, OPENED)) << printable(m.seen);
        }
        if (strcmp(c.com1, "device") == 0) {
            EXPECT_NE(m.seen.find("\033]0;COM1: " + shown + "\a"), std::string::npos) << printable(m.seen);
            close(pty.master);  // the pty hangs up
            pty.master = -1;
            EXPECT_TRUE(wait_for(m, "COM1: " + shown + " hung up\n", true)) << printable(m.errors);
        }
        EXPECT_EQ(m.seen.find(hostile), std::string::npos) << printable(m.seen);
        EXPECT_TRUE(only_text(m.errors)) << printable(m.errors);
    }
}

// The monitor's own terminal is refused as a line even when it is only its
// controlling terminal (standard input, output and error are elsewhere):
// the terminal's keys would be read as line bytes.
TEST(OwnTerminal, OnlyTheControllingTerminalIsStillRefused)
{
    Monitor m;
    Start s;
    s.com1 = OWN_TERMINAL;
    s.tty_only = true;
    start(m, s);
    EXPECT_EQ(wait_exit(m), 2);
    std::string own = ptsname(m.term);
    EXPECT_EQ(said(m, "COM1: " + own), " is the terminal the monitor runs on: a line needs a device of its own")
        << printable(m.errors);
}

// The lock beside the exclusive mode: a program that the mode lets by (one
// with CAP_SYS_ADMIN) and that cannot look into the first run's
// descriptors (another user's) is kept off the device by the lock alone.
TEST(ExclusiveHold, TheLockKeepsOffAProgramTheModeLetsByAndTheScanCannotSee)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to start a program of another user with CAP_SYS_ADMIN";
    // The clone may lie under a folder only root may enter: the other user
    // runs a copy.
    TempDir bin(0755);
    std::string copy = bin.path + "/monitor";
    std::string cmd = std::string("cp '") + MONITOR_BINARY + "' '" + copy + "' && chmod 0755 '" + copy + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    Pty dev;
    ASSERT_EQ(chmod(dev.path.c_str(), 0666), 0);
    Monitor first;
    start(first, {dev.path.c_str()});
    ASSERT_TRUE(wait_for(first, OPENED)) << printable(first.errors);

    Monitor second;
    Start s;
    s.com1 = dev.path.c_str();
    s.user = 65534;
    s.binary = copy.c_str();
    start(second, s);
    int status = wait_exit(second);
    ASSERT_NE(status, 126) << "could not become user 65534 with CAP_SYS_ADMIN";
    EXPECT_EQ(status, 2) << printable(second.errors);
    EXPECT_EQ(said(second, "COM1: " + dev.path), " is taken: another program has it open") << printable(second.errors);

    ASSERT_EQ(write(first.term, "\x1b", 1), 1);
    EXPECT_EQ(wait_exit(first), 0);
}

// COM1's link, replaced while the run goes on by a link of the user's own
// to the same pty, is the user's: the run's end leaves it.
TEST(Com1LinkReplaced, ByTheUsersOwnLinkToTheSamePtyIsLeftAlone)
{
    TempDir dir;
    std::string at = dir.path + "/com1", made = dir.path + "/new";
    Monitor m;
    start(m, {"pty", at.c_str()});
    std::string pty = said(m, "COM1: ");
    ASSERT_EQ(said(m, "COM1 link: "), at);
    ASSERT_TRUE(wait_for(m, OPENED)) << printable(m.errors);
    ASSERT_EQ(symlink(pty.c_str(), made.c_str()), 0);
    ASSERT_EQ(rename(made.c_str(), at.c_str()), 0);
    ASSERT_EQ(write(m.term, "\x1b", 1), 1);
    EXPECT_EQ(wait_exit(m), 0);
    char target[256];
    ssize_t n = readlink(at.c_str(), target, sizeof target);
    EXPECT_EQ(n > 0 ? std::string(target, (size_t)n) : "", pty) << "the user's link was removed";
}

}  // namespace
