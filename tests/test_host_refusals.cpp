// Refusals at the start: what the monitor is given for a line and cannot
// take is refused with status 2 and said, and the run never begins.
#include <string>

#include <gtest/gtest.h>

#include "tests/host_child.h"
#include "tests/printable.h"

namespace {

// A pty's master is no line: each open of /dev/ptmx makes a new pty and
// gives its master, whose slave nobody writes into. It is refused as such,
// not as a device that every program holding some pty's master (each
// terminal window, the test itself) has open.
TEST(Refusals, APtyMasterIsNotALine)
{
    Child m = start("/dev/ptmx");
    EXPECT_EQ(wait_exit(m), 2);
    EXPECT_EQ(announced(m, "COM1: /dev/ptmx"),
              " is not a line: each open of it makes a new pseudo-terminal, whose master side it gives; name a "
              "pty's slave (/dev/pts/N) or a serial device")
        << printable(m.errors);
}

}  // namespace
