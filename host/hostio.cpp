#include "host/hostio.h"

#include "host/signals.h"

namespace host {

namespace {

// Before each round of a write: a stop that a signal asked for is taken,
// then how long the write may still wait.
int round_allowance()
{
    signals_in_write();
    return way_out_wait_ms();
}

}  // namespace

sim::FdWrite host_write_all(int fd, const char *p, size_t n)
{
    return sim::fd_write_all(fd, p, n, round_allowance);
}

}  // namespace host
