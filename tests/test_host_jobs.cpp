// The host monitor under a shell's job control: stopped and continued in
// the foreground or the background, and ended while stopped, it puts the
// terminal back for the shell and takes it raw again only in front.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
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

bool terminal_is_raw(const Child &c, int ms = 5000)
{
    auto until = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        struct termios t;
        if (tcgetattr(c.term_slave, &t) == 0 && !(t.c_lflag & (ICANON | ECHO)))
            return true;
        if (Clock::now() > until)
            return false;
        usleep(5000);
    }
}

size_t count(const std::string &s, const std::string &what)
{
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1))
        n++;
    return n;
}

// A job in the foreground, started and on its way: COM1 announced (its
// path in `*com1`), the port open, the terminal raw.
::testing::AssertionResult job_running(JobShell &j, std::string *com1)
{
    *com1 = com1_path(j.c);
    if (com1->empty())
        return ::testing::AssertionFailure() << "COM1 not announced: " << j.c.errors;
    if (!wait_for(j.c, "succeed to open rs232c port\r\n"))
        return ::testing::AssertionFailure() << "the port not opened: " << j.c.errors;
    if (!terminal_is_raw(j.c))
        return ::testing::AssertionFailure() << "the terminal not raw";
    return ::testing::AssertionSuccess();
}

// Reads the terminal until `what` has shown `n` times, or 5 s have passed.
bool wait_shown_times(Child &c, const std::string &what, size_t n)
{
    for (auto until = Clock::now() + std::chrono::seconds(5); count(c.seen, what) < n; pump(c, 10))
        if (Clock::now() > until)
            return false;
    return true;
}

// Fills the child's terminal with another program's output that nobody
// reads: full once it has stayed unwritable a while (the line discipline
// takes what waits in the pty's buffer a little later, and makes room).
bool fill_terminal(const Child &c)
{
    int other = open(ptsname(c.term), O_WRONLY | O_NOCTTY | O_NONBLOCK);
    if (other < 0)
        return false;
    std::string fill(4096, 'o');
    struct pollfd room = {other, POLLOUT, 0};
    do {
        while (write(other, fill.data(), fill.size()) > 0)
            ;
    } while (poll(&room, 1, 100) > 0);
    close(other);
    return true;
}

// The suspend key typed on the terminal, or a stop signal sent.
constexpr int CTRL_Z = 0;

void stop_job(JobShell &j, int how)
{
    if (how == CTRL_Z)
        type(j.c, "\x1a");
    else
        kill(j.monitor, how);
}

class StoppedBy : public ::testing::TestWithParam<int> {};

TEST_P(StoppedBy, TheTerminalIsPutBackAndRawAgainAfterFg)
{
    JobShell j;
    Child &c = j.c;
    std::string path;
    ASSERT_TRUE(job_running(j, &path));

    stop_job(j, GetParam());
    size_t before_stop = c.seen.size();
    ASSERT_EQ(job_event(j), 'S');
    EXPECT_TRUE(mode_restored(c)) << "stopped with the terminal raw";
    EXPECT_TRUE(wait_for(c, "\033[23;0t")) << "the title is not put back";
    EXPECT_EQ(count(c.seen, "\033[23;0t"), 1u) << "the title is not put back";
    EXPECT_TRUE(modes_put_back(c.seen, before_stop, c.seen.find("\033[23;0t")));

    ASSERT_EQ(write(j.commands, "f", 1), 1);
    ASSERT_EQ(job_event(j), 'C');
    EXPECT_TRUE(terminal_is_raw(c));
    std::string title = "\033[22;0t\033]0;COM1: " + path + "\a";
    wait_shown_times(c, title, 2);
    EXPECT_EQ(count(c.seen, title), 2u) << "the title is not set again: " << printable(c.seen);
    // The continue's wake-up is spent: one left over would end every wait
    // for the host at once, and the monitor would spin.
    EXPECT_TRUE(wait_asleep(j.monitor)) << "awake after fg";

    int line = open(path.c_str(), O_WRONLY | O_NOCTTY);
    ASSERT_GE(line, 0);
    ASSERT_EQ(write(line, "again", 5), 5);
    EXPECT_TRUE(wait_for(c, "again"));
    close(line);
    type(c, "\x1b");
    int status = job_end(j);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(mode_restored(c));
}

// Continued in the background (bg): the terminal is the shell's, and the
// monitor leaves its mode as the shell has it and runs on there (the
// line's bytes still show; a touch of the mode would have stopped it
// again, or, where the kernel lets it, made the terminal raw under the
// shell). fg makes it raw again.
TEST_P(StoppedBy, InTheBackgroundTheTerminalIsLeftAsTheShellHasIt)
{
    JobShell j;
    Child &c = j.c;
    std::string path;
    ASSERT_TRUE(job_running(j, &path));
    stop_job(j, GetParam());
    ASSERT_EQ(job_event(j), 'S');
    ASSERT_TRUE(mode_restored(c));

    ASSERT_EQ(write(j.commands, "b", 1), 1);
    ASSERT_EQ(job_event(j), 'C');
    int line = open(path.c_str(), O_WRONLY | O_NOCTTY);
    ASSERT_GE(line, 0);
    ASSERT_EQ(write(line, "behind", 6), 6);
    // Shown from the background: past its handling of the continue.
    char e = 0;
    for (auto until = Clock::now() + std::chrono::seconds(5);
         e == 0 && c.seen.find("behind") == std::string::npos && Clock::now() < until;)
        e = job_event(j, 10);
    EXPECT_EQ(e, 0) << "stopped again in the background";
    EXPECT_NE(c.seen.find("behind"), std::string::npos) << printable(c.seen);
    EXPECT_TRUE(mode_restored(c)) << "the terminal was made raw from the background";

    ASSERT_EQ(write(j.commands, "f", 1), 1);
    EXPECT_TRUE(terminal_is_raw(c));
    ASSERT_EQ(write(line, "front", 5), 5);
    EXPECT_TRUE(wait_for(c, "front"));
    close(line);
    type(c, "\x1b");
    int status = job_end(j);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(mode_restored(c));
}

INSTANTIATE_TEST_SUITE_P(Signals, StoppedBy, ::testing::Values(CTRL_Z, SIGTSTP, SIGTTIN, SIGTTOU),
                         [](const ::testing::TestParamInfo<int> &i) {
                             return i.param == CTRL_Z ? std::string("ctrl_z") : std::string(sigabbrev_np(i.param));
                         });

// With standard input a file the terminal is not made raw, and the
// suspend key stops the job through the terminal's own SIGTSTP: the stop
// puts back all the same what the monitor set on the terminal (its title,
// the modes it showed, the cursor it hid), and fg sets the title again.
TEST(JobControl, WithKeysFromAFileAStopPutsTheTerminalBack)
{
    JobShell j(nullptr, false, false, "/dev/null");
    Child &c = j.c;
    std::string path = com1_path(c);
    ASSERT_NE(path, "") << c.errors;
    ASSERT_TRUE(wait_for(c, "succeed to open rs232c port")) << c.errors;
    ASSERT_TRUE(wait_asleep(j.monitor));
    size_t before_stop = c.seen.size();
    stop_job(j, CTRL_Z);
    ASSERT_EQ(job_event(j), 'S');
    EXPECT_TRUE(wait_for(c, "\033[23;0t")) << "the title is not put back: " << printable(c.seen.substr(before_stop));
    EXPECT_TRUE(modes_put_back(c.seen, before_stop, c.seen.find("\033[23;0t")));
    ASSERT_EQ(write(j.commands, "f", 1), 1);
    ASSERT_EQ(job_event(j), 'C');
    std::string title = "\033[22;0t\033]0;COM1: " + path + "\a";
    wait_shown_times(c, title, 2);
    EXPECT_EQ(count(c.seen, title), 2u) << "the title is not set again: " << printable(c.seen);
    kill(j.monitor, SIGTERM);
    int status = job_end(j);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_EQ(count(c.seen, "\033[23;0t"), 2u) << printable(c.seen);
}

// Stopped by a signal it cannot catch (kill -STOP), the monitor leaves the
// terminal raw; the shell puts its own mode back, and at fg the monitor
// must make it raw again, or Esc and the next key would come as one.
TEST(JobControl, RawAgainAfterAStopItNeverSaw)
{
    JobShell j;
    Child &c = j.c;
    std::string path;
    ASSERT_TRUE(job_running(j, &path));

    kill(j.monitor, SIGSTOP);
    ASSERT_EQ(job_event(j), 'S');
    ASSERT_EQ(tcsetattr(c.term_slave, TCSANOW, &c.mode_before), 0);  // as the shell does
    ASSERT_EQ(write(j.commands, "f", 1), 1);
    ASSERT_EQ(job_event(j), 'C');
    EXPECT_TRUE(terminal_is_raw(c));
    std::string title = "\033]0;COM1: " + path + "\a";
    wait_shown_times(c, title, 2);
    EXPECT_EQ(count(c.seen, title), 2u) << "the title is not set again: " << printable(c.seen);

    type(c, "\x1b");
    int status = job_end(j);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(mode_restored(c));
    // The title was pushed once, and one pop finds the user's.
    EXPECT_EQ(count(c.seen, "\033[22;0t"), 1u);
    EXPECT_EQ(count(c.seen, "\033[23;0t"), 1u);
}

// A stopped monitor, or one in the background, is ended by a signal as
// it would be in the foreground: it must not touch the terminal on its
// way out (a mode change from the background stops the process, and each
// SIGCONT would stop it again), and what it took still goes to its file,
// or to the terminal, which TOSTOP does not refuse it on the way out (a
// second ending signal there changes nothing of that). `kill %1` sends
// SIGTERM and then SIGCONT to a stopped job.
struct StoppedEndCase : NamedCase {
    int stop;         // CTRL_Z or SIGSTOP
    bool background;  // started in the background instead, where it stops at once
    bool to_file;     // standard output a file, else the terminal (with TOSTOP)
    bool bg_output;   // after the stop, bg, and the line's bytes stop it again as they are shown
    int second = 0;   // a second ending signal after SIGTERM, before SIGCONT
};

class StoppedThenKilled : public ::testing::TestWithParam<StoppedEndCase> {};

TEST_P(StoppedThenKilled, EndsByTheSignalAndLeavesTheTerminalToTheShell)
{
    const StoppedEndCase &p = GetParam();
    TempFile out("out");
    ASSERT_TRUE(out.made);
    const char *file = out.path;
    JobShell j(p.to_file ? file : nullptr, p.background, !p.to_file);
    Child &c = j.c;
    ASSERT_NE(com1_path(c), "") << c.errors;
    if (!p.background) {
        ASSERT_TRUE(wait_asleep(j.monitor)) << c.errors;
        stop_job(j, p.stop);
    }
    ASSERT_EQ(job_event(j), 'S');
    if (p.bg_output) {
        ASSERT_EQ(write(j.commands, "b", 1), 1);
        ASSERT_EQ(job_event(j), 'C');
        int line = open(com1_path(c).c_str(), O_WRONLY | O_NOCTTY);
        ASSERT_GE(line, 0);
        ASSERT_EQ(write(line, "behind", 6), 6);
        close(line);
        ASSERT_EQ(job_event(j), 'S');
    }
    // The shell puts its own mode on the terminal, which the end must keep.
    struct termios shell = c.mode_before;
    shell.c_lflag ^= ECHOK;
    ASSERT_EQ(tcsetattr(c.term_slave, TCSANOW, &shell), 0);
    kill(j.monitor, SIGTERM);
    if (p.second)
        kill(j.monitor, p.second);
    kill(j.monitor, SIGCONT);
    int status = job_end(j);
    ASSERT_NE(status, -1) << "stopped again on its way out";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    struct termios now;
    tcgetattr(c.term_slave, &now);
    EXPECT_TRUE(now.c_lflag == shell.c_lflag && now.c_iflag == shell.c_iflag && now.c_oflag == shell.c_oflag)
        << "the end put a mode over the shell's";
    // All it wrote has been read (job_end). Only a stop it sees in the
    // foreground (Ctrl+Z) puts the title back, and the modes when standard
    // output is the terminal; the end, in the background, puts back nothing.
    bool seen_stop = !p.background && p.stop == CTRL_Z;
    EXPECT_EQ(count(c.seen, "\033[?1049l"), seen_stop && !p.to_file ? 1u : 0u) << printable(c.seen);
    EXPECT_EQ(count(c.seen, "\033[23;0t"), seen_stop ? 1u : 0u) << printable(c.seen);
    if (p.to_file && !p.background) {
        EXPECT_EQ(file_content(file), HEADER);
    }
    // On the terminal in the shell's mode (each LF of the capture's CR LF
    // made CR LF again): what the stop held back, written on the way out.
    if (!p.to_file) {
        EXPECT_NE(c.seen.find(p.bg_output ? "behind" : "succeed to open rs232c port"), std::string::npos)
            << printable(c.seen);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Ways, StoppedThenKilled,
    ::testing::Values(StoppedEndCase{"ctrl_z_to_a_file", CTRL_Z, false, true, false},
                      StoppedEndCase{"sigstop_to_a_file", SIGSTOP, false, true, false},
                      StoppedEndCase{"background_to_a_file", 0, true, true, false},
                      StoppedEndCase{"background_on_a_terminal_with_tostop", 0, true, false, false},
                      StoppedEndCase{"background_on_a_terminal_with_tostop_two_signals", 0, true, false, false,
                                     SIGHUP},
                      StoppedEndCase{"output_in_the_background_with_tostop", CTRL_Z, false, false, true}),
    ::testing::PrintToStringParamName());

// Stopped by Ctrl+Z, then ended while stopped (SIGTERM), then put in the
// foreground again (fg): the run ends there without taking the terminal
// again: the title that the stop put back is not set again, the terminal
// keeps its mode, and keys typed while it was stopped, which nobody read,
// do not reach the shell after the run as commands.
TEST(JobControl, EndedWhileStoppedItEndsAtFgWithoutTakingTheTerminalAgain)
{
    JobShell j;
    Child &c = j.c;
    std::string path;
    ASSERT_TRUE(job_running(j, &path));
    stop_job(j, CTRL_Z);
    ASSERT_EQ(job_event(j), 'S');
    ASSERT_TRUE(mode_restored(c));
    type(c, "rm -rf x\n");
    kill(j.monitor, SIGTERM);
    ASSERT_EQ(write(j.commands, "f", 1), 1);
    int status = job_end(j);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_TRUE(mode_restored(c));
    EXPECT_EQ(count(c.seen, "\033]0;COM1: " + path + "\a"), 1u) << "the title set again: " << printable(c.seen);
    EXPECT_EQ(count(c.seen, "\033[23;0t"), 1u) << printable(c.seen);
    int waiting = -1;
    EXPECT_EQ(ioctl(c.term_slave, FIONREAD, &waiting), 0);
    EXPECT_EQ(waiting, 0) << "keys left for the shell";
}

// Started in the background with TOSTOP and standard error the terminal,
// a run refused at the start (COM1 a path that is not there) stops at its
// message, as any program's write there does, and says it once in the
// foreground: the message is not lost to the stop, and the status is 2.
TEST(JobControl, ARefusalFromTheBackgroundWithTostopIsSaidAtFg)
{
    JobShell j(nullptr, true, true, nullptr, "/nonexistent/com1", true);
    Child &c = j.c;
    ASSERT_EQ(job_event(j), 'S') << "not stopped at its message: " << printable(c.seen);
    ASSERT_EQ(write(j.commands, "f", 1), 1);
    int status = job_end(j);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
    EXPECT_EQ(count(c.seen, "COM1: cannot open /nonexistent/com1: No such file or directory"), 1u)
        << printable(c.seen);
}

// A job held in a write to a terminal that nobody reads (the line's bytes
// fill it) is stopped by a stop signal all the same, in that write; ended
// then (SIGTERM and SIGCONT, as `kill %1`), it ends by SIGTERM. A stop
// that comes after an ending signal stops nothing. The terminal is never
// read, and the job's end needs no reader.
struct UnreadStopCase : NamedCase {
    bool stop_first;  // SIGTSTP, then SIGTERM once stopped; else SIGTERM, then SIGTSTP at once
    // The terminal's open file does not block (O_NONBLOCK, as another
    // program may leave it): the write waits in a poll for it instead.
    bool nonblocking = false;
};

class HeldByAnUnreadTerminal : public ::testing::TestWithParam<UnreadStopCase> {};

TEST_P(HeldByAnUnreadTerminal, AStopStopsItAndAnEndEndsIt)
{
    const UnreadStopCase &p = GetParam();
    JobShell j;
    std::string path;
    ASSERT_TRUE(job_running(j, &path));
    if (p.nonblocking) {
        ASSERT_EQ(fcntl(j.c.term_slave, F_SETFL, fcntl(j.c.term_slave, F_GETFL) | O_NONBLOCK), 0);
    }
    int line = open(path.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(line, 0);
    bool held = feed_until_held(line, j.monitor, p.nonblocking);
    close(line);
    ASSERT_TRUE(held) << "the terminal never filled";
    if (p.stop_first) {
        kill(j.monitor, SIGTSTP);
        ASSERT_EQ(job_event(j, 5000, false), 'S') << "not stopped";
        kill(j.monitor, SIGTERM);
        kill(j.monitor, SIGCONT);
        ASSERT_EQ(job_event(j, 5000, false), 'C');
    } else {
        kill(j.monitor, SIGTERM);
        kill(j.monitor, SIGTSTP);
    }
    char e = job_event(j, EXIT_LIMIT_MS, false);
    ASSERT_EQ(e, 'X') << "the job's next word, not its end: " << (e ? e : '0');
    int status = -1;
    ASSERT_EQ(read(j.events, &status, sizeof status), (ssize_t)sizeof status);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
}

INSTANTIATE_TEST_SUITE_P(Orders, HeldByAnUnreadTerminal,
                         ::testing::Values(UnreadStopCase{"stopped_then_ended", true},
                                           UnreadStopCase{"ended_then_a_stop", false},
                                           UnreadStopCase{"nonblocking_stopped_then_ended", true, true}),
                         ::testing::PrintToStringParamName());

// A stop taken in a write that the terminal held up puts the shell's mode
// back; at fg the write goes on in raw mode again: each LF of the line
// reaches the terminal as the CR LF the monitor made of it, not as the
// CR CR LF that the shell's mode would make of that.
TEST(JobControl, AWriteThatAStopCutShortGoesOnInRawModeAtFg)
{
    JobShell j;
    Child &c = j.c;
    std::string path;
    ASSERT_TRUE(job_running(j, &path));
    int line = open(path.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(line, 0);
    std::string lines;
    for (int i = 0; i < 64; i++)
        lines += "a line of 16 ..\n";
    bool held = feed_until_held(line, j.monitor, false, lines);
    ASSERT_TRUE(held) << "the terminal never filled";
    kill(j.monitor, SIGTSTP);
    ASSERT_EQ(job_event(j, 5000, false), 'S') << "not stopped";
    ASSERT_EQ(write(j.commands, "f", 1), 1);
    ASSERT_EQ(job_event(j), 'C');
    ASSERT_EQ(write(line, "last\n", 5), 5);
    close(line);
    EXPECT_TRUE(wait_for(c, "last\r\n")) << printable(c.seen.substr(c.seen.size() > 200 ? c.seen.size() - 200 : 0));
    EXPECT_EQ(count(c.seen, "\r\r\n"), 0u);
    EXPECT_GT(count(c.seen, "..\r\n"), 64u);
    type(c, "\x1b");
    int status = job_end(j);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A continue that comes after a stop was asked for, before the monitor
// took it, discards it, as the kernel discards a pending stop signal at a
// SIGCONT: the job runs on. Both are raised in the messages' write
// (SIMPC_SIGNAL_IN_WRITE), the continue at once after the stop.
TEST(JobControl, AContinueBeforeTheStopIsTakenDiscardsIt)
{
    setenv("SIMPC_SIGNAL_IN_WRITE", "20 1 after,18 1 after", 1);  // SIGTSTP, SIGCONT
    JobShell j;
    unsetenv("SIMPC_SIGNAL_IN_WRITE");
    Child &c = j.c;
    std::string path;
    ASSERT_TRUE(job_running(j, &path));
    int line = open(path.c_str(), O_WRONLY | O_NOCTTY);
    ASSERT_GE(line, 0);
    ASSERT_EQ(write(line, "onward", 6), 6);
    close(line);
    EXPECT_TRUE(wait_for(c, "onward")) << "stopped";
    type(c, "\x1b");
    int status = job_end(j);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A continue that comes while a stop puts the terminal back, in the stop's
// writes to a terminal that nobody reads (made to wait for as long as the
// test needs, SIMPC_WAY_OUT_FAULTS long-way-out), discards that stop as
// one that came before it: the job runs on, and shows what the line
// brings once the terminal is read again.
TEST(JobControl, AContinueInTheStopsWritesDiscardsTheStop)
{
    setenv("SIMPC_WAY_OUT_FAULTS", "long-way-out", 1);
    JobShell j;
    unsetenv("SIMPC_WAY_OUT_FAULTS");
    Child &c = j.c;
    std::string path;
    ASSERT_TRUE(job_running(j, &path));
    ASSERT_TRUE(wait_asleep(j.monitor));
    ASSERT_TRUE(fill_terminal(c));
    kill(j.monitor, SIGTSTP);
    unsigned long watched = 0;
    int limit = 0;
    bool in_stop_writes = false;
    for (auto until = Clock::now() + std::chrono::seconds(5); !in_stop_writes && Clock::now() < until; usleep(1000))
        in_stop_writes = asleep_in_poll(j.monitor, &watched, &limit) && watched == 1 && limit > 0;
    ASSERT_TRUE(in_stop_writes) << "not held in the stop's writes";
    kill(j.monitor, SIGCONT);
    int line = open(path.c_str(), O_WRONLY | O_NOCTTY);
    ASSERT_GE(line, 0);
    ASSERT_EQ(write(line, "onward", 6), 6);
    close(line);
    EXPECT_TRUE(wait_for(c, "onward")) << "stopped after the continue";
    EXPECT_TRUE(terminal_is_raw(c));
    type(c, "\x1b");
    int status = job_end(j);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// With its terminal full (another program's output that nobody reads),
// the job is stopped all the same: idle, the stop's writes to the
// terminal (its modes and title put back) give up within the way out's
// bound, the mode is put back, and fg, with the terminal read again,
// makes it raw again; or held in Esc's way out, in its writes of the
// modes and title (which wait for a reader that takes nothing for as long
// as the test needs, SIMPC_WAY_OUT_FAULTS long-way-out), it ends after fg
// with the terminal in the mode it found, not raw again.
struct FullTerminalCase : NamedCase {
    bool in_esc_way_out;  // Esc typed first: stopped in the way out's writes
};

class StoppedAtAFullTerminal : public ::testing::TestWithParam<FullTerminalCase> {};

TEST_P(StoppedAtAFullTerminal, StopsAndEndsWithTheTerminalAsFound)
{
    bool in_way_out = GetParam().in_esc_way_out;
    if (in_way_out)
        setenv("SIMPC_WAY_OUT_FAULTS", "long-way-out", 1);
    JobShell j;
    unsetenv("SIMPC_WAY_OUT_FAULTS");
    Child &c = j.c;
    std::string path;
    ASSERT_TRUE(job_running(j, &path));
    ASSERT_TRUE(wait_asleep(j.monitor));
    ASSERT_TRUE(fill_terminal(c));
    if (in_way_out) {
        type(c, "\x1b");
        // In the write, or in its wait for the terminal with a time limit.
        auto held = [&] {
            unsigned long watched = 0;
            int limit = 0;
            return asleep_in(j.monitor, SYS_write, 1) ||
                   (asleep_in_poll(j.monitor, &watched, &limit) && watched == 1 && limit > 0);
        };
        bool in_its_writes = false;
        for (auto until = Clock::now() + std::chrono::seconds(5); !in_its_writes && Clock::now() < until; usleep(1000))
            in_its_writes = held();
        ASSERT_TRUE(in_its_writes) << "not held in the way out";
    }
    kill(j.monitor, SIGTSTP);
    ASSERT_EQ(job_event(j, EXIT_LIMIT_MS, false), 'S') << "not stopped";
    EXPECT_TRUE(mode_restored(c));
    ASSERT_EQ(write(j.commands, "f", 1), 1);
    if (!in_way_out) {
        ASSERT_EQ(job_event(j), 'C');
        EXPECT_TRUE(terminal_is_raw(c));
        type(c, "\x1b");
    }
    int status = job_end(j);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(mode_restored(c)) << "left raw";
}

INSTANTIATE_TEST_SUITE_P(Stops, StoppedAtAFullTerminal,
                         ::testing::Values(FullTerminalCase{"idle", false},
                                           FullTerminalCase{"in_the_way_out_of_esc", true}),
                         ::testing::PrintToStringParamName());

}  // namespace

namespace {

// A job that no shell looks after (its group orphaned), in the background
// with `stty tostop`: the terminal refuses its writes outright, and no
// stop can wait for a shell. A stop signal there, and the continue that
// follows it, do nothing to the run, which sleeps again in its wait for
// the host. Ended by a signal (a hang-up of the terminal's session comes
// as SIGHUP), it says what the terminal refused, the background as its
// cause, and leaves the terminal as it was and no link behind.
struct OrphanedCase : NamedCase {
    int end;
    int stop = 0;  // sent, with SIGCONT after it, before the line's bytes
};

class OrphanedWithTostop : public ::testing::TestWithParam<OrphanedCase> {};

TEST_P(OrphanedWithTostop, SaysTheBytesTheTerminalRefusedInTheBackground)
{
    const OrphanedCase &p = GetParam();
    TempDir dir;
    std::string link = dir.path + "/com1";
    OrphanedJob j(false, true, link.c_str());
    Child &c = j.c;
    std::string path = com1_path(c);
    ASSERT_NE(path, "") << c.errors;
    ASSERT_EQ(announced(c, "COM1 link: "), link);
    ASSERT_TRUE(wait_asleep(c.pid)) << c.errors;
    if (p.stop) {
        kill(c.pid, p.stop);
        kill(c.pid, SIGCONT);
    }
    int line = open(path.c_str(), O_WRONLY | O_NOCTTY);
    ASSERT_GE(line, 0);
    const std::string sent = "left\nout";
    long long before = bytes_read(c.pid);
    ASSERT_EQ(write(line, sent.data(), sent.size()), (ssize_t)sent.size());
    close(line);
    ASSERT_TRUE(wait_read(c.pid, before, sent.size())) << "stopped";
    EXPECT_TRUE(wait_asleep(c.pid)) << "not asleep in its wait for the host";
    kill(c.pid, p.end);
    EXPECT_EQ(wait_exit(c), killed_by(p.end));
    // The whole capture refused: the messages, then the line's bytes with
    // LF as CR LF.
    size_t refused = HEADER.size() + sent.size() + 1;
    std::string said = "MONITOR: " + std::to_string(refused) + " bytes not written: the job was in the background\r\n";
    EXPECT_NE(c.errors.find(said), std::string::npos) << printable(said) << " not in " << printable(c.errors);
    EXPECT_EQ(c.seen.find("out"), std::string::npos) << printable(c.seen);
    EXPECT_TRUE(mode_restored(c));
    struct stat st;
    EXPECT_NE(lstat(link.c_str(), &st), 0) << "the link left behind";
}

INSTANTIATE_TEST_SUITE_P(Ends, OrphanedWithTostop,
                         ::testing::Values(OrphanedCase{"sigterm", SIGTERM}, OrphanedCase{"sighup", SIGHUP},
                                           OrphanedCase{"a_stop_then_sigterm", SIGTERM, SIGTSTP},
                                           OrphanedCase{"sigttou_then_sighup", SIGHUP, SIGTTOU}),
                         ::testing::PrintToStringParamName());

// In the foreground of a group that no shell looks after, the suspend key
// stops nothing (the kernel drops a stop's default action there): the
// terminal put back for the stop is taken again at once, raw and with the
// title set again, once, and Esc still ends the run.
TEST(JobControl, CtrlZInAnOrphanedGroupPutsTheTerminalBackAndTakesItAgain)
{
    OrphanedJob j(true, false);
    Child &c = j.c;
    std::string path = com1_path(c);
    ASSERT_NE(path, "") << c.errors;
    ASSERT_TRUE(wait_for(c, "succeed to open rs232c port\r\n")) << c.errors;
    ASSERT_TRUE(terminal_is_raw(c));
    ASSERT_TRUE(wait_asleep(c.pid));
    type(c, "\x1a");
    ASSERT_TRUE(wait_for(c, "\033[23;0t")) << "the title not put back for the stop";
    std::string title = "\033[22;0t\033]0;COM1: " + path + "\a";
    EXPECT_TRUE(wait_shown_times(c, title, 2)) << "the title not set again: " << printable(c.seen);
    EXPECT_TRUE(terminal_is_raw(c)) << "left in the shell's mode";
    EXPECT_TRUE(wait_asleep(c.pid)) << "awake after the stop that stopped nothing";
    pump(c, 0);
    EXPECT_EQ(count(c.seen, title), 2u) << printable(c.seen);
    type(c, "\x1b");
    EXPECT_EQ(wait_exit(c), 0);
    EXPECT_TRUE(mode_restored(c));
}

}  // namespace
