// COM1's link: a symbolic link to the fresh pty, made only where it is
// safe, owned by the run that made it, and gone at the end of that run
// however it ends.
#include <fcntl.h>
#include <ftw.h>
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

}  // namespace
