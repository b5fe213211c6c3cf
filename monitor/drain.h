// The monitor's drain pass: what the ring of the monitor's port holds, to
// standard output through the key guard (monitor/keyguard.h). main runs it
// between key tests; the tests run the same function.
#ifndef MONITOR_DRAIN_H
#define MONITOR_DRAIN_H

#include <stdint.h>

// The port the monitor shows: the first that the BIOS lists.
constexpr int16_t MONITOR_PORT = 0;

// Ends on an empty ring or on a received 0, which is not shown, and after a
// ring's worth of bytes at most (held bytes of a sequence count as every
// other), so that a line faster than the program cannot keep the key test
// away.
void drain_pass(void);

#endif
