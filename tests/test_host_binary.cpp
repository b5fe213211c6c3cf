// The host monitor as a user runs it: on a terminal, with COM1 on a
// pseudo-terminal that the simulated PC announces.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <ftw.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <linux/capability.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <grp.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "platform/textstream.h"
#include "tests/host_child.h"
#include "tests/host_setup.h"
#include "tests/named_case.h"
#include "tests/printable.h"
#include "tests/sim_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string com1_path(Child &c)
{
    return announced(c, "COM1: ");
}

// Whether the process has `path` open, by its descriptors in /proc (a
// pty whose master has closed is named there as deleted).
bool has_open(pid_t pid, const std::string &path)
{
    std::string dir = "/proc/" + std::to_string(pid) + "/fd/";
    for (int fd = 0; fd < 1024; fd++) {
        char target[256];
        ssize_t n = readlink((dir + std::to_string(fd)).c_str(), target, sizeof target - 1);
        std::string t = n > 0 ? std::string(target, (size_t)n) : "";
        if (t == path || t == path + " (deleted)")
            return true;
    }
    return false;
}

// Types `keys` and returns once the monitor has read them all and taken
// every key: it sleeps in its key test again, which it does only with no
// key waiting. A key that ended the run leaves it never asleep.
::testing::AssertionResult type_and_wait_taken(Child &c, const std::string &keys)
{
    long long before = bytes_read(c.pid);
    type(c, keys);
    if (!wait_read(c.pid, before, keys.size()))
        return ::testing::AssertionFailure() << "the keys were not read";
    if (!wait_asleep(c.pid))
        return ::testing::AssertionFailure() << "not idle after the keys";
    return ::testing::AssertionSuccess();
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

    // A letter, cursor up, F1: none of them ends the run.
    ASSERT_TRUE(type_and_wait_taken(c, "a\x1b[A\x1bOP"));
    EXPECT_TRUE(running(c)) << "ended on a key that was not Esc";
    ASSERT_EQ(write(line, "more", 4), 4);
    EXPECT_TRUE(wait_for(c, "more"));

    type(c, "\x1b");
    EXPECT_EQ(wait_exit(c), 0);
    EXPECT_TRUE(mode_restored(c));
    size_t title_popped = c.seen.find("\033[23;0t");
    EXPECT_NE(title_popped, std::string::npos);
    EXPECT_GT(title_popped, clear);
    close(line);
}

TEST(HostBinary, WithoutCom1SaysSoAndExits1)
{
    Child c = start("none");
    EXPECT_EQ(wait_exit(c), 1);
    wait_for(c, "Can't open rs232c port\r\n", false, 500);
    EXPECT_NE(c.seen.find("now open rs232c port\r\nCan't open rs232c port\r\n"), std::string::npos) << c.seen;
    EXPECT_TRUE(mode_restored(c));
}

class KilledBy : public ::testing::TestWithParam<int> {};

TEST_P(KilledBy, TerminalModeIsRestored)
{
    int sig = GetParam();
    Child c = start(nullptr);
    ASSERT_TRUE(wait_for(c, "succeed to open rs232c port\r\n"));
    kill(c.pid, sig);
    // Ended by the signal itself, as the shell and the parent must see it.
    EXPECT_EQ(wait_exit(c), killed_by(sig));
    EXPECT_TRUE(mode_restored(c));
}

INSTANTIATE_TEST_SUITE_P(Signals, KilledBy, ::testing::Values(SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGALRM, SIGXCPU),
                         [](const ::testing::TestParamInfo<int> &i) { return std::string(sigabbrev_np(i.param)); });

// Whether the monitor is waiting for the host with nothing to do: asleep
// in its key test, which waits only while the lines are idle and no
// interrupt has come since the last key test. Then every byte the line
// brought has been taken from the ring.
bool wait_idle(const Child &c, int ms = 5000)
{
    return wait_asleep(c.pid, ms);
}

// Reads the rest of the error stream, once the monitor has ended.
void read_errors_to_end(Child &c)
{
    char buf[4096];
    for (ssize_t n; (n = read(c.err, buf, sizeof buf)) > 0;)
        c.errors.append(buf, (size_t)n);
}

// Ended by a signal with standard output in a file: the block that was
// still waiting goes out first, so that every byte taken from the line is
// in the file (2000 bytes: three blocks and most of a fourth).
class KilledWithOutputInAFile : public ::testing::TestWithParam<int> {};

TEST_P(KilledWithOutputInAFile, EveryByteTakenIsInTheFile)
{
    int sig = GetParam();
    TempFile out("out");
    ASSERT_TRUE(out.made);
    const char *file = out.path;
    Device com1;
    Child c = start(com1.path.c_str(), file);
    ASSERT_TRUE(com1.wait_opened()) << c.errors;
    std::string data = printable_pattern(2000, sig);
    ASSERT_TRUE(com1.deliver(data));
    ASSERT_TRUE(wait_idle(c));
    kill(c.pid, sig);
    EXPECT_EQ(wait_exit(c), killed_by(sig));
    std::string got = file_content(file);
    EXPECT_EQ(got.size(), HEADER.size() + data.size());
    EXPECT_TRUE(got == HEADER + data);
    read_errors_to_end(c);
    EXPECT_EQ(c.errors.find("MONITOR:"), std::string::npos) << "a run that lost nothing said it did: " << c.errors;
    EXPECT_TRUE(mode_restored(c));
}

INSTANTIATE_TEST_SUITE_P(Signals, KilledWithOutputInAFile, ::testing::Values(SIGTERM, SIGHUP, SIGQUIT),
                         [](const ::testing::TestParamInfo<int> &i) { return std::string(sigabbrev_np(i.param)); });

// Standard output a device that is always full (/dev/full): nothing is
// written, and the run says so on standard error, whether Esc or a signal
// ends it.
class OutputOnAFullDevice : public ::testing::TestWithParam<int> {};

TEST_P(OutputOnAFullDevice, TheBytesNotWrittenAreSaidAtTheEnd)
{
    int sig = GetParam();
    Device com1;
    Child c = start(com1.path.c_str(), "/dev/full");
    ASSERT_TRUE(com1.wait_opened()) << c.errors;
    std::string data = printable_pattern(2000, 3);
    ASSERT_TRUE(com1.deliver(data));
    ASSERT_TRUE(wait_idle(c));
    if (sig)
        kill(c.pid, sig);
    else
        type(c, "\x1b");
    EXPECT_EQ(wait_exit(c), sig ? killed_by(sig) : 0);
    read_errors_to_end(c);
    std::string said = "\r\nMONITOR: " + std::to_string(HEADER.size() + data.size()) +
                       " bytes not written: the device took no more\r\n";
    EXPECT_NE(c.errors.find(said), std::string::npos) << printable(c.errors);
    EXPECT_EQ(c.errors.find("bytes lost"), std::string::npos) << printable(c.errors);
    EXPECT_TRUE(mode_restored(c));
}

INSTANTIATE_TEST_SUITE_P(Ends, OutputOnAFullDevice, ::testing::Values(0, SIGTERM, SIGHUP),
                         [](const ::testing::TestParamInfo<int> &i) {
                             return i.param ? std::string(sigabbrev_np(i.param)) : std::string("Esc");
                         });

// Standard output a pipe that nobody reads, full, while a block waits: the
// block cannot go, and the signal still ends the run (4096 bytes fill the
// pipe: the messages and 4040 received bytes, then 100 more wait).
TEST(HostBinary, AFullPipeNobodyReadsDoesNotHoldUpASignalsEnd)
{
    Device com1;
    Child c = start(com1.path.c_str(), UNREAD_PIPE);
    ASSERT_GE(c.out, 0);
    ASSERT_TRUE(com1.wait_opened()) << c.errors;
    ASSERT_TRUE(com1.deliver(printable_pattern(4140, 4)));
    ASSERT_TRUE(wait_idle(c));
    kill(c.pid, SIGTERM);
    EXPECT_EQ(wait_exit(c), killed_by(SIGTERM));
    EXPECT_TRUE(mode_restored(c));
}

// The same pipe, with one block more: the program is held in the write of
// that block when the signal comes. The block is still the stream's: it
// cannot go either, and is said not to have been written; the pipe holds
// the blocks before it and nothing of it.
TEST(HostBinary, ABlockHeldInAWriteToAFullPipeIsSaidNotWrittenAtASignalsEnd)
{
    Device com1;
    Child c = start(com1.path.c_str(), UNREAD_PIPE);
    ASSERT_GE(c.out, 0);
    ASSERT_TRUE(com1.wait_opened()) << c.errors;
    std::string data = printable_pattern(4096 - HEADER.size() + 512, 5);
    ASSERT_TRUE(com1.deliver(data));  // the last byte fills the ninth block, whose write waits
    kill(c.pid, SIGTERM);
    EXPECT_EQ(wait_exit(c), killed_by(SIGTERM));
    read_errors_to_end(c);
    EXPECT_NE(c.errors.find("\r\nMONITOR: 512 bytes not written: the pipe was full at the end\r\n"), std::string::npos)
        << printable(c.errors);
    std::string piped;
    char buf[8192];
    for (ssize_t n; (n = read(c.out, buf, sizeof buf)) > 0;)
        piped.append(buf, (size_t)n);
    EXPECT_TRUE(piped == (HEADER + data).substr(0, 4096)) << piped.size();
    EXPECT_TRUE(mode_restored(c));
}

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
    ASSERT_TRUE(wait_idle(c));
    EXPECT_TRUE(running(c));
    kill(c.pid, SIGTERM);
    EXPECT_EQ(wait_exit(c), killed_by(SIGTERM));
    std::string got = file_content(file);
    EXPECT_TRUE(got == HEADER + before + after) << got.size();
}

// Keys typed while the program starts wait for its first key test, as in a
// keyboard buffer: an Esc among them ends the run there.
TEST(HostBinary, EscTypedBeforeTheStartEndsTheRunAtTheFirstKeyTest)
{
    Start how;
    how.typed_ahead = "ab\x1b";
    Child c = start(how);
    EXPECT_EQ(wait_exit(c), 0);
    EXPECT_TRUE(mode_restored(c));
}

TEST(HostBinary, RedirectedOutputGoesToTheFileAndTheTerminalIsStillCleared)
{
    TempFile out("out");
    ASSERT_TRUE(out.made);
    const char *file = out.path;
    Device com1;
    Child c = start(com1.path.c_str(), file);
    ASSERT_TRUE(com1.wait_opened()) << c.errors;
    // The bytes go to the file only at exit: Esc comes once the monitor has
    // read them and shown them, not as soon as they have left the device.
    ASSERT_TRUE(com1.deliver("x\ny"));
    type(c, "\x1b");
    EXPECT_EQ(wait_exit(c), 0);
    EXPECT_NE(c.seen.find("\033[2J"), std::string::npos);
    EXPECT_EQ(file_content(file),
              "\x1b[>5hnow open rs232c port\r\nsucceed to open rs232c port\r\nx\r\ny");
}

// A pipe whose reader has gone is found at the first write to it: until
// then (less than a block) the run goes on; the write at its end finds it,
// and the run ends as SIGPIPE would end it.
TEST(HostBinary, OutputErrorsChangeNothingUntilTheyAreFound)
{
    Device com1;
    Child c = start(com1.path.c_str(), CLOSED_PIPE);
    ASSERT_TRUE(com1.wait_opened()) << c.errors;
    ASSERT_TRUE(com1.deliver("lost"));
    ASSERT_TRUE(com1.deliver("and lost"));
    EXPECT_TRUE(running(c));
    type(c, "\x1b");
    EXPECT_EQ(wait_exit(c), killed_by(SIGPIPE));
    EXPECT_TRUE(mode_restored(c));
}

TEST(HostBinary, NamedDeviceGetsTheProgrammedFormatAndCarriesBytes)
{
    Device com1;
    struct termios t;
    tcgetattr(com1.master, &t);
    t.c_cflag |= CSTOPB;  // the monitor's one stop bit must be given, not found
    tcsetattr(com1.master, TCSANOW, &t);
    Child c = start(com1.path.c_str());
    ASSERT_TRUE(wait_for(c, "succeed to open rs232c port\r\n"));
    ASSERT_EQ(write(com1.master, "dev", 3), 3);
    EXPECT_TRUE(wait_for(c, "dev"));
    tcgetattr(com1.master, &t);
    EXPECT_EQ(cfgetospeed(&t), (speed_t)B115200);
    EXPECT_EQ(t.c_cflag & CSIZE, (tcflag_t)CS8);
    EXPECT_FALSE(t.c_cflag & PARENB);
    EXPECT_FALSE(t.c_cflag & CSTOPB);
    type(c, "\x1b");
    EXPECT_EQ(wait_exit(c), 0);
}

// A named device is left with the settings it was found with (a line
// program that comes after expects its own): speed, format and modes, on
// every way out, a refusal at COM2 after COM1 was set up among them.
struct DeviceEndCase : NamedCase {
    int sig;         // 0: Esc
    bool com2_fails; // COM2 names a device that is not there: the run ends at its start
};

class NamedDeviceAtTheEnd : public ::testing::TestWithParam<DeviceEndCase> {};

TEST_P(NamedDeviceAtTheEnd, HasItsSettingsBackAsTheyWereFound)
{
    const DeviceEndCase &p = GetParam();
    Device com1;
    struct termios found;
    tcgetattr(com1.master, &found);
    found.c_iflag = ICRNL | IXON | BRKINT;  // as `stty sane 9600` leaves it, near enough
    found.c_oflag = OPOST | ONLCR;
    found.c_lflag = ICANON | ECHO | ECHOE | ECHOK | ISIG | IEXTEN;
    found.c_cflag = (found.c_cflag & ~(tcflag_t)(CSIZE | PARENB | CSTOPB)) | CS7 | PARENB | CREAD;
    cfsetspeed(&found, B9600);
    ASSERT_EQ(tcsetattr(com1.master, TCSANOW, &found), 0);
    tcgetattr(com1.master, &found);  // as the device holds it
    Env env = {{"SIMPC_COM2", p.com2_fails ? "/nonexistent" : nullptr}};
    Child c = start(com1.path.c_str(), nullptr, env);
    if (p.com2_fails) {
        EXPECT_EQ(wait_exit(c), 2);
    } else {
        ASSERT_TRUE(com1.wait_opened()) << c.errors;
        if (p.sig)
            kill(c.pid, p.sig);
        else
            type(c, "\x1b");
        EXPECT_EQ(wait_exit(c), p.sig ? killed_by(p.sig) : 0);
    }
    struct termios after;
    ASSERT_EQ(tcgetattr(com1.master, &after), 0);
    EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&found));
    EXPECT_EQ(after.c_cflag, found.c_cflag);
    EXPECT_EQ(after.c_iflag, found.c_iflag);
    EXPECT_EQ(after.c_oflag, found.c_oflag);
    EXPECT_EQ(after.c_lflag, found.c_lflag);
    EXPECT_EQ(memcmp(after.c_cc, found.c_cc, sizeof after.c_cc), 0);
    EXPECT_TRUE(mode_restored(c));
}

INSTANTIATE_TEST_SUITE_P(Ends, NamedDeviceAtTheEnd,
                         ::testing::Values(DeviceEndCase{"esc", 0, false}, DeviceEndCase{"sigterm", SIGTERM, false},
                                           DeviceEndCase{"sighup", SIGHUP, false},
                                           DeviceEndCase{"refused_at_com2", 0, true}),
                         ::testing::PrintToStringParamName());

TEST(HostBinary, AltBracketDoesNotEndTheRunALoneEscDoes)
{
    Child c = start(nullptr);
    std::string path = com1_path(c);
    ASSERT_NE(path, "") << c.errors;
    ASSERT_TRUE(wait_for(c, "succeed to open rs232c port\r\n")) << c.seen;
    int line = open(path.c_str(), O_WRONLY | O_NOCTTY);
    ASSERT_GE(line, 0);

    ASSERT_TRUE(type_and_wait_taken(c, "\x1b]"));  // in one write, as a terminal sends Alt+]
    EXPECT_TRUE(running(c)) << "ended on Alt+]";
    ASSERT_EQ(write(line, "still on", 8), 8);
    EXPECT_TRUE(wait_for(c, "still on")) << c.seen;

    type(c, "\x1b");
    EXPECT_EQ(wait_exit(c), 0);
    EXPECT_TRUE(mode_restored(c));
    close(line);
}

// How the terminal's bytes come, and whether they end the run: two Esc keys
// in one read are two Esc keys (the first ends it); a key's escape sequence
// whose bytes come in two reads is still one key.
struct KeysCase : NamedCase {
    const char *first;
    bool split;  // `then` comes once the monitor has read `first`, in a read of its own
    const char *then;
    bool ends;
};

class TypedKeys : public ::testing::TestWithParam<KeysCase> {};

TEST_P(TypedKeys, EndTheRunOnlyOnEsc)
{
    const KeysCase &p = GetParam();
    Device com1;
    Child c = start(com1.path.c_str());
    ASSERT_TRUE(wait_for(c, "succeed to open rs232c port\r\n")) << c.errors;
    long long read_before = bytes_read(c.pid);
    type(c, p.first);
    if (p.split) {
        // At once after the monitor's read: the rest of a key's sequence
        // comes within the time its bytes take from a terminal, however
        // late a loaded machine lets the test look.
        for (auto until = Clock::now() + std::chrono::seconds(5);
             bytes_read(c.pid) < read_before + (long long)strlen(p.first) && Clock::now() < until;)
            ;
    }
    type(c, p.then);
    if (p.ends) {
        EXPECT_EQ(wait_exit(c), 0);
    } else {
        // Whatever came on the line after the keys is shown only if they
        // did not end the run.
        ASSERT_EQ(write(com1.master, "still on", 8), 8);
        EXPECT_TRUE(wait_for(c, "still on")) << printable(c.seen);
        EXPECT_TRUE(running(c));
        type(c, "\x1b");
        EXPECT_EQ(wait_exit(c), 0);
    }
    EXPECT_TRUE(mode_restored(c));
}

INSTANTIATE_TEST_SUITE_P(Keys, TypedKeys,
                         ::testing::Values(KeysCase{"esc_esc_in_one_read", "\x1b\x1b", false, "", true},
                                           KeysCase{"esc_then_esc", "\x1b", true, "\x1b", true},
                                           KeysCase{"arrow_split_after_esc", "\x1b", true, "[A", false},
                                           KeysCase{"arrow_split_after_bracket", "\x1b[", true, "A", false},
                                           KeysCase{"f5_split_in_its_number", "\x1b[1", true, "5~", false},
                                           KeysCase{"f1_split", "\x1bO", true, "P", false},
                                           // ~ ends a key's sequence as a letter does: the Esc after
                                           // Delete, PgUp or F5 is an Esc.
                                           KeysCase{"delete_then_esc_in_one_read", "\x1b[3~\x1b", false, "", true},
                                           KeysCase{"pgup_then_esc", "\x1b[5~", true, "\x1b", true},
                                           KeysCase{"f5_then_esc", "\x1b[15~", true, "\x1b", true}),
                         ::testing::PrintToStringParamName());

// Started with standard input, output or error closed: COM1's device must
// not take its place. Nothing goes out on the line, and an Esc that comes
// on the line is a byte to show, not a key.
class StartedWithout : public ::testing::TestWithParam<int> {};

TEST_P(StartedWithout, StandardDescriptorTheLineIsNeitherReadAsKeysNorWritten)
{
    int closed = GetParam();
    Device com1;
    Start how;
    how.com1 = com1.path.c_str();
    how.closed_fd = closed;
    Child c = start(how);
    ASSERT_TRUE(com1.wait_opened()) << c.errors;
    // More than the machine takes from the line at a time, so that a key
    // test on the same descriptor would get some of it.
    std::string block;
    for (int i = 0; i < 500; i++)
        block += "ab\x1b" "cd";
    ASSERT_TRUE(com1.deliver(block));
    if (closed != 1) {
        EXPECT_TRUE(wait_for(c, block)) << printable(c.seen.substr(0, 200));
    }
    ASSERT_TRUE(com1.deliver("ef"));
    if (closed != 1) {
        EXPECT_TRUE(wait_for(c, "ef")) << printable(c.seen);
    }
    EXPECT_TRUE(running(c)) << "the Esc on the line was read as a key";
    kill(c.pid, SIGTERM);
    EXPECT_EQ(wait_exit(c), killed_by(SIGTERM));
    EXPECT_EQ(com1.sent(), "");
    EXPECT_TRUE(mode_restored(c));
}

INSTANTIATE_TEST_SUITE_P(Closed, StartedWithout, ::testing::Values(0, 1, 2),
                         [](const ::testing::TestParamInfo<int> &i) {
                             return std::string(i.param == 0 ? "stdin" : i.param == 1 ? "stdout" : "stderr");
                         });

// Processor time the process has used, in seconds.
double cpu_seconds(pid_t pid)
{
    std::string path = "/proc/" + std::to_string(pid) + "/stat";
    FILE *f = fopen(path.c_str(), "r");
    if (!f)
        return -1;
    char buf[1024] = {};
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    const char *p = strrchr(buf, ')');
    if (!p || n == 0)
        return -1;
    unsigned long utime = 0, stime = 0;
    // After the name: state, then ten fields, then utime and stime.
    if (sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2)
        return -1;
    return (double)(utime + stime) / (double)sysconf(_SC_CLK_TCK);
}

// The share of a core that the monitor uses over `ms` while its output is read.
double cpu_share(Child &c, int ms)
{
    double before = cpu_seconds(c.pid);
    auto start_time = Clock::now();
    pump(c, ms);
    double used = cpu_seconds(c.pid) - before;
    return used / std::chrono::duration<double>(Clock::now() - start_time).count();
}

// A line that has ended reads as ready for ever; the monitor must not spin
// on it (the idle figure itself is a benchmark's: bench/idle_cpu.py).
constexpr double SPINNING = 0.3;

// Standard input at its end (here /dev/null, in place of a closed one):
// no key will come, and the key test must not spin on a descriptor that
// reads as ready for ever. The run ends by a signal.
TEST(HostBinary, KeyInputAtItsEndDoesNotSpin)
{
    Device com1;
    Start how;
    how.com1 = com1.path.c_str();
    how.closed_fd = 0;
    Child c = start(how);
    ASSERT_TRUE(com1.wait_opened()) << c.errors;
    ASSERT_TRUE(com1.deliver("ab"));
    EXPECT_TRUE(wait_for(c, "ab"));
    EXPECT_LT(cpu_share(c, 1000), SPINNING);
    kill(c.pid, SIGTERM);
    EXPECT_EQ(wait_exit(c), killed_by(SIGTERM));
}

// A file that grows after its end is read on at the line's rate, not a
// look's worth at a time (an ended line is looked at once a second).
TEST(LineAtItsEnd, AFileThatGrowsIsReadOnWhole)
{
    TempFile line_file("line", "first\n");
    ASSERT_TRUE(line_file.made);
    const char *file = line_file.path;
    Child c = start(file);
    ASSERT_TRUE(wait_for(c, "first\r\n")) << c.errors;
    std::string more;
    for (int i = 0; i < 8192; i++)
        more += (char)('a' + i % 26);
    int f = open(file, O_WRONLY | O_APPEND);
    ASSERT_EQ(write(f, more.data(), more.size()), (ssize_t)more.size());
    close(f);
    EXPECT_TRUE(wait_for(c, more, false, 10000)) << c.seen.size() << " bytes shown";
    type(c, "\x1b");
    EXPECT_EQ(wait_exit(c), 0);
}

TEST(LineAtItsEnd, DevNullAndAReadFileDoNotSpin)
{
    TempFile line_file("line", "from a file\n");
    ASSERT_TRUE(line_file.made);
    const char *file = line_file.path;
    for (const char *line : {"/dev/null", (const char *)file}) {
        SCOPED_TRACE(line);
        Child c = start(line);
        ASSERT_TRUE(wait_for(c, "succeed to open rs232c port\r\n")) << c.errors;
        if (line == file) {
            EXPECT_TRUE(wait_for(c, "from a file\r\n"));
        }
        EXPECT_LT(cpu_share(c, 1000), SPINNING);
        if (line == file) {
            // A file that grows is read on: its end is looked at again.
            int f = open(file, O_WRONLY | O_APPEND);
            ASSERT_EQ(write(f, "and more", 8), 8);
            close(f);
            EXPECT_TRUE(wait_for(c, "and more"));
        }
        type(c, "\x1b");
        EXPECT_EQ(wait_exit(c), 0);
        EXPECT_TRUE(mode_restored(c));
    }
}

// Opens pty pairs until one gets `path` (the number that was freed), or
// gives up after a few (another process took it). The others are closed.
bool reopen_pty_at(const std::string &path, int *master, int *slave)
{
    std::vector<std::pair<int, int>> others;
    bool found = false;
    for (int i = 0; i < 16 && !found; i++) {
        char name[128];
        if (openpty(master, slave, name, nullptr, nullptr) != 0)
            break;
        found = path == name;
        if (!found)
            others.push_back({*master, *slave});
    }
    for (auto [m, sl] : others) {
        close(m);
        close(sl);
    }
    return found;
}

// The far end of a named pty goes away, as a USB adapter is pulled: said
// once, no spinning. A pty does not come back: the next pty that gets its
// number is someone else's, and is left alone.
TEST(LineAtItsEnd, APulledPtyIsSaidOnceDoesNotSpinAndItsNumberIsLeftAlone)
{
    Device com1;
    Child c = start(com1.path.c_str());
    ASSERT_TRUE(wait_for(c, "succeed to open rs232c port\r\n")) << c.errors;
    ASSERT_EQ(write(com1.master, "before", 6), 6);
    ASSERT_TRUE(wait_for(c, "before"));

    close(com1.master);
    com1.master = -1;
    std::string hung_up = "COM1: " + com1.path + " hung up";
    EXPECT_TRUE(wait_for(c, hung_up + "\n", true)) << c.errors;
    // Closed once hung up, so that the pty's number is free for the next
    // pty made.
    bool closed = false;
    for (auto until = Clock::now() + std::chrono::seconds(5); !closed && Clock::now() < until;) {
        closed = !has_open(c.pid, com1.path);
        if (!closed)
            pump(c, 10);  // the terminal kept read while the test looks
    }
    EXPECT_TRUE(closed) << com1.path << " is still open";

    int master = -1, slave = -1;
    bool reused = reopen_pty_at(com1.path, &master, &slave);
    struct termios before;
    if (reused) {
        tcgetattr(slave, &before);
        ASSERT_EQ(write(master, "not for COM1\n", 13), 13);
    }
    EXPECT_LT(cpu_share(c, 1500), SPINNING);
    EXPECT_TRUE(running(c));
    EXPECT_EQ(c.seen.find("not for COM1"), std::string::npos);
    if (reused) {
        struct termios after;
        tcgetattr(slave, &after);
        EXPECT_EQ(after.c_lflag, before.c_lflag) << "the new pty was taken";
        int waiting = 0;
        ioctl(slave, FIONREAD, &waiting);
        EXPECT_EQ(waiting, 13);
        close(master);
        close(slave);
    }
    size_t first = c.errors.find(hung_up);
    EXPECT_EQ(c.errors.find(hung_up, first + 1), std::string::npos) << "said more than once: " << c.errors;
    type(c, "\x1b");
    EXPECT_EQ(wait_exit(c), 0);
    EXPECT_TRUE(mode_restored(c));
}

// A second monitor on a device that one has open is refused, and names the
// first; the first gets every byte, and lets the device go at its end.
TEST(HostBinary, OneMonitorPerDevice)
{
    Device com1;
    Child first = start(com1.path.c_str());
    ASSERT_TRUE(wait_for(first, "succeed to open rs232c port\r\n")) << first.errors;
    // The terminal's exclusive mode is on (read back: root's opens pass it by).
    EXPECT_EQ(com1.exclusive(), 1);
    Child second = start(com1.path.c_str());
    EXPECT_EQ(wait_exit(second), 2);
    EXPECT_EQ(announced(second, "COM1: "),
              com1.path + " is taken: monitor (pid " + std::to_string(first.pid) + ") has it open");

    std::string all(2000, 'x');
    ASSERT_TRUE(com1.deliver(all));
    ASSERT_TRUE(com1.deliver("end"));
    EXPECT_TRUE(wait_for(first, all + "end"));
    type(first, "\x1b");
    EXPECT_EQ(wait_exit(first), 0);
    EXPECT_EQ(com1.exclusive(), 0) << "the exclusive mode was not given up";
    int again = open(com1.path.c_str(), O_RDWR | O_NOCTTY);
    EXPECT_GE(again, 0) << "the device is still held";
    close(again);
}

// A program that had the device open before the monitor came: cat reading
// it. Returns once cat holds it; cat ends with the Child.
Child hold_open(const std::string &path)
{
    Child cat;
    pid_t pid = cat.pid = fork();
    if (pid == 0) {
        int fd = open(path.c_str(), O_RDONLY | O_NOCTTY);
        int null = open("/dev/null", O_WRONLY);
        if (fd < 0 || null < 0)
            _exit(127);
        dup2(fd, 0);
        dup2(null, 1);
        close_range(3, ~0u, 0);
        execlp("cat", "cat", (char *)nullptr);
        _exit(127);
    }
    struct stat dev;
    stat(path.c_str(), &dev);
    std::string proc = "/proc/" + std::to_string(pid);
    for (auto until = Clock::now() + std::chrono::seconds(5); Clock::now() < until; usleep(5000)) {
        struct stat st;
        char comm[32] = {};
        FILE *f = fopen((proc + "/comm").c_str(), "r");
        bool named = f && fgets(comm, sizeof comm, f) && strcmp(comm, "cat\n") == 0;
        if (f)
            fclose(f);
        if (named && stat((proc + "/fd/0").c_str(), &st) == 0 && st.st_rdev == dev.st_rdev)
            break;
    }
    return cat;
}

// Whoever had the device open first would take most of its bytes: the
// monitor is refused as a second monitor is, and names them.
struct HeldCase : NamedCase {
    int port;     // the device is COM1's or COM2's (COM1 then a fresh pty)
    int readers;  // cats that have it open
};

class HeldBefore : public ::testing::TestWithParam<HeldCase> {};

TEST_P(HeldBefore, TheMonitorIsRefusedAndNamesWhoHasIt)
{
    const HeldCase &p = GetParam();
    Device dev;
    std::vector<Child> cats;
    for (int i = 0; i < p.readers; i++)
        cats.push_back(hold_open(dev.path));
    Env env = {{"SIMPC_COM2", dev.path.c_str()}};
    Child c = p.port == 1 ? start(dev.path.c_str()) : start(nullptr, nullptr, env);
    EXPECT_EQ(wait_exit(c), 2);
    std::string who;
    for (const Child &cat : cats)
        who += (who.empty() ? "cat (pid " : ", cat (pid ") + std::to_string(cat.pid) + ")";
    std::string port = "COM" + std::to_string(p.port) + ": ";
    EXPECT_EQ(announced(c, port + dev.path), " is taken: " + who + (p.readers == 1 ? " has" : " have") + " it open")
        << c.errors;
    EXPECT_TRUE(mode_restored(c));
}

INSTANTIATE_TEST_SUITE_P(Holders, HeldBefore,
                         ::testing::Values(HeldCase{"com1_one_reader", 1, 1}, HeldCase{"com1_two_readers", 1, 2},
                                           HeldCase{"com2_one_reader", 2, 1}),
                         ::testing::PrintToStringParamName());

// A run killed by SIGKILL cannot give up the exclusive mode of a pty whose
// master lives on: the next run, which no program keeps off the device,
// says what happened and how to clear it, and what it says clears it, run
// by the shell as it stands. The next run names the device by a link whose
// name holds both quotes and a backslash before a letter, which the shell
// and Python would otherwise read as their own.
TEST(HostBinary, ADeviceLeftExclusiveByAKilledRunIsSaidSo)
{
    Device dev;
    Child first = start(dev.path.c_str());
    ASSERT_TRUE(dev.wait_opened()) << first.errors;
    kill(first.pid, SIGKILL);
    ASSERT_EQ(wait_exit(first), killed_by(SIGKILL));

    TempDir dir;
    std::string link = dir.path + "/it's \"com1\" \\t";
    std::string shown = dir.path + "/it's \"com1\" \\x5Ct";
    ASSERT_EQ(symlink(dev.path.c_str(), link.c_str()), 0);
    Start how;
    how.com1 = link.c_str();
    how.unprivileged = true;
    Child second = start(how);
    int status = wait_exit(second);
    if (status == 126)
        GTEST_SKIP() << "root cannot give up the privilege that opens an exclusive terminal";
    EXPECT_EQ(status, 2);
    std::string said = announced(second, "COM1: " + shown + " is taken: ");
    EXPECT_EQ(said.rfind("no program has it open, but an earlier run left it in exclusive mode; as root, clear it "
                         "with: python3 -c '",
                         0),
              0u)
        << said;
    EXPECT_NE(said.find("termios.TIOCNXCL"), std::string::npos) << said;
    EXPECT_TRUE(mode_restored(second));

    if (geteuid() != 0)
        return;  // only root may open it to clear it
    size_t command = said.find("clear it with: ");
    ASSERT_NE(command, std::string::npos) << said;
    std::string clear = said.substr(command + strlen("clear it with: "));
    EXPECT_EQ(system(clear.c_str()), 0) << clear;
    EXPECT_EQ(dev.exclusive(), 0) << clear;
    Child third = start(how);
    EXPECT_TRUE(dev.wait_opened()) << third.errors;
    type(third, "\x1b");
    EXPECT_EQ(wait_exit(third), 0);
}

// A device that another user's program holds (here root's monitor, for
// an ordinary user's): that program's descriptors cannot be looked into,
// so the run may not say that no program has it open, nor tell how to
// clear its exclusive mode, which would let a second reader share the
// line.
TEST(HostBinary, ADeviceHeldByAProgramThisUserCannotSeeGetsNoAdviceToClearIt)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to start a program of another user";
    const uid_t nobody = 65534;
    Device dev;
    ASSERT_EQ(chmod(dev.path.c_str(), 0666), 0);
    Child first = start(dev.path.c_str());
    ASSERT_TRUE(dev.wait_opened()) << first.errors;

    // From a copy of the binary that the user can reach, wherever the build lies.
    Start how;
    how.com1 = dev.path.c_str();
    how.as_user = nobody;
    Child second = start(how);
    int status = wait_exit(second);
    if (status == 127)
        GTEST_SKIP() << "user " << nobody << " cannot run a copy of the monitor under /tmp";
    EXPECT_EQ(status, 2) << second.errors;
    std::string said = announced(second, "COM1: " + dev.path + " is taken: ");
    EXPECT_EQ(said, "a program that this user cannot see may have it open, or an earlier run left it in exclusive "
                    "mode")
        << second.errors;
    EXPECT_EQ(second.errors.find("TIOCNXCL"), std::string::npos) << second.errors;
    EXPECT_EQ(dev.exclusive(), 1) << "the first run's hold was given up";

    type(first, "\x1b");
    EXPECT_EQ(wait_exit(first), 0);
}

// A shell for one job: the monitor in a process group of its own, in the
// foreground of its terminal. When the job stops, the shell takes the
// terminal back and tells the test; on the test's word it puts the job in
// the foreground again and continues it, as `fg` does, or continues it
// where it is, in the background, as `bg` does. The monitor's group is not
// orphaned, so that a stop signal stops it. When the JobShell goes, its
// word pipe closes: the shell kills the monitor, if it still runs, and
// ends, and is reaped.
struct JobShell {
    Child c;             // c.pid is the shell's
    pid_t monitor = -1;
    int events = -1;     // from the shell: 'S' stopped, 'C' continued, 'X' and the status at the end
    int commands = -1;   // to the shell: 'f' for fg, 'b' for bg

    // `stdout_file`: standard output goes there, not to the terminal.
    // `background`: the job starts in the background (`monitor &`), the
    // shell keeps the terminal. `tostop`: the terminal stops a background
    // job that writes to it.
    explicit JobShell(const char *stdout_file = nullptr, bool background = false, bool tostop = false);
    ~JobShell()
    {
        close(commands);
        wait_exit(c);
        close(events);
    }
};

JobShell::JobShell(const char *stdout_file, bool background, bool tostop)
{
    JobShell &j = *this;
    int err_pipe[2], ev[2], cmd[2];
    if (openpty(&c.term, &c.term_slave, nullptr, nullptr, nullptr) != 0 || pipe(err_pipe) != 0 || pipe(ev) != 0 ||
        pipe(cmd) != 0)
        abort();
    if (tostop) {
        struct termios t;
        tcgetattr(c.term_slave, &t);
        t.c_lflag |= TOSTOP;
        tcsetattr(c.term_slave, TCSANOW, &t);
    }
    tcgetattr(c.term_slave, &c.mode_before);
    c.pid = fork();
    if (c.pid == 0) {
        close(c.term);
        close(err_pipe[0]);
        close(ev[0]);
        close(cmd[1]);
        setsid();
        ioctl(c.term_slave, TIOCSCTTY, 0);
        signal(SIGTTOU, SIG_IGN);  // the shell hands the terminal on while in the background
        pid_t mon = fork();
        if (mon == 0) {
            setpgid(0, 0);
            if (!background)
                tcsetpgrp(c.term_slave, getpid());
            signal(SIGTTOU, SIG_DFL);
            dup2(c.term_slave, 0);
            if (stdout_file)
                dup2(open(stdout_file, O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
            else
                dup2(c.term_slave, 1);
            dup2(err_pipe[1], 2);
            close_range(3, ~0u, 0);
            unsetenv("SIMPC_COM1");
            unsetenv("SIMPC_COM2");
            setenv("SIMPC_COM1_LINK", "none", 1);
            execl(MONITOR_BINARY, MONITOR_BINARY, (char *)nullptr);
            _exit(127);
        }
        setpgid(mon, mon);
        if (write(ev[1], &mon, sizeof mon) != sizeof mon)
            _exit(1);
        // The job's changes and the test's words, whichever comes: a job
        // continued in the background may run on, or stop again.
        for (;;) {
            int st = 0;
            pid_t changed = waitpid(mon, &st, WUNTRACED | WCONTINUED | WNOHANG);
            if (changed < 0)
                _exit(1);
            if (changed == mon) {
                char e = WIFSTOPPED(st) ? 'S' : WIFCONTINUED(st) ? 'C' : 'X';
                if (write(ev[1], &e, 1) != 1)
                    _exit(1);
                if (e == 'X') {
                    if (write(ev[1], &st, sizeof st) != sizeof st)
                        _exit(1);
                    _exit(0);
                }
                if (e == 'S')
                    tcsetpgrp(c.term_slave, getpgrp());
                continue;
            }
            struct pollfd pf = {cmd[0], POLLIN, 0};
            if (poll(&pf, 1, 5) <= 0)
                continue;
            char word;
            if (read(cmd[0], &word, 1) != 1) {  // the test has gone
                kill(mon, SIGKILL);
                _exit(1);
            }
            if (word == 'f')
                tcsetpgrp(c.term_slave, mon);
            kill(-mon, SIGCONT);
        }
    }
    close(err_pipe[1]);
    close(ev[1]);
    close(cmd[0]);
    c.err = err_pipe[0];
    j.events = ev[0];
    j.commands = cmd[1];
    if (read(j.events, &j.monitor, sizeof j.monitor) != sizeof j.monitor)
        abort();
}

// The shell's next word about the job, or 0 when none came in time.
char job_event(JobShell &j, int ms = 5000)
{
    struct pollfd pf = {j.events, POLLIN, 0};
    char e = 0;
    auto until = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < until) {
        if (poll(&pf, 1, 0) > 0 && read(j.events, &e, 1) == 1)
            return e;
        pump(j.c, 10);  // the terminal kept read meanwhile
    }
    return 0;
}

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

// The monitor's end as the shell saw it (its wait status, past any word
// of a continue); then the shell is reaped, and all the monitor wrote has
// been read. -1 when no end came.
int job_end(JobShell &j)
{
    char e;
    while ((e = job_event(j)) == 'C')
        ;
    int status = -1;
    if (e != 'X' || read(j.events, &status, sizeof status) != (ssize_t)sizeof status)
        return -1;
    wait_exit(j.c);
    return status;
}

// Reads the terminal until `what` has shown `n` times, or 5 s have passed.
bool wait_shown_times(Child &c, const std::string &what, size_t n)
{
    for (auto until = Clock::now() + std::chrono::seconds(5); count(c.seen, what) < n; pump(c, 10))
        if (Clock::now() > until)
            return false;
    return true;
}

// What a terminal program leaves as it found it, each as its own sequence:
// the main screen, attributes, G0 as ASCII and shifted in, mouse reporting
// off, the cursor shown, the whole screen as the scrolling region with the
// cursor kept where it is (setting the region homes it), autowrap on,
// insert mode off, the cursor keys and keypad as they send by default,
// bracketed paste and focus reports off.
const char *const MODES_PUT_BACK[] = {"\033[?1049l", "\033[0m",    "\033(B",     "\x0f",       "\033[?1000l",
                                      "\033[?1002l", "\033[?1003l", "\033[?1006l", "\033[?25h",  "\0337\033[r\0338",
                                      "\033[?7h",    "\033[4l",     "\033[?1l",    "\033>",      "\033[?2004l",
                                      "\033[?1004l"};

// Whether every one of them came in seen[from, to).
::testing::AssertionResult modes_put_back(const std::string &seen, size_t from, size_t to)
{
    std::string part = seen.substr(from, to == std::string::npos ? to : to - from);
    for (const char *mode : MODES_PUT_BACK)
        if (part.find(mode) == std::string::npos)
            return ::testing::AssertionFailure() << printable(mode) << " not in " << printable(part);
    return ::testing::AssertionSuccess();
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
    wait_for(c, "\033[23;0t", false, 1000);
    EXPECT_EQ(count(c.seen, "\033[23;0t"), 1u) << "the title is not put back";
    EXPECT_TRUE(modes_put_back(c.seen, before_stop, c.seen.find("\033[23;0t")));

    ASSERT_EQ(write(j.commands, "f", 1), 1);
    ASSERT_EQ(job_event(j), 'C');
    EXPECT_TRUE(terminal_is_raw(c));
    std::string title = "\033[22;0t\033]0;COM1: " + path + "\a";
    wait_shown_times(c, title, 2);
    EXPECT_EQ(count(c.seen, title), 2u) << "the title is not set again: " << printable(c.seen);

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
// SIGCONT would stop it again), and what it took still goes to its file.
// `kill %1` sends SIGTERM and then SIGCONT to a stopped job.
struct StoppedEndCase : NamedCase {
    int stop;         // CTRL_Z or SIGSTOP
    bool background;  // started in the background instead, where it stops at once
    bool to_file;     // standard output a file, else the terminal (with TOSTOP)
    bool bg_output;   // after the stop, bg, and the line's bytes stop it again as they are shown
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
    // The line's bytes that the terminal refused the background job are
    // shown, or said.
    if (p.bg_output) {
        EXPECT_TRUE(c.seen.find("behind") != std::string::npos ||
                    c.errors.find("\r\nMONITOR: 6 bytes not written: the job was in the background\r\n") !=
                        std::string::npos)
            << printable(c.seen) << "\n" << printable(c.errors);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Ways, StoppedThenKilled,
    ::testing::Values(StoppedEndCase{"ctrl_z_to_a_file", CTRL_Z, false, true, false},
                      StoppedEndCase{"sigstop_to_a_file", SIGSTOP, false, true, false},
                      StoppedEndCase{"background_to_a_file", 0, true, true, false},
                      StoppedEndCase{"background_on_a_terminal_with_tostop", 0, true, false, false},
                      StoppedEndCase{"output_in_the_background_with_tostop", CTRL_Z, false, false, true}),
    ::testing::PrintToStringParamName());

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
    ASSERT_TRUE(wait_read(c.pid, before, modes.size()) && wait_idle(c));
    if (!p.to_file) {
        ASSERT_TRUE(wait_for(c, modes)) << printable(c.seen);
    }
    if (p.sig)
        kill(c.pid, p.sig);
    else
        type(c, "\x1b");
    EXPECT_EQ(wait_exit(c), p.sig ? killed_by(p.sig) : 0);
    wait_for(c, "\033[23;0t", false, 1000);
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
struct LinkCase : NamedCase {
    mode_t run_mode;     // of XDG_RUNTIME_DIR; 0: not set
    bool by_setting;     // SIMPC_COM1_LINK names the place
    const char *at;      // the link's place in the scratch directory; %u is the user id
    const char *before;  // what is there before the run: "", "stale", "file", "foreign", "open_dir"
    bool made;
};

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
    ::testing::PrintToStringParamName());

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
    EXPECT_EQ(wait_exit(first), killed_by(SIGTERM));
    EXPECT_FALSE(exists(at));
    EXPECT_TRUE(mode_restored(first));
}

// A signal that comes while the link is being made (just after start)
// still takes the link with it. Each run is signalled as soon as the
// link's lock file appears, the step before the link is made, and a
// little later from run to run, to land in the making of the link.
TEST_F(Com1Link, ASignalAsTheLinkIsMadeLeavesNoLinkBehind)
{
    std::string at = dir + "/com1", lock = at + ".lock";
    Env env = {{"SIMPC_COM1_LINK", at.c_str()}};
    const int signals[] = {SIGTERM, SIGHUP, SIGQUIT};
    const int runs = 150;
    int left = 0, landed = 0;
    for (int i = 0; i < runs; i++) {
        unlink(lock.c_str());
        Child c = start(nullptr, nullptr, env);
        struct stat st;
        for (auto until = Clock::now() + std::chrono::seconds(5); stat(lock.c_str(), &st) != 0 && Clock::now() < until;)
            ;
        for (volatile int spin = 0; spin < (i % 20) * 200; spin = spin + 1)
            ;
        int sig = signals[i % 3];
        kill(c.pid, sig);
        if (wait_exit(c) == killed_by(sig))
            landed++;
        if (lstat(at.c_str(), &st) == 0) {
            left++;
            unlink(at.c_str());
        }
    }
    EXPECT_EQ(left, 0) << "links left behind in " << runs << " runs";
    EXPECT_EQ(landed, runs);
}

// At exit the link is removed only while it is still the one this run
// made: what the user put in its place stays.
TEST_F(Com1Link, ReplacedWhileTheRunGoesOnIsLeftAlone)
{
    std::string at = dir + "/com1", elsewhere = dir + "/elsewhere";
    for (std::string replacement : {"file", "link"}) {
        SCOPED_TRACE(replacement);
        Env env = {{"SIMPC_COM1_LINK", at.c_str()}};
        Child c = start(nullptr, nullptr, env);
        ASSERT_EQ(announced(c, "COM1 link: "), at);
        ASSERT_TRUE(wait_for(c, "succeed to open rs232c port\r\n"));
        std::string made = dir + "/new";
        if (replacement == "file") {
            int fd = open(made.c_str(), O_WRONLY | O_CREAT, 0600);
            ASSERT_EQ(write(fd, "mine", 4), 4);
            close(fd);
        } else {
            ASSERT_EQ(symlink(elsewhere.c_str(), made.c_str()), 0);
        }
        ASSERT_EQ(rename(made.c_str(), at.c_str()), 0);
        type(c, "\x1b");
        EXPECT_EQ(wait_exit(c), 0);
        EXPECT_TRUE(exists(at));
        if (replacement == "link") {
            EXPECT_EQ(target(at), elsewhere);
        }
        unlink(at.c_str());
    }
}

// A user who removes the link and puts one of their own in its place may
// get the inode number just freed (ext4 gives it again): what the link
// points to tells the two apart, and the user's stays.
TEST_F(Com1Link, RemadeByTheUserWithTheSameInodeIsLeftAlone)
{
    std::string at = dir + "/com1", elsewhere = dir + "/elsewhere";
    Env env = {{"SIMPC_COM1_LINK", at.c_str()}};
    Child c = start(nullptr, nullptr, env);
    ASSERT_EQ(announced(c, "COM1 link: "), at);
    ASSERT_TRUE(wait_for(c, "succeed to open rs232c port\r\n"));
    struct stat made;
    ASSERT_EQ(lstat(at.c_str(), &made), 0);
    ASSERT_EQ(unlink(at.c_str()), 0);
    // New links take the lowest free inode numbers; those below the freed
    // one (left free by other programs) are filled until it comes.
    bool same_inode = false;
    for (int i = 0; i < 2000 && !same_inode; i++) {
        std::string made_now = dir + "/new" + std::to_string(i);
        ASSERT_EQ(symlink(elsewhere.c_str(), made_now.c_str()), 0);
        struct stat now;
        ASSERT_EQ(lstat(made_now.c_str(), &now), 0);
        same_inode = now.st_ino == made.st_ino && now.st_dev == made.st_dev;
        if (same_inode) {
            ASSERT_EQ(rename(made_now.c_str(), at.c_str()), 0);
        }
    }
    type(c, "\x1b");
    EXPECT_EQ(wait_exit(c), 0);
    if (!same_inode)
        GTEST_SKIP() << "this file system gives no inode number again";
    EXPECT_EQ(target(at), elsewhere);
}

// Ways the lines are refused at the start. Each ends with status 2 and one
// line that says why; the terminal is put back as it was found, and a link
// already made for COM1 is gone.
struct RefusedCase : NamedCase {
    const char *com1;  // nullptr: a fresh pty, linked; "dev": the test's device
    const char *com2;  // "dev": the test's device; nullptr: none
    const char *said;  // after "COMn: ", the named path for %s
};

class RefusedAtTheStart : public Com1Link, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedAtTheStart, SaysWhyEndsWith2AndLeavesNothingBehind)
{
    const RefusedCase &p = GetParam();
    Device dev;
    std::string link = dir + "/com1";
    auto named = [&](const char *what) { return what && strcmp(what, "dev") == 0 ? dev.path.c_str() : what; };
    Env env = {{"SIMPC_COM2", named(p.com2)}};
    if (!p.com1)
        env.push_back({"SIMPC_COM1_LINK", link.c_str()});
    if (p.com1 == OWN_TERMINAL)
        env.push_back({"SIMPC_COM1", OWN_TERMINAL});
    Child c = start(p.com1 == OWN_TERMINAL ? nullptr : named(p.com1), nullptr, env);
    EXPECT_EQ(wait_exit(c), 2);
    std::string port = p.com2 ? "COM2: " : "COM1: ";
    std::string path = p.com2 ? named(p.com2) : p.com1 == OWN_TERMINAL ? ptsname(c.term) : named(p.com1);
    std::string said = p.said;
    said.replace(said.find("%s"), 2, path);
    EXPECT_EQ(announced(c, port), said) << c.errors;
    EXPECT_TRUE(mode_restored(c));
    EXPECT_NE(c.seen.find("\033[0m"), std::string::npos) << "the terminal's modes are not put back";
    if (!p.com1) {
        EXPECT_FALSE(exists(link)) << "COM1's link is left behind";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Starts, RefusedAtTheStart,
    ::testing::Values(
        RefusedCase{"com2_missing_after_com1_linked", nullptr, "/nonexistent",
                    "cannot open %s: No such file or directory"},
        RefusedCase{"com2_is_com1", "dev", "dev", "%s is COM1's as well: both ports name one device"},
        RefusedCase{"com1_dev_tty", "/dev/tty", nullptr,
                    "%s is the terminal the monitor runs on: a line needs a device of its own"},
        RefusedCase{"com1_dev_stdin", "/dev/stdin", nullptr,
                    "%s is the terminal the monitor runs on: a line needs a device of its own"},
        RefusedCase{"com1_the_terminals_path", OWN_TERMINAL, nullptr,
                    "%s is the terminal the monitor runs on: a line needs a device of its own"}),
    ::testing::PrintToStringParamName());

}  // namespace
