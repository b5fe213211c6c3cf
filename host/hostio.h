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
sim::FdWrite host_write_all(int fd, const char *p, size_t n);

}  // namespace host

#endif
