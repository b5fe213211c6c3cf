// Writing to a host file descriptor: standard output and error, the
// terminal's title, the screen's clear.
#ifndef HOST_HOSTIO_H
#define HOST_HOSTIO_H

#include <stddef.h>

namespace host {

// Writes all of `p`; false when the descriptor takes no more: after a
// failure or, with `short_is_full`, after a write that came back short,
// or once a signal has asked the run to end and the way out's time for
// waiting is spent (host/signals.h). Until then a descriptor that would
// block is waited for. A stop of the job that comes meanwhile is taken
// between two rounds of the write (host/signals.h). `written`, when
// given, gets how many bytes went.
bool host_write_all(int fd, const char *p, size_t n, bool short_is_full, size_t *written = nullptr);

}  // namespace host

#endif
