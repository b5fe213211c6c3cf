// Writing to a host file descriptor: standard output and error, the
// terminal's title, the screen's clear.
#ifndef HOST_HOSTIO_H
#define HOST_HOSTIO_H

#include <stddef.h>

#include "platform/sim/fdwrite.h"

namespace host {

// Writes all of `p` (sim::fd_write_all), waiting for the descriptor as
// long as it takes until a signal asks the run to end; from then on no
// longer than the way out allows (host/signals.h): what could not go in
// that time is left unwritten (`held_up`). A stop of the job that comes
// meanwhile is taken between two rounds of the write (host/signals.h):
// a write that the terminal refused a background job goes on once the
// job is continued.
//
// While a write waits, the keys typed meanwhile are read into the
// machine's keyboard (none is lost, nor left for the shell). Once they
// hold the key that ends the program (host/keys.h), the write, and every
// write after it, waits for its descriptor only while that takes bytes:
// when none has gone for WAY_OUT_MS (host/signals.h), what is left is not
// written (`held_up`), and the program reaches its key test and ends. A
// reader that keeps taking bytes is waited for.
sim::FdWrite host_write_all(int fd, const char *p, size_t n);

// The machine waits for the host, which watches the keys itself: the
// writes' look at them (a timer) stops until the next write.
void host_writes_idle();

}  // namespace host

#endif
