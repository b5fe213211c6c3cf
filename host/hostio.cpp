#include "host/hostio.h"

#include "host/signals.h"

namespace host {

sim::FdWrite host_write_all(int fd, const char *p, size_t n)
{
    return sim::fd_write_all(fd, p, n, way_out_wait_ms);
}

}  // namespace host
