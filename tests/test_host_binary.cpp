// The host monitor as a user runs it: on a terminal, with COM1 on a
// pseudo-terminal that the simulated PC announces.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <ftw.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "tests/printable.h"
#include "tests/sim_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;


struct Child {
    pid_t pid = -1;
    int term = -1;        // the terminal's master side: what the user sees and types
    int term_slave = -1;  // held to read the terminal's mode after the run
    int err = -1;
    std::string seen;     // everything the terminal showed
    std::string errors;
    struct termios mode_before;
};

// Where the monitor's standard output goes when it is not the terminal.
constexpr const char *CLOSED_PIPE = "closed pipe";

// Settings given to the monitor: a null value unsets the variable.
using Env = std::vector<std::pair<std::string, const char *>>;

// Starts the monitor on a fresh terminal of its own (its controlling tty).
// Standard output is the terminal, a file, or a pipe nobody reads. No link
// to COM1 is made unless `env` asks for one.
// `typed_ahead` is typed on the terminal before the monitor starts.
Child start(const char *com1_setting, const char *stdout_file = nullptr, const Env &env = {},
            const char *typed_ahead = nullptr)
{
    Child c;
    int err_pipe[2], out_pipe[2];
    if (openpty(&c.term, &c.term_slave, nullptr, nullptr, nullptr) != 0 || pipe(err_pipe) != 0 ||
        pipe(out_pipe) != 0)
        abort();
    tcgetattr(c.term_slave, &c.mode_before);
    if (typed_ahead && write(c.term, typed_ahead, strlen(typed_ahead)) != (ssize_t)strlen(typed_ahead))
        abort();
    c.pid = fork();
    if (c.pid == 0) {
        setsid();
        ioctl(c.term_slave, TIOCSCTTY, 0);
        dup2(c.term_slave, 0);
        if (stdout_file == CLOSED_PIPE) {
            close(out_pipe[0]);
            dup2(out_pipe[1], 1);
        } else if (stdout_file) {
            int f = open(stdout_file, O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(f, 1);
        } else {
            dup2(c.term_slave, 1);
        }
        dup2(err_pipe[1], 2);
        if (com1_setting)
            setenv("SIMPC_COM1", com1_setting, 1);
        else
            unsetenv("SIMPC_COM1");
        unsetenv("SIMPC_COM2");
        setenv("SIMPC_COM1_LINK", "none", 1);
        for (const auto &[name, value] : env) {
            if (value)
                setenv(name.c_str(), value, 1);
            else
                unsetenv(name.c_str());
        }
        execl(MONITOR_BINARY, MONITOR_BINARY, (char *)nullptr);
        _exit(127);
    }
    close(err_pipe[1]);
    close(out_pipe[0]);
    close(out_pipe[1]);
    c.err = err_pipe[0];
    return c;
}

// Reads the terminal and the error stream until `want` has shown on the
// one or the other, or the time is up.
bool wait_for(Child &c, const std::string &want, bool on_errors = false, int ms = 5000)
{
    auto until = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        const std::string &s = on_errors ? c.errors : c.seen;
        if (s.find(want) != std::string::npos)
            return true;
        int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0)
            return false;
        struct pollfd fds[2] = {{c.term, POLLIN, 0}, {c.err, POLLIN, 0}};
        if (poll(fds, 2, left) <= 0)
            continue;
        char buf[4096];
        if (fds[0].revents & POLLIN) {
            ssize_t n = read(c.term, buf, sizeof buf);
            if (n > 0)
                c.seen.append(buf, (size_t)n);
        }
        if (fds[1].revents & (POLLIN | POLLHUP)) {
            ssize_t n = read(c.err, buf, sizeof buf);
            if (n > 0)
                c.errors.append(buf, (size_t)n);
            else if (!(fds[0].revents & POLLIN))
                usleep(10000);
        }
    }
}

// The rest of the line that begins with `what` on the error stream; empty
// when no such line came.
std::string announced(Child &c, const std::string &what)
{
    auto until = Clock::now() + std::chrono::milliseconds(5000);
    for (;;) {
        size_t at = c.errors.find(what);
        size_t end = at == std::string::npos ? at : c.errors.find('\n', at);
        if (end != std::string::npos)
            return c.errors.substr(at + what.size(), end - at - what.size());
        if (Clock::now() > until)
            return "";
        wait_for(c, "\x01never", true, 20);
    }
}

std::string com1_path(Child &c)
{
    return announced(c, "COM1: ");
}

int wait_exit(Child &c, int ms = 5000)
{
    auto until = Clock::now() + std::chrono::milliseconds(ms);
    int status = 0;
    while (waitpid(c.pid, &status, WNOHANG) == 0) {
        if (Clock::now() > until) {
            kill(c.pid, SIGKILL);
            waitpid(c.pid, &status, 0);
            return -1;
        }
        wait_for(c, "\x01never", false, 20);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool mode_restored(const Child &c)
{
    struct termios now;
    tcgetattr(c.term_slave, &now);
    return now.c_lflag == c.mode_before.c_lflag && now.c_iflag == c.mode_before.c_iflag &&
           now.c_oflag == c.mode_before.c_oflag;
}

void finish(Child &c)
{
    close(c.term);
    close(c.term_slave);
    close(c.err);
}

void type(const Child &c, const std::string &keys)
{
    ASSERT_EQ(write(c.term, keys.data(), keys.size()), (ssize_t)keys.size());
}

TEST(HostBinary, ShowsWhatIsWrittenIntoTheAnnouncedPtyUntilEsc)
{
    Child c = start(nullptr);
    std::string path = com1_path(c);
    ASSERT_NE(path, "") << c.errors;
    ASSERT_TRUE(wait_for(c, "succeed to open rs232c port\r\n")) << c.seen;
    // The screen was cleared through the terminal before anything else.
    size_t clear = c.seen.find("\033[2J");
    EXPECT_LT(clear, c.seen.find("\x1b[>5h"));
    // The title, which no clear erases, names COM1's pty; the terminal's own
    // title is pushed first.
    EXPECT_LT(c.seen.find("\033[22;0t\033]0;COM1: " + path + "\a"), clear) << printable(c.seen);

    int line = open(path.c_str(), O_WRONLY | O_NOCTTY);
    ASSERT_GE(line, 0);
    std::string data = "hello\nworld\x01\xff";
    ASSERT_EQ(write(line, data.data(), data.size()), (ssize_t)data.size());
    EXPECT_TRUE(wait_for(c, "hello\r\nworld\x01\xff")) << c.seen;

    type(c, "a\x1b[A\x1bOP");  // a letter, cursor up, F1: none of them ends the run
    usleep(200000);
    int status = 0;
    EXPECT_EQ(waitpid(c.pid, &status, WNOHANG), 0) << "ended on a key that was not Esc";
    ASSERT_EQ(write(line, "more", 4), 4);
    EXPECT_TRUE(wait_for(c, "more"));

    type(c, "\x1b");
    EXPECT_EQ(wait_exit(c), 0);
    EXPECT_TRUE(mode_restored(c));
    size_t title_popped = c.seen.find("\033[23;0t");
    EXPECT_NE(title_popped, std::string::npos);
    EXPECT_GT(title_popped, clear);
    close(line);
    finish(c);
}

TEST(HostBinary, WithoutCom1SaysSoAndExits1)
{
    Child c = start("none");
    EXPECT_EQ(wait_exit(c), 1);
    wait_for(c, "Can't open rs232c port\r\n", false, 500);
    EXPECT_NE(c.seen.find("now open rs232c port\r\nCan't open rs232c port\r\n"), std::string::npos) << c.seen;
    EXPECT_TRUE(mode_restored(c));
    finish(c);
}

class KilledBy : public ::testing::TestWithParam<int> {};

TEST_P(KilledBy, TerminalModeIsRestored)
{
    int sig = GetParam();
    Child c = start(nullptr);
    ASSERT_TRUE(wait_for(c, "succeed to open rs232c port\r\n"));
    kill(c.pid, sig);
    EXPECT_EQ(wait_exit(c), 128 + sig);
    EXPECT_TRUE(mode_restored(c));
    finish(c);
}

INSTANTIATE_TEST_SUITE_P(Signals, KilledBy, ::testing::Values(SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGALRM, SIGXCPU),
                         [](const ::testing::TestParamInfo<int> &i) { return std::string(sigabbrev_np(i.param)); });

// Keys typed while the program starts wait for its first key test, as in a
// keyboard buffer: an Esc among them ends the run there.
TEST(HostBinary, EscTypedBeforeTheStartEndsTheRunAtTheFirstKeyTest)
{
    Child c = start(nullptr, nullptr, {}, "ab\x1b");
    EXPECT_EQ(wait_exit(c), 0);
    EXPECT_TRUE(mode_restored(c));
    finish(c);
}

TEST(HostBinary, RedirectedOutputGoesToTheFileAndTheTerminalIsStillCleared)
{
    char file[] = "/tmp/monitor-out-XXXXXX";
    int fd = mkstemp(file);
    ASSERT_GE(fd, 0);
    close(fd);
    Child c = start(nullptr, file);
    std::string path = com1_path(c);
    ASSERT_NE(path, "");
    usleep(300000);  // the port opens
    int line = open(path.c_str(), O_WRONLY | O_NOCTTY);
    ASSERT_EQ(write(line, "x\ny", 3), 3);
    usleep(300000);
    type(c, "\x1b");
    EXPECT_EQ(wait_exit(c), 0);
    EXPECT_NE(c.seen.find("\033[2J"), std::string::npos);
    char buf[256] = {};
    fd = open(file, O_RDONLY);
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    unlink(file);
    close(line);
    EXPECT_EQ(std::string(buf, n > 0 ? (size_t)n : 0),
              "\x1b[>5hnow open rs232c port\r\nsucceed to open rs232c port\r\nx\r\ny");
    finish(c);
}

TEST(HostBinary, OutputErrorsChangeNothing)
{
    Child c = start(nullptr, CLOSED_PIPE);
    std::string path = com1_path(c);
    ASSERT_NE(path, "");
    usleep(300000);
    int line = open(path.c_str(), O_WRONLY | O_NOCTTY);
    ASSERT_EQ(write(line, "lost", 4), 4);
    usleep(200000);
    type(c, "\x1b");
    EXPECT_EQ(wait_exit(c), 0);
    EXPECT_TRUE(mode_restored(c));
    close(line);
    finish(c);
}

TEST(HostBinary, NamedDeviceGetsTheProgrammedSpeedAndCarriesBytes)
{
    int master, slave;
    char name[128];
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    struct termios t;
    tcgetattr(slave, &t);
    cfmakeraw(&t);
    cfsetspeed(&t, B9600);
    tcsetattr(slave, TCSANOW, &t);
    Child c = start(name);
    ASSERT_TRUE(wait_for(c, "succeed to open rs232c port\r\n"));
    ASSERT_EQ(write(master, "dev", 3), 3);
    EXPECT_TRUE(wait_for(c, "dev"));
    tcgetattr(slave, &t);
    EXPECT_EQ(cfgetospeed(&t), (speed_t)B115200);
    EXPECT_EQ(t.c_cflag & CSIZE, (tcflag_t)CS8);
    EXPECT_FALSE(t.c_cflag & PARENB);
    type(c, "\x1b");
    EXPECT_EQ(wait_exit(c), 0);
    close(master);
    close(slave);
    finish(c);
}

TEST(HostBinary, AltBracketDoesNotEndTheRunALoneEscDoes)
{
    Child c = start(nullptr);
    std::string path = com1_path(c);
    ASSERT_NE(path, "") << c.errors;
    ASSERT_TRUE(wait_for(c, "succeed to open rs232c port\r\n")) << c.seen;
    int line = open(path.c_str(), O_WRONLY | O_NOCTTY);
    ASSERT_GE(line, 0);

    type(c, "\x1b]");  // in one write, as a terminal sends Alt+]
    usleep(200000);
    int status = 0;
    EXPECT_EQ(waitpid(c.pid, &status, WNOHANG), 0) << "ended on Alt+]";
    ASSERT_EQ(write(line, "still on", 8), 8);
    EXPECT_TRUE(wait_for(c, "still on")) << c.seen;

    type(c, "\x1b");
    EXPECT_EQ(wait_exit(c), 0);
    EXPECT_TRUE(mode_restored(c));
    close(line);
    finish(c);
}

// A scratch directory for the links: `run` stands for XDG_RUNTIME_DIR and
// `tmp` for TMPDIR.
class Com1Link : public ::testing::Test {
  protected:
    std::string dir;

    void SetUp() override
    {
        char d[] = "/tmp/monitor-link-XXXXXX";
        ASSERT_NE(mkdtemp(d), nullptr);
        dir = d;
        ASSERT_EQ(mkdir((dir + "/run").c_str(), 0700), 0);
        ASSERT_EQ(mkdir((dir + "/tmp").c_str(), 0700), 0);
    }
    void TearDown() override
    {
        nftw(dir.c_str(), [](const char *path, const struct stat *, int, struct FTW *) { return remove(path); }, 16,
             FTW_DEPTH | FTW_PHYS);
    }

    std::string target(const std::string &link)
    {
        char buf[256];
        ssize_t n = readlink(link.c_str(), buf, sizeof buf);
        return n > 0 ? std::string(buf, (size_t)n) : "";
    }
    bool exists(const std::string &path)
    {
        struct stat st;
        return lstat(path.c_str(), &st) == 0;
    }
    // Writes through the link; the monitor must show it.
    void reaches_monitor(Child &c, const std::string &link)
    {
        int fd = open(link.c_str(), O_WRONLY | O_NOCTTY);
        ASSERT_GE(fd, 0) << link;
        ASSERT_EQ(write(fd, "hello\n", 6), 6);
        EXPECT_TRUE(wait_for(c, "hello\r\n")) << printable(c.seen);
        close(fd);
    }
};

// Where the link goes, and what it does to whatever is in its place.
struct LinkCase {
    const char *name;
    mode_t run_mode;     // of XDG_RUNTIME_DIR; 0: not set
    bool by_setting;     // SIMPC_COM1_LINK names the place
    const char *at;      // the link's place in the scratch directory; %u is the user id
    const char *before;  // what is there before the run: "", "stale", "file", "foreign", "open_dir"
    bool made;
};

void PrintTo(const LinkCase &c, std::ostream *os)
{
    *os << c.name;
}

class Com1LinkPlaces : public Com1Link, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(Com1LinkPlaces, LinkIsMadeOnlyWhereItIsSafeAndGoesAtExit)
{
    const LinkCase &p = GetParam();
    char at_buf[128];
    snprintf(at_buf, sizeof at_buf, p.at, (unsigned)getuid());
    std::string at = dir + "/" + at_buf;
    std::string before = p.before;
    chmod((dir + "/run").c_str(), p.run_mode ? p.run_mode : 0700);
    if (before == "stale" || before == "foreign") {
        ASSERT_EQ(symlink((dir + "/gone").c_str(), at.c_str()), 0);
    }
    if (before == "foreign" && lchown(at.c_str(), 65534, 65534) != 0)
        GTEST_SKIP() << "a link of another user needs root to make";
    if (before == "file") {
        int fd = open(at.c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_EQ(write(fd, "mine", 4), 4);
        close(fd);
    }
    if (before == "open_dir") {
        std::string parent = at.substr(0, at.rfind('/'));
        ASSERT_EQ(mkdir(parent.c_str(), 0700), 0);
        ASSERT_EQ(chmod(parent.c_str(), 0777), 0);
    }
    std::string run = dir + "/run", tmp = dir + "/tmp";
    Env env = {{"SIMPC_COM1_LINK", p.by_setting ? at.c_str() : nullptr},
               {"XDG_RUNTIME_DIR", p.run_mode ? run.c_str() : nullptr},
               {"TMPDIR", tmp.c_str()}};
    Child c = start(nullptr, nullptr, env);
    std::string pty = com1_path(c);
    std::string said = announced(c, "COM1 link: ");
    ASSERT_TRUE(wait_for(c, "succeed to open rs232c port\r\n")) << c.errors;
    if (p.made) {
        EXPECT_EQ(said, at);
        EXPECT_EQ(target(at), pty);
        reaches_monitor(c, at);
    } else {
        EXPECT_EQ(said.rfind("none", 0), 0u) << said;
    }
    type(c, "\x1b");
    EXPECT_EQ(wait_exit(c), 0);
    if (p.made || before == "open_dir")
        EXPECT_FALSE(exists(at));
    else if (before == "file") {
        char buf[8] = {};
        int fd = open(at.c_str(), O_RDONLY);
        EXPECT_EQ(read(fd, buf, sizeof buf), 4);
        close(fd);
        EXPECT_STREQ(buf, "mine");
    } else {
        EXPECT_EQ(target(at), dir + "/gone");
    }
    finish(c);
}

INSTANTIATE_TEST_SUITE_P(
    Places, Com1LinkPlaces,
    ::testing::Values(LinkCase{"runtime_dir", 0700, false, "run/simpc-com1", "", true},
                      LinkCase{"stale_link_of_ours_replaced", 0700, false, "run/simpc-com1", "stale", true},
                      LinkCase{"runtime_dir_open_to_others", 0755, false, "tmp/simpc-%u/com1", "", true},
                      LinkCase{"no_runtime_dir", 0, false, "tmp/simpc-%u/com1", "", true},
                      LinkCase{"tmp_dir_open_to_others", 0, false, "tmp/simpc-%u/com1", "open_dir", false},
                      LinkCase{"named_by_the_setting", 0700, true, "com1", "", true},
                      LinkCase{"file_left_alone", 0700, false, "run/simpc-com1", "file", false},
                      LinkCase{"other_users_link_left_alone", 0700, true, "com1", "foreign", false}),
    [](const ::testing::TestParamInfo<LinkCase> &i) { return std::string(i.param.name); });

// A second run leaves a live run's link alone; a signal ends the first run
// and takes its link with it.
TEST_F(Com1Link, BelongsToTheRunThatMadeItUntilThatRunEnds)
{
    std::string at = dir + "/com1";
    Env env = {{"SIMPC_COM1_LINK", at.c_str()}};
    Child first = start(nullptr, nullptr, env);
    std::string first_pty = com1_path(first);
    ASSERT_EQ(announced(first, "COM1 link: "), at);
    ASSERT_TRUE(wait_for(first, "succeed to open rs232c port\r\n"));

    Child second = start(nullptr, nullptr, env);
    EXPECT_EQ(announced(second, "COM1 link: "), "none (" + at + ": another run holds it)");
    ASSERT_TRUE(wait_for(second, "succeed to open rs232c port\r\n"));
    type(second, "\x1b");
    EXPECT_EQ(wait_exit(second), 0);
    EXPECT_EQ(target(at), first_pty);
    reaches_monitor(first, at);

    kill(first.pid, SIGTERM);
    EXPECT_EQ(wait_exit(first), 128 + SIGTERM);
    EXPECT_FALSE(exists(at));
    EXPECT_TRUE(mode_restored(first));
    finish(first);
    finish(second);
}

}  // namespace
