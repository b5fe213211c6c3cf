// The host monitor refused at its start: no UART for COM1, or lines it
// will not take. Each says why, ends with its status and leaves the
// terminal as it found it, and nothing of the run behind.
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/host_child.h"
#include "tests/host_setup.h"
#include "tests/named_case.h"
#include "tests/printable.h"

namespace {

TEST(HostBinary, WithoutCom1SaysSoAndExits1)
{
    Child c = start("none");
    EXPECT_EQ(wait_exit(c), 1);  // all it wrote is read
    EXPECT_NE(c.seen.find("now open rs232c port\r\nCan't open rs232c port\r\n"), std::string::npos) << c.seen;
    EXPECT_TRUE(mode_restored(c));
}

// Ways the lines are refused at the start. Each ends with status 2 and one
// line that says why; the terminal is put back as it was found, and a link
// already made for COM1 is gone.
struct RefusedCase : NamedCase {
    const char *com1;  // nullptr: a fresh pty, linked; "dev": the test's device
    const char *com2;  // "dev": the test's device; nullptr: none
    const char *said;  // after "COMn: ", the named path for %s
};

class RefusedAtTheStart : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedAtTheStart, SaysWhyEndsWith2AndLeavesNothingBehind)
{
    const RefusedCase &p = GetParam();
    Device dev;
    TempDir dir;
    std::string link = dir.path + "/com1";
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
        struct stat st;
        EXPECT_NE(lstat(link.c_str(), &st), 0) << "COM1's link is left behind";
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
                    "%s is the terminal the monitor runs on: a line needs a device of its own"},
        // Each open of /dev/ptmx makes a new pty and gives its master, whose
        // slave nobody writes into: refused as such, not as a device that
        // every program holding some pty's master (each terminal window,
        // the test itself) has open.
        RefusedCase{"com1_a_ptys_master", "/dev/ptmx", nullptr,
                    "%s is not a line: each open of it makes a new pseudo-terminal, whose master side it gives; "
                    "name a pty's slave (/dev/pts/N) or a serial device"}),
    ::testing::PrintToStringParamName());

}  // namespace
