// The host monitor as a user runs it: on a terminal, with COM1 on a
// pseudo-terminal that the simulated PC announces, its title set and put
// back, and the keys it takes: only Esc ends the run.
#include <fcntl.h>
#include <signal.h>
#include <string.h>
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

// Standard input a file, the terminal is not made raw, and its Ctrl+C
// comes as SIGINT from the terminal itself (its echo shows it sent). That
// is the PC's Ctrl+C, which the program's signal(SIGINT, SIG_IGN) lets it
// run on through; a SIGINT that another process sends still ends the run
// (test_host_signals.cpp).
TEST(HostBinary, CtrlCOnATerminalThatIsNotTheKeyboardDoesNotEndTheRun)
{
    Device com1;
    Start how;
    how.com1 = com1.path.c_str();
    how.in = "/dev/null";
    Child c = start(how);
    ASSERT_TRUE(com1.wait_opened()) << c.errors;
    ASSERT_TRUE(wait_asleep(c.pid));
    size_t before = c.seen.size();
    type(c, "\x03");
    ASSERT_TRUE(wait_for(c, "^C")) << printable(c.seen.substr(before));
    // Woken by the signal, it waits for the host again.
    EXPECT_TRUE(wait_asleep(c.pid)) << "ended by the terminal's Ctrl+C";
    ASSERT_TRUE(com1.deliver("on"));
    EXPECT_TRUE(wait_for(c, "on")) << printable(c.seen);
    kill(c.pid, SIGTERM);
    EXPECT_EQ(wait_exit(c), killed_by(SIGTERM));
    EXPECT_TRUE(mode_restored(c));
}

}  // namespace
