// How the host monitor's run ends, by where its standard output goes.
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/host_child.h"
#include "tests/host_setup.h"
#include "tests/named_case.h"
#include "tests/printable.h"

namespace {

// Reads the rest of the error stream, once the monitor has ended.
void read_errors_to_end(Child &c)
{
    char buf[4096];
    for (ssize_t n; (n = read(c.err, buf, sizeof buf)) > 0;)
        c.errors.append(buf, (size_t)n);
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
    ASSERT_TRUE(wait_asleep(c.pid));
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
    ASSERT_TRUE(wait_asleep(c.pid));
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
    ASSERT_TRUE(wait_asleep(c.pid));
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

TEST(HostBinary, OutputErrorsChangeNothing)
{
    Device com1;
    Child c = start(com1.path.c_str(), CLOSED_PIPE);
    ASSERT_TRUE(com1.wait_opened()) << c.errors;
    ASSERT_TRUE(com1.deliver("lost"));
    ASSERT_TRUE(com1.deliver("and lost"));
    EXPECT_TRUE(running(c));
    type(c, "\x1b");
    EXPECT_EQ(wait_exit(c), 0);
    EXPECT_TRUE(mode_restored(c));
}

}  // namespace
