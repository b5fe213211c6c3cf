#include "host/hostio.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

namespace host {

bool host_write_all(int fd, const char *p, size_t n, bool short_is_full, size_t *written)
{
    size_t done = 0;
    size_t ignored;
    size_t &went = written ? *written : ignored;
    went = 0;
    while (done < n) {
        ssize_t w = write(fd, p + done, n - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0 && errno == EAGAIN) {
            struct pollfd pf = {fd, POLLOUT, 0};
            poll(&pf, 1, 100);
            continue;
        }
        if (w > 0)
            went = done + (size_t)w;
        if (w <= 0 || (short_is_full && (size_t)w < n - done))
            return false;
        done += (size_t)w;
    }
    return true;
}

}  // namespace host
