#include "platform/sim/fdwrite.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

namespace sim {

namespace {

int time_left(WaitAllowance allowance, size_t went)
{
    return allowance ? allowance(went) : -1;
}

// Whether `fd` takes a write within `ms` (-1: however long it takes). A
// signal that cuts the wait short may have shortened the time allowed.
bool writable_within(int fd, int ms, WaitAllowance allowance, size_t went)
{
    struct pollfd pf = {fd, POLLOUT, 0};
    int ready;
    while ((ready = poll(&pf, 1, ms)) < 0 && errno == EINTR)
        ms = time_left(allowance, went);
    return ready > 0;
}

}  // namespace

FdWrite fd_write_all(int fd, const char *p, size_t n, WaitAllowance allowance)
{
    FdWrite result;
    while (result.went < n) {
        int wait = time_left(allowance, result.went);
        if (wait >= 0 && !writable_within(fd, wait, allowance, result.went)) {
            result.held_up = true;
            break;
        }
        ssize_t w = write(fd, p + result.went, n - result.went);
        if (w > 0) {
            result.went += (size_t)w;
            continue;
        }
        int error = w < 0 ? errno : 0;
        if (error == EAGAIN) {
            if (wait < 0)
                writable_within(fd, -1, allowance, result.went);
            continue;
        }
        if (error == EINTR) {
            // With no time left, a write that a signal cuts short is not
            // tried again.
            if (wait == 0) {
                result.held_up = true;
                break;
            }
            continue;
        }
        result.error = error;
        break;
    }
    result.whole = result.went == n;
    return result;
}

}  // namespace sim
