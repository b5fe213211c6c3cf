// Who else holds a device the monitor is given, as real processes hold it:
// the line's far end (a program that makes pty pairs, a test harness) is
// welcome, a second reader is refused and named however it opened the
// device, and whatever other programs named (a process, a path) reaches
// the terminal only as text.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/holders.h"
#include "tests/host_child.h"
#include "tests/host_setup.h"
#include "tests/named_case.h"
#include "tests/printable.h"

namespace {

using Clock = std::chrono::steady_clock;

const char OPENED[] = "succeed to open rs232c port\r\n";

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
    other_master, // cat reads it, and holds the master of another pty (as a terminal emulator does)
};

// A name that would retitle and clear the terminal, then DEL and a C1 CSI.
const char HOSTILE_NAME[] = "\033]0;x\a\033[2J\x7f\x9b";

// Starts a process that has `path` open as `how` says (How::pair and
// How::other_master: with `master` besides), as `user` when not 0, and
// returns once it has; false, and `*why` says why, when it cannot be had
// here.
bool hold(Child &p, How how, const std::string &path, std::string *why, int master = -1, uid_t user = 0)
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
        if (user != 0 && (setgroups(0, nullptr) != 0 || setresgid(user, user, user) != 0 ||
                          setresuid(user, user, user) != 0))
            fail('U');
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
        bool holds_master = how == How::pair || how == How::other_master;
        int far = holds_master ? fcntl(master, F_DUPFD, 10) : -1;  // above the numbers given next
        dup2(fd, 0);
        dup2(null, 1);
        dup2(ready[1], 3);  // closed at cat's exec: the harness writes its word
        fcntl(3, F_SETFD, how == How::named || how == How::pair ? 0 : FD_CLOEXEC);
        if (holds_master)
            dup2(far, 4);  // kept across cat's exec
        close_range(holds_master ? 5 : 4, ~0u, 0);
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
    else if (n == 1 && c == 'U')
        *why = "cannot become user " + std::to_string(user);
    else if (n != 0 && c != 'R')
        *why = "the holder could not open the device";
    return n == 0 || (n == 1 && c == 'R');
}

// The line's far end is not a second reader: the monitor takes a pty whose
// master (and slave) a program holds, and hears what is written into the
// other side; a second reader of the same end is still refused and named,
// and the device is left as it was found, not in exclusive mode.
struct FarEndCase : NamedCase {
    bool socat;          // the pair is socat's; else the test's own child holds both ends
    How second_reader;   // How::pair: none
};

class FarEnd : public ::testing::TestWithParam<FarEndCase> {};

TEST_P(FarEnd, IsNotASecondReader)
{
    const FarEndCase &p = GetParam();
    TempDir dir;
    std::string a = dir.path + "/A", b = dir.path + "/B";
    Child far_end;
    Device pty;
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
    Child reader;
    if (p.second_reader != How::pair) {
        ASSERT_TRUE(hold(reader, p.second_reader, a, &why)) << why;
    }

    Child m = start(a.c_str());
    if (p.second_reader == How::pair) {
        ASSERT_TRUE(wait_for(m, OPENED)) << printable(m.errors);
        ASSERT_EQ(write(into, "hello\n", 6), 6);
        EXPECT_TRUE(wait_for(m, "hello\r\n")) << printable(m.seen);
        type(m, "\x1b");
        EXPECT_EQ(wait_exit(m), 0) << printable(m.errors);
    } else {
        EXPECT_EQ(wait_exit(m), 2);
        EXPECT_EQ(announced(m, "COM1: " + a), " is taken: cat (pid " + std::to_string(reader.pid) + ") has it open")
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
                         ::testing::PrintToStringParamName());

// A second reader however it opened the device, the far end of another
// pty or not: the monitor is refused with status 2, names it, shown as
// text whatever its name holds, and leaves the device as it found it.
struct ReaderCase : NamedCase {
    How how;
    const char *shown;  // its name as the refusal shows it
    int exclusive;      // the device's exclusive mode after the refusal: as the holder left it
};

class SecondReader : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(SecondReader, IsRefusedAndNamed)
{
    const ReaderCase &p = GetParam();
    Device dev, other;
    Child reader;
    std::string why;
    if (!hold(reader, p.how, dev.path, &why, other.master))
        GTEST_SKIP() << why;
    ASSERT_EQ(comm_of(reader.pid), p.how == How::named ? HOSTILE_NAME : "cat");
    ASSERT_EQ(exclusive(dev.path), p.exclusive);
    Child m = start(dev.path.c_str());
    EXPECT_EQ(wait_exit(m), 2);
    EXPECT_EQ(announced(m, "COM1: " + dev.path),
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
                      ReaderCase{"holding_another_ptys_master", How::other_master, "cat", 0},
                      ReaderCase{"named_in_escape_sequences", How::named, "\\x1B]0;x\\x07\\x1B[2J\\x7F\\x9B", 0}),
    ::testing::PrintToStringParamName());

// What the shell makes of `command` (standard output and error), run as
// it stands.
std::string shell_output(const std::string &command)
{
    std::string out;
    FILE *f = popen((command + " 2>&1").c_str(), "r");
    char buf[256];
    for (size_t n; f && (n = fread(buf, 1, sizeof buf, f)) > 0;)
        out.append(buf, n);
    if (f)
        pclose(f);
    return out;
}

// Processes the look cannot see into: root's, for a monitor of user 65534
// (a process's descriptors are its owner's to read), or any at all once
// the monitor has no descriptor left for the look. A holder that the look
// does see is named and the monitor refused, as ever, whatever else it
// could not see. With none seen the device is not taken to be nobody's:
// it may be shared, which is said with how to find out, and the run goes
// on; said on the terminal, it is said again after the screen's clear at
// the monitor's start, which wipes what came before. The device is named
// by a link whose name holds a space and a quote, which the command said
// must keep for the shell, or a tab, which the monitor shows escaped: the
// command is then named without the path.
struct UnseenCase : NamedCase {
    uid_t holder;       // who runs cat on the device
    bool exclusive;     // cat puts it in exclusive mode first
    uid_t monitor;      // who runs the monitor
    rlim_t open_files;  // the monitor's limit of open descriptors; 0: the test's
    const char *said;   // what follows "COM1: <link> "; %d: cat's pid
    bool tells;         // what follows `said` is a command that, run by root, names cat
    int status;         // 2: refused; -1: the run goes on
    bool on_terminal;   // standard error is the terminal
    // The link's name, and as the monitor shows it: one that the shell's
    // quotes cannot hold as text is left out of the command.
    const char *link_name = "the line's end";
    const char *link_shown = "the line's end";
};

// The line that begins with `what` in what the terminal showed after the
// screen's last clear, without its CR LF; empty if none.
std::string line_after_clear(const std::string &seen, const std::string &what)
{
    size_t clear = seen.rfind("\033[2J");
    size_t at = clear == std::string::npos ? clear : seen.find(what, clear);
    size_t end = at == std::string::npos ? at : seen.find("\r\n", at);
    return end == std::string::npos ? "" : seen.substr(at + what.size(), end - at - what.size());
}

class UnseenHolder : public ::testing::TestWithParam<UnseenCase> {};

TEST_P(UnseenHolder, IsNotTakenForNobody)
{
    const UnseenCase &p = GetParam();
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to run the holder and the monitor as users of its choice";
    TempDir dir(0755);
    Device dev;
    ASSERT_EQ(chmod(dev.path.c_str(), 0666), 0);
    std::string link = dir.path + "/" + p.link_name, shown = dir.path + "/" + p.link_shown;
    ASSERT_EQ(symlink(dev.path.c_str(), link.c_str()), 0);
    Child reader;
    std::string why;
    ASSERT_TRUE(hold(reader, p.exclusive ? How::exclusive : How::cat, dev.path, &why, -1, p.holder)) << why;
    Start how;
    how.com1 = link.c_str();
    how.as_user = p.monitor;
    how.open_files = p.open_files;
    // Under so tight a limit, no controlling terminal: the title's
    // descriptor would leave none for the sanitizers' checks of the run.
    how.no_controlling_terminal = p.open_files != 0;
    how.err = p.on_terminal ? Err::Terminal : Err::Read;
    Child m = start(how);
    std::string said = p.said;
    if (size_t at = said.find("%d"); at != std::string::npos)
        said.replace(at, 2, std::to_string(reader.pid));
    std::string rest;
    if (p.on_terminal) {
        EXPECT_TRUE(wait_for(m, OPENED)) << printable(m.seen);
        rest = line_after_clear(m.seen, "COM1: " + shown + " ");
    } else {
        rest = announced(m, "COM1: " + shown + " ");
    }
    EXPECT_EQ(rest.substr(0, said.size()), said) << printable(m.errors) << printable(m.seen);
    if (p.tells && rest.size() >= said.size()) {
        std::string answer = shell_output(rest.substr(said.size()));
        EXPECT_NE(answer.find(" " + std::to_string(reader.pid) + " "), std::string::npos) << answer;
    }
    if (p.status < 0) {
        EXPECT_TRUE(wait_for(m, OPENED)) << printable(m.errors);
        type(m, "\x1b");
        EXPECT_EQ(wait_exit(m), 0) << printable(m.errors);
    } else {
        EXPECT_EQ(wait_exit(m), p.status) << printable(m.errors);
    }
    EXPECT_TRUE(only_text(m.errors)) << printable(m.errors);
}

const char CANNOT_SEE[] = "may be shared: a program that this user cannot see (another user's, a getty of "
                          "root's) may have it open and take some of its bytes; root can tell: ";
const char CANNOT_SEE_BY_THAT_NAME[] = "may be shared: a program that this user cannot see (another user's, a "
                                       "getty of root's) may have it open and take some of its bytes; root can "
                                       "tell with fuser -v";

INSTANTIATE_TEST_SUITE_P(
    Holders, UnseenHolder,
    ::testing::Values(UnseenCase{"a_reader_of_roots", 0, false, 65534, 0, CANNOT_SEE, true, -1, false},
                      UnseenCase{"a_reader_of_roots_said_on_the_terminal", 0, false, 65534, 0, CANNOT_SEE, true, -1,
                                 true},
                      UnseenCase{"a_reader_of_roots_by_a_name_with_a_tab", 0, false, 65534, 0, CANNOT_SEE_BY_THAT_NAME,
                                 false, -1, false, "the\tline", "the\\x09line"},
                      UnseenCase{"a_reader_of_the_users_own_beside_roots_unseen", 65534, false, 65534, 0,
                                 "is taken: cat (pid %d) has it open", false, 2, false},
                      UnseenCase{"a_reader_of_the_users_own_in_exclusive_mode_beside_roots_unseen", 65534, true,
                                 65534, 0, "is taken: cat (pid %d) has it open", false, 2, false},
                      UnseenCase{"any_reader_once_the_look_is_out_of_descriptors", 0, false, 0, 8,
                                 "may be shared: the look for other programs that have it open ran out of file "
                                 "descriptors (ulimit -n); with more the monitor can tell",
                                 false, -1, false}),
    ::testing::PrintToStringParamName());

// A devpts instance of the test's own, as a container has: mounted in a
// scratch folder ("pts"), in a mount namespace that the test process (its
// own process, under CTest) takes for itself, so that nothing outside
// sees it; the monitor and the holders, its children, are in it too. A
// ptmx node beside it ("ptmx"), as /dev has, opens its ptys as well. Its
// ptys are numbered from 0 as every instance's are.
struct PtyInstance {
    TempDir dir;
    std::string pts;
    std::vector<int> masters;  // by pty number
    std::string why;           // why it could not be made; empty when it was

    PtyInstance() : pts(dir.path + "/pts")
    {
        if (geteuid() != 0) {
            why = "a devpts instance of the test's own needs root";
            return;
        }
        if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            why = std::string("no mount namespace of the test's own: ") + strerror(errno);
            return;
        }
        if (mkdir(pts.c_str(), 0755) != 0 ||
            mount("devpts", pts.c_str(), "devpts", 0, "newinstance,ptmxmode=0666,mode=0600") != 0 ||
            mknod((dir.path + "/ptmx").c_str(), S_IFCHR | 0666, makedev(5, 2)) != 0)
            why = std::string("no devpts instance of the test's own: ") + strerror(errno);
    }
    ~PtyInstance()
    {
        for (int fd : masters)
            close(fd);
        umount2(pts.c_str(), MNT_DETACH);
    }
    // Makes ptys until there are `n`, through the instance's own ptmx or
    // through the node beside it; their masters are the test's.
    void make(size_t n, bool through_node = false)
    {
        std::string ptmx = through_node ? dir.path + "/ptmx" : pts + "/ptmx";
        while (masters.size() < n) {
            int fd = open(ptmx.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
            ASSERT_GE(fd, 0) << strerror(errno);
            ASSERT_EQ(unlockpt(fd), 0);
            masters.push_back(fd);
        }
    }
    std::string slave(size_t n) const { return pts + "/" + std::to_string(n); }
};

// The number of the pty whose slave is `path`.
size_t pty_number(const std::string &path)
{
    return (size_t)atoi(path.c_str() + path.rfind('/') + 1);
}

// A pty is its instance's and its number's: a master of the same number
// in another devpts instance (however it was opened) is not the line's
// far end, so that a reader that holds one is still a second reader;
// another instance's slave of the same number is another device, and its
// reader no reader of the line; and the number runs past one major's 256
// minors: pts/256 is not pts/0. The instance's own master of the line,
// opened through its ptmx or the node beside it, is the far end, whatever
// else its holder reads.
struct InstanceCase : NamedCase {
    enum Holder { reads_holding_master, reads_other_slave, reads_holding_its_own_master } holder;
    bool through_node;   // the instance's masters opened through the ptmx node beside it
    bool line_is_256;    // the line is the instance's pts/256, the holder holds pts/0's master; else /dev/pts/N and N's
    bool refused;        // the monitor is refused, naming cat; else it runs
};

class PtyOfAnInstance : public ::testing::TestWithParam<InstanceCase> {};

TEST_P(PtyOfAnInstance, IsTheLinesOnlyWhenItsNumberAndInstanceAre)
{
    const InstanceCase &p = GetParam();
    PtyInstance other;
    if (!other.why.empty())
        GTEST_SKIP() << other.why;
    Device dev;
    std::string line = dev.path;
    int master = -1;      // what the holder holds besides, or -1
    std::string read;     // what the holder reads
    if (p.holder == InstanceCase::reads_holding_its_own_master) {
        other.make(1, p.through_node);
        line = other.slave(0);
        master = other.masters[0];
        read = line;
    } else if (p.line_is_256) {
        other.make(257, p.through_node);
        line = other.slave(256);
        master = other.masters[0];
        read = line;
    } else {
        size_t n = pty_number(dev.path);
        other.make(n + 1, p.through_node);
        ASSERT_EQ(access(other.slave(n).c_str(), F_OK), 0);
        if (p.holder == InstanceCase::reads_holding_master) {
            master = other.masters[n];
            read = line;
        } else {
            read = other.slave(n);
        }
    }
    Child reader;
    std::string why;
    ASSERT_TRUE(hold(reader, master >= 0 ? How::other_master : How::cat, read, &why, master)) << why;
    Child m = start(line.c_str());
    if (p.refused) {
        EXPECT_EQ(wait_exit(m), 2);
        EXPECT_EQ(announced(m, "COM1: " + line), " is taken: cat (pid " + std::to_string(reader.pid) + ") has it open")
            << printable(m.errors);
    } else {
        EXPECT_TRUE(wait_for(m, OPENED)) << printable(m.errors);
        type(m, "\x1b");
        EXPECT_EQ(wait_exit(m), 0) << printable(m.errors);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Holders, PtyOfAnInstance,
    ::testing::Values(
        InstanceCase{"reader_holding_another_instances_master_of_its_number", InstanceCase::reads_holding_master,
                     false, false, true},
        InstanceCase{"reader_holding_that_master_opened_through_a_ptmx_node",
                     InstanceCase::reads_holding_master, true, false, true},
        InstanceCase{"reader_of_another_instances_slave_of_its_number", InstanceCase::reads_other_slave, false,
                     false, false},
        InstanceCase{"pts_256_and_a_reader_holding_pts_0s_master", InstanceCase::reads_holding_master, false, true,
                     true},
        InstanceCase{"its_far_end_opened_through_its_instances_ptmx", InstanceCase::reads_holding_its_own_master,
                     false, false, false},
        InstanceCase{"its_far_end_opened_through_a_ptmx_node", InstanceCase::reads_holding_its_own_master, true,
                     false, false}),
    ::testing::PrintToStringParamName());

// A pty of the host's devpts (dev, number n) and, in a devpts instance of
// the test's own, a pty of the same number (other.slave(n)).
class SameNumberElsewhere : public ::testing::Test {
  protected:
    void SetUp() override
    {
        if (!other.why.empty())
            GTEST_SKIP() << other.why;
        other.make(n + 1);
    }
    PtyInstance other;
    Device dev;
    size_t n = pty_number(dev.path);
};

// A process whose controlling terminal has the line's number, and which
// holds it only through /dev/tty, holds the line only when its terminal is
// the line's devpts instance's: /proc gives a controlling terminal by its
// number alone, which every instance numbers from 0 (the monitor's own
// /dev/tty, for one, on a pty of the same number as another instance's
// line).
TEST_F(SameNumberElsewhere, AControllingTerminalHolderIsTheLinesOnlyInTheLinesInstance)
{
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        // Nothing of the test's: a pty's master would make it the line's
        // far end.
        for (int fd = 3; fd < 1024; fd++)
            if (fd != ready[1])
                close(fd);
        setsid();
        int term = open(dev.path.c_str(), O_RDWR);  // becomes its controlling terminal
        int tty = open("/dev/tty", O_RDWR | O_CLOEXEC);
        close(term);
        char held = tty >= 0 ? 'y' : 'n';
        (void)!write(ready[1], &held, 1);
        for (;;)
            pause();
    }
    struct Reaped {
        pid_t pid;
        ~Reaped()
        {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    } reaped{holder};
    close(ready[1]);
    char held = 0;
    ASSERT_EQ(read(ready[0], &held, 1), 1);
    close(ready[0]);
    ASSERT_EQ(held, 'y');

    Child in_other = start(other.slave(n).c_str());
    EXPECT_TRUE(wait_for(in_other, OPENED)) << printable(in_other.errors);
    type(in_other, "\x1b");
    EXPECT_EQ(wait_exit(in_other), 0) << printable(in_other.errors);

    Child on_its_terminal = start(dev.path.c_str());
    EXPECT_EQ(wait_exit(on_its_terminal), 2);
    EXPECT_NE(announced(on_its_terminal, "COM1: " + dev.path).find("(pid " + std::to_string(holder) + ") has it open"),
              std::string::npos)
        << printable(on_its_terminal.errors);
}

// The terminal the monitor runs on is told by its number and its devpts
// instance: another instance's pty of the same number is a line it may
// take, whether the terminal is its standard descriptors' or its
// controlling terminal; the terminal itself, through a second open of its
// node, is not. Each look runs in a child of its own, in a session of its
// own, with the terminal (or /dev/null) as its standard descriptors.
TEST_F(SameNumberElsewhere, TheOwnTerminalIsItsNumberInItsOwnDevptsInstance)
{
    struct Look {
        const char *name;
        bool controlling;  // the terminal is the child's controlling terminal, its descriptors /dev/null
        std::string line;
        bool own;
    };
    const Look looks[] = {
        {"another instance's pty of its number, beside the standard descriptors'", false, other.slave(n), false},
        {"the standard descriptors' terminal itself", false, dev.path, true},
        {"another instance's pty of its number, beside the controlling terminal", true, other.slave(n), false},
        {"the controlling terminal itself", true, dev.path, true},
    };
    for (const Look &l : looks) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            setsid();
            int term = open(dev.path.c_str(), O_RDWR | (l.controlling ? 0 : O_NOCTTY));
            int null = open("/dev/null", O_RDWR);
            for (int fd = 0; fd <= 2; fd++)
                dup2(l.controlling ? null : term, fd);
            int line = open(l.line.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
            _exit(term < 0 || null < 0 || line < 0 ? 2 : host::own_terminal(line) ? 1 : 0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == (l.own ? 1 : 0)) << l.name << ": " << status;
    }
}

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
    const char hostile[] = "\033]0;T\a\033[2J\x7f\x9b";
    const ShownCase cases[] = {
        {"announced_device_and_title", "device", "none", "COM1: %s\n", -1},
        {"cannot_open", "hostile", "none", "COM1: cannot open %s: No such file or directory\n", 2},
        {"link", "pty", "hostile", "COM1 link: %s\n", -1},
    };
    for (const ShownCase &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Device pty;
        std::string path = dir.path + "/" + hostile;
        std::string shown = dir.path + "/\\x1B]0;T\\x07\\x1B[2J\\x7F\\x9B";
        std::string com1 = strcmp(c.com1, "pty") == 0 ? "pty" : path;
        std::string link = strcmp(c.link, "none") == 0 ? "none" : path;
        if (strcmp(c.com1, "device") == 0) {
            ASSERT_EQ(symlink(pty.path.c_str(), path.c_str()), 0);
        }
        Child m = start(com1.c_str(), nullptr, {{"SIMPC_COM1_LINK", link.c_str()}});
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

// The monitor's own terminal is refused as a line when it is only its
// controlling terminal (standard input, output and error are elsewhere),
// when it is only its standard descriptors' (started without a
// controlling terminal), and when it is only its standard error's, where
// the refusal is then said: the terminal's keys would be read as line
// bytes, and the line's bytes would come between the messages.
TEST(OwnTerminal, EitherWayItIsStillRefused)
{
    struct {
        const char *name;
        bool controlling;  // the terminal is the monitor's controlling terminal
        bool std_in_out;   // the terminal is its standard input and output; else /dev/null is
        Err err;           // Err::Terminal: the terminal is its standard error
    } cases[] = {{"only_the_controlling_terminal", true, false, Err::Read},
                 {"only_the_standard_descriptors", false, true, Err::Read},
                 {"only_standard_error", false, false, Err::Terminal}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        Start how;
        if (!k.std_in_out)
            how.in = how.out = "/dev/null";
        how.no_controlling_terminal = !k.controlling;
        how.err = k.err;
        how.env = {{"SIMPC_COM1", OWN_TERMINAL}};
        Child m = start(how);
        EXPECT_EQ(wait_exit(m), 2);
        std::string own = ptsname(m.term);
        const std::string &said = k.err == Err::Terminal ? m.seen : m.errors;
        EXPECT_NE(said.find("COM1: " + own + " is the terminal the monitor runs on: a line needs a device of its own"),
                  std::string::npos)
            << printable(said);
    }
}

// The lock beside the exclusive mode: a program that the mode lets by (one
// with CAP_SYS_ADMIN) and that cannot look into the first run's
// descriptors (another user's) is kept off the device by the lock alone.
TEST(ExclusiveHold, TheLockKeepsOffAProgramTheModeLetsByAndTheScanCannotSee)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to start a program of another user with CAP_SYS_ADMIN";
    Device dev;
    ASSERT_EQ(chmod(dev.path.c_str(), 0666), 0);
    Child first = start(dev.path.c_str());
    ASSERT_TRUE(wait_for(first, OPENED)) << printable(first.errors);

    Start how;
    how.com1 = dev.path.c_str();
    how.as_user = 65534;
    how.keeps_admin = true;
    Child second = start(how);
    int status = wait_exit(second);
    ASSERT_NE(status, 126) << "could not become user 65534 with CAP_SYS_ADMIN";
    EXPECT_EQ(status, 2) << printable(second.errors);
    EXPECT_EQ(announced(second, "COM1: " + dev.path), " is taken: another program has it open")
        << printable(second.errors);

    type(first, "\x1b");
    EXPECT_EQ(wait_exit(first), 0);
}

// COM1's link, replaced while the run goes on by a link of the user's own
// to the same pty, is the user's: the run's end leaves it.
TEST(Com1LinkReplaced, ByTheUsersOwnLinkToTheSamePtyIsLeftAlone)
{
    TempDir dir;
    std::string at = dir.path + "/com1", made = dir.path + "/new";
    Child m = start("pty", nullptr, {{"SIMPC_COM1_LINK", at.c_str()}});
    std::string pty = announced(m, "COM1: ");
    ASSERT_EQ(announced(m, "COM1 link: "), at);
    ASSERT_TRUE(wait_for(m, OPENED)) << printable(m.errors);
    ASSERT_EQ(symlink(pty.c_str(), made.c_str()), 0);
    ASSERT_EQ(rename(made.c_str(), at.c_str()), 0);
    type(m, "\x1b");
    EXPECT_EQ(wait_exit(m), 0);
    char target[256];
    ssize_t n = readlink(at.c_str(), target, sizeof target);
    EXPECT_EQ(n > 0 ? std::string(target, (size_t)n) : "", pty) << "the user's link was removed";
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
    std::vector<Child> cats(p.readers);
    std::string why;
    for (Child &cat : cats)
        ASSERT_TRUE(hold(cat, How::cat, dev.path, &why)) << why;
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

}  // namespace
