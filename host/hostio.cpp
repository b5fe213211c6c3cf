#include "host/hostio.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include "host/signals.h"

namespace host {

namespace {

// Whether `fd` takes a write within `ms` (-1: however long it takes).
bool writable_within(int fd, int ms)
{
    struct pollfd pf = {fd, POLLOUT, 0};
    int ready;
    while ((ready = poll(&pf, 1, ms)) < 0 && errno == EINTR)
        ms = way_out_wait_ms();
    return ready > 0;
}

}  // namespace

bool host_write_all(int fd, const char *p, size_t n, bool short_is_full, size_t *written)
{
    size_t done = 0;
    bool whole = true;
    while (done < n) {
        // A stop that a signal asked for is taken between two rounds; on
        // the way out a write waits no longer than the way out allows.
        signals_in_write();
        int wait = way_out_wait_ms();
        if (wait >= 0 && !writable_within(fd, wait)) {
            whole = false;
            break;
        }
        ssize_t w = write(fd, p + done, n - done);
        // A signal that asks the run to end: the next round is bounded. Once
        // the way out's time is spent, a write that a signal cuts short
        // (the terminal refused from the background) is not tried again.
        if (w < 0 && errno == EINTR && wait != 0)
            continue;
        if (w < 0 && errno == EAGAIN) {
            // A descriptor that does not block (O_NONBLOCK inherited on
            // its open file): waited for here, once, so that a signal
            // that cuts the wait short is seen at the next round.
            struct pollfd pf = {fd, POLLOUT, 0};
            if (wait < 0)
                poll(&pf, 1, -1);
            continue;
        }
        if (w > 0)
            done += (size_t)w;
        if (w <= 0 || (short_is_full && done < n)) {
            whole = false;
            break;
        }
    }
    if (written)
        *written = done;
    return whole;
}

}  // namespace host
