// The host monitor as a user runs it: on a terminal, with COM1 on a
// pseudo-terminal that the simulated PC announces.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>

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

// Starts the monitor on a fresh terminal of its own (its controlling tty).
// Standard output is the terminal, a file, or a pipe nobody reads.
Child start(const char *com1_setting, const char *stdout_file = nullptr)
{
    Child c;
    int err_pipe[2], out_pipe[2];
    if (openpty(&c.term, &c.term_slave, nullptr, nullptr, nullptr) != 0 || pipe(err_pipe) != 0 ||
        pipe(out_pipe) != 0)
        abort();
    tcgetattr(c.term_slave, &c.mode_before);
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

std::string com1_path(Child &c)
{
    if (!wait_for(c, "\n", true))
        return "";
    size_t at = c.errors.find("COM1: ");
    if (at == std::string::npos)
        return "";
    return c.errors.substr(at + 6, c.errors.find('\n', at) - at - 6);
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
    EXPECT_LT(c.seen.find("\033[2J"), c.seen.find("\x1b[>5h"));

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

TEST(HostBinary, TerminalModeIsRestoredWhenKilled)
{
    Child c = start(nullptr);
    ASSERT_TRUE(wait_for(c, "succeed to open rs232c port\r\n"));
    kill(c.pid, SIGTERM);
    EXPECT_EQ(wait_exit(c), 128 + SIGTERM);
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

}  // namespace
