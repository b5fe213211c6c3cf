/*
 * Opens a pseudo-terminal or a named device as a line's host end and moves bytes, settings and
 * modem signals through its descriptor. Both openers leave that descriptor non-blocking, so a
 * transfer takes what the host allows at that moment and returns. Only a terminal opened by path
 * is marked as a device; for a pty made here, setting and reading modem state do nothing. Output
 * the host does not take waits in a bounded queue shared by successive sends. A link under a fixed
 * name can be added, guarded by a lock file.
 */
#include "platform/sim/hostline.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "platform/pcregs.h"

namespace sim {

namespace {

// When the queue outgrows this many bytes, the oldest go first.
constexpr size_t TX_PENDING_MAX = 65536;

void make_raw(int fd)
{
    struct termios t;
    if (tcgetattr(fd, &t) != 0)
        return;
    // CLOCAL keeps the terminal usable without carrier, and VMIN and VTIME of 0 let a read return
    // at once with nothing.
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    tcsetattr(fd, TCSANOW, &t);
}

// Picks the table rate with the smallest gap. The strict comparison keeps the earlier, slower
// entry on a tie: 14400 is 4800 away from both 9600 and 19200 and gives B9600.
speed_t nearest_speed(uint32_t baud)
{
    static const struct {
        uint32_t rate;
        speed_t code;
    } speeds[] = {{50, B50},     {75, B75},       {110, B110},     {134, B134},     {150, B150},
                  {200, B200},   {300, B300},     {600, B600},     {1200, B1200},   {1800, B1800},
                  {2400, B2400}, {4800, B4800},   {9600, B9600},   {19200, B19200}, {38400, B38400},
                  {57600, B57600}, {115200, B115200}};
    speed_t best = B115200;
    uint32_t best_gap = ~0u;
    for (const auto &s : speeds) {
        uint32_t gap = s.rate > baud ? s.rate - baud : baud - s.rate;
        if (gap < best_gap) {
            best_gap = gap;
            best = s.code;
        }
    }
    return best;
}

}  // namespace

HostLine *open_pty_line()
{
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0)
        return nullptr;
    if (grantpt(master) != 0 || unlockpt(master) != 0) {
        close(master);
        return nullptr;
    }
    const char *name = ptsname(master);
    if (!name) {
        close(master);
        return nullptr;
    }
    HostLine *line = new HostLine;
    line->path = name;
    line->fd = master;
    line->keep_fd = open(name, O_RDWR | O_NOCTTY);
    // Raw on both sides: what a program writes into the slave reaches the
    // line unchanged (no LF to CR LF, no echo).
    if (line->keep_fd >= 0)
        make_raw(line->keep_fd);
    make_raw(master);
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    return line;
}

HostLine *open_device_line(const char *path)
{
    // O_NONBLOCK also keeps the open itself from waiting for carrier.
    int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return nullptr;
    HostLine *line = new HostLine;
    line->path = path;
    line->fd = fd;
    line->device = isatty(fd);
    if (line->device)
        make_raw(fd);
    return line;
}

void HostLine::configure(const LineSettings &s)
{
    // Returning before `applied` is updated lets the first call after DLAB clears see the new
    // divisor as a change.
    if (!device || (s.lcr & LCR_DLAB))
        return;
    if (!configured || s.lcr != applied.lcr || s.divisor != applied.divisor) {
        struct termios t;
        // A zero divisor must not reach the division below; speed and format then stay as they
        // were.
        if (tcgetattr(fd, &t) == 0 && s.divisor != 0) {
            cfsetspeed(&t, nearest_speed(UART_MAX_BAUD / s.divisor));
            static const tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
            // Old format bits are cleared first, since the new ones are only ORed in. An lcr of
            // 0x1B then gives CS8 and PARENB without PARODD: 8 bits, even parity, one stop bit.
            t.c_cflag &= ~(tcflag_t)(CSIZE | CSTOPB | PARENB | PARODD);
            t.c_cflag |= sizes[s.lcr & LCR_WLS_MASK];
            if (s.lcr & LCR_STB)
                t.c_cflag |= CSTOPB;
            if (s.lcr & LCR_PEN) {
                t.c_cflag |= PARENB;
                if (!(s.lcr & LCR_EPS))
                    t.c_cflag |= PARODD;
            }
            tcsetattr(fd, TCSANOW, &t);
        }
    }
    uint8_t lines = s.mcr & (MCR_DTR | MCR_RTS);
    if (!configured || lines != (applied.mcr & (MCR_DTR | MCR_RTS))) {
        // Each signal lands in one of two masks, so the ioctls leave other modem outputs alone.
        int set = 0, clear = 0;
        (lines & MCR_DTR ? set : clear) |= TIOCM_DTR;
        (lines & MCR_RTS ? set : clear) |= TIOCM_RTS;
        ioctl(fd, TIOCMBIS, &set);
        ioctl(fd, TIOCMBIC, &clear);
    }
    applied = s;
    configured = true;
}

bool HostLine::modem_inputs(uint8_t *msr)
{
    int status = 0;
    // On failure `*msr` is left untouched.
    if (!device || ioctl(fd, TIOCMGET, &status) != 0)
        return false;
    *msr = 0;
    if (status & TIOCM_CTS)
        *msr |= MSR_CTS;
    if (status & TIOCM_DSR)
        *msr |= MSR_DSR;
    if (status & TIOCM_CD)
        *msr |= MSR_DCD;
    if (status & TIOCM_RI)
        *msr |= MSR_RI;
    return true;
}

void HostLine::send(const std::vector<uint8_t> &bytes)
{
    pending_out.insert(pending_out.end(), bytes.begin(), bytes.end());
    // With 65000 bytes waiting and 1000 added, the first 464 are dropped.
    if (pending_out.size() > TX_PENDING_MAX)  // nobody reads the other end
        pending_out.erase(pending_out.begin(), pending_out.end() - (long)TX_PENDING_MAX);
    if (pending_out.empty())
        return;
    // A short or failed write leaves the rest queued in order, and a later call retries it even
    // with no new bytes.
    ssize_t n = write(fd, pending_out.data(), pending_out.size());
    if (n > 0)
        pending_out.erase(pending_out.begin(), pending_out.begin() + n);
}

size_t HostLine::receive(uint8_t *buf, size_t n)
{
    ssize_t got = read(fd, buf, n);
    // An error, including no data yet, counts as 0 bytes.
    return got > 0 ? (size_t)got : 0;
}

const char *HostLine::make_link(const std::string &at)
{
    std::string lock_path = at + ".lock";
    int lock = open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lock < 0)
        return strerror(errno);
    struct stat st;
    const char *why = nullptr;
    // The order matters: the lock is held before the name is examined or replaced, and a missing
    // old link (ENOENT) is no error.
    if (fstat(lock, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != getuid())
        why = "its lock file is not ours";
    else if (flock(lock, LOCK_EX | LOCK_NB) != 0)
        why = "another run holds it";
    else if (lstat(at.c_str(), &st) == 0 && (!S_ISLNK(st.st_mode) || st.st_uid != getuid()))
        why = "something that is not our link is there";
    else if (unlink(at.c_str()) != 0 && errno != ENOENT)
        why = strerror(errno);
    else if (symlink(path.c_str(), at.c_str()) != 0)
        why = strerror(errno);
    if (why) {
        close(lock);
        return why;
    }
    link_path = at;
    link_lock = lock;  // held until the process ends
    return nullptr;
}

void HostLine::remove_link()
{
    if (link_path.empty())
        return;
    // The lock stays held, and the cleared path makes a second call do nothing.
    unlink(link_path.c_str());
    link_path.clear();
}

}  // namespace sim
