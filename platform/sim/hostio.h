// Writing to a host file descriptor, for the parts of the simulated PC's
// console that hand bytes to the host (standard output, the terminal's
// title, the screen's clear).
#ifndef PLATFORM_SIM_HOSTIO_H
#define PLATFORM_SIM_HOSTIO_H

#include <stddef.h>

namespace sim {

// Writes all of `p`; false when the descriptor takes no more: after a
// failure or, with `short_is_full`, after a write that came back short. A
// descriptor that would block is waited for. `written`, when given, gets
// how many bytes went. Safe in a signal handler.
bool host_write_all(int fd, const char *p, size_t n, bool short_is_full, size_t *written = nullptr);

}  // namespace sim

#endif
