#include "host/line.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "host/console.h"
#include "host/escape.h"
#include "host/holders.h"
#include "platform/pcregs.h"

namespace host {

namespace {

constexpr size_t TX_PENDING_MAX = 65536;
constexpr uint64_t LOOK_AGAIN_NS = 1000000000;  // how often an ended line is looked at

// Raw, and with VMIN 1: on a descriptor that does not block, a read with
// nothing to give fails with EAGAIN, so that a read of 0 means the end
// (a hung-up terminal reads as at end of file).
void make_raw(int fd)
{
    struct termios t;
    if (tcgetattr(fd, &t) != 0)
        return;
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    tcsetattr(fd, TCSANOW, &t);
}

uint64_t host_now_ns()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

// Opens a named line. A terminal device is held for this process alone: a
// lock that other serial programs honour, and the terminal's exclusive
// mode, which refuses every later open (root's excepted). A program that
// had it open before is looked for once both are held, as none can come
// after: two readers of one device would each get some of its bytes.
// When the device is someone else's, errno is EBUSY and `*taken` (if
// given) says whose; when it is the program's own terminal, or a pty's
// master (/dev/ptmx makes a new pty at each open: no line is behind it),
// errno is EBUSY and `*taken` says so. A refused device is left in the
// mode it was found in: exclusive only if another program (root's open
// passes that by) had made it so. `*found` (if given) gets the device's
// settings as they were before it was made raw, to be put back at the
// end; `*doubt` (if given) why it may be shared all the same, when the
// look could not see every process, or is emptied.
int open_named(const char *path, std::string *taken, struct termios *found = nullptr, bool *was_found = nullptr,
               std::string *doubt = nullptr)
{
    if (doubt)
        doubt->clear();
    int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno == EBUSY) {
        struct stat st;
        Unseen unseen = Unseen::others;  // when the device cannot be told, nobody is seen
        Holders who = stat(path, &st) == 0 ? holders_of(st, &unseen) : Holders();
        if (taken)
            *taken = "is taken: " + taken_because(who, unseen, path, true);
        errno = EBUSY;
        return -1;
    }
    if (fd < 0 || !isatty(fd))
        return fd;
    std::string why;
    struct stat st = {};
    int was_exclusive = 0;
    int pty_number = 0;
    Unseen unseen = Unseen::nothing;
    Holders who;
    if (ioctl(fd, TIOCGPTN, &pty_number) == 0) {
        why = "is not a line: each open of it makes a new pseudo-terminal, whose master side it gives; "
              "name a pty's slave (/dev/pts/N) or a serial device";
    } else if (own_terminal(fd)) {
        why = "is the terminal the monitor runs on: a line needs a device of its own";
    } else if (fstat(fd, &st) != 0 || flock(fd, LOCK_EX | LOCK_NB) != 0 ||
               ioctl(fd, TIOCGEXCL, &was_exclusive) != 0 || ioctl(fd, TIOCEXCL) != 0) {
        who = holders_of(st, &unseen);
        why = "is taken: " + taken_because(who, unseen, path, false);
    } else if (!(who = holders_of(st, &unseen)).empty()) {
        if (!was_exclusive)
            ioctl(fd, TIOCNXCL);
        why = "is taken: " + taken_because(who, unseen, path, false);
    }
    if (!why.empty()) {
        close(fd);
        if (taken)
            *taken = why;
        errno = EBUSY;
        return -1;
    }
    if (doubt)
        *doubt = maybe_shared(unseen, path);
    if (found && was_found)
        *was_found = tcgetattr(fd, found) == 0;
    make_raw(fd);
    return fd;
}

// Whether `fd` is a pty's slave. Once its master has closed it never
// comes back: its number goes to the next pty opened, which is someone
// else's (a terminal window's, perhaps).
bool on_pty_slave(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && pty_slave(st.st_rdev);
}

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

HostLine *open_device_line(const char *path, std::string *taken)
{
    struct termios found;
    bool was_found = false;
    std::string doubt;
    int fd = open_named(path, taken, &found, &was_found, &doubt);
    if (fd < 0)
        return nullptr;
    HostLine *line = new HostLine;
    line->doubt = doubt;
    line->found_termios = found;
    line->termios_found = was_found;
    line->path = path;
    line->fd = fd;
    line->device = isatty(fd);
    line->reopens = line->device && !on_pty_slave(fd);
    return line;
}

void HostLine::configure(const LineSettings &s)
{
    if (!device || fd < 0 || (s.lcr & LCR_DLAB))
        return;
    if (!configured || s.lcr != applied.lcr || s.divisor != applied.divisor) {
        struct termios t;
        if (tcgetattr(fd, &t) == 0 && s.divisor != 0) {
            cfsetspeed(&t, nearest_speed(UART_MAX_BAUD / s.divisor));
            static const tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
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
        int set = 0, clear = 0;
        (lines & MCR_DTR ? set : clear) |= TIOCM_DTR;
        (lines & MCR_RTS ? set : clear) |= TIOCM_RTS;
        ioctl(fd, TIOCMBIS, &set);
        ioctl(fd, TIOCMBIC, &clear);
    }
    applied = s;
    configured = true;
}

uint8_t HostLine::modem_inputs()
{
    if (ended)
        return 0;
    constexpr uint8_t READY = MSR_CTS | MSR_DSR | MSR_DCD;  // a line without modem lines
    if (!device || no_modem_lines)
        return READY;
    int status = 0;
    modem_status_asks++;
    if (ioctl(fd, TIOCMGET, &status) != 0) {
        // A pty says it has none (ENOTTY, or EINVAL); any other failure
        // (EIO as the device goes away) says nothing of the next ask.
        no_modem_lines = errno == ENOTTY || errno == EINVAL;
        return READY;
    }
    uint8_t msr = 0;
    if (status & TIOCM_CTS)
        msr |= MSR_CTS;
    if (status & TIOCM_DSR)
        msr |= MSR_DSR;
    if (status & TIOCM_CD)
        msr |= MSR_DCD;
    if (status & TIOCM_RI)
        msr |= MSR_RI;
    return msr;
}

void HostLine::send(const std::vector<uint8_t> &bytes)
{
    pending_out.insert(pending_out.end(), bytes.begin(), bytes.end());
    if (pending_out.size() > TX_PENDING_MAX)  // nobody reads the other end
        pending_out.erase(pending_out.begin(), pending_out.end() - (long)TX_PENDING_MAX);
    if (pending_out.empty() || fd < 0)
        return;
    ssize_t n = write(fd, pending_out.data(), pending_out.size());
    if (n > 0)
        pending_out.erase(pending_out.begin(), pending_out.begin() + n);
}

size_t HostLine::receive(uint8_t *buf, size_t n)
{
    if (ended) {
        uint64_t now = host_now_ns();
        if (now < next_look_ns)
            return 0;
        next_look_ns = now + LOOK_AGAIN_NS;
        if (fd < 0 && (!reopens || !reopen()))
            return 0;
    }
    ssize_t got = read(fd, buf, n);
    if (got > 0) {
        ended = false;  // a file that has grown
        return (size_t)got;
    }
    if (got < 0 && (errno == EAGAIN || errno == EINTR))
        return 0;
    if (!ended)
        end();
    return 0;
}

int HostLine::look_again_ms()
{
    if (ended && fd < 0 && !reopens)
        return -1;  // a pty that hung up: nothing will come of a look
    if (ended) {
        uint64_t now = host_now_ns();
        return now >= next_look_ns ? 0 : (int)((next_look_ns - now + 999999) / 1000000);
    }
    return device && !no_modem_lines ? MODEM_LOOK_MS : -1;
}

// At end of file, or hung up (a hung-up terminal reads 0 or fails with
// EIO). A file is kept, to be read on if it grows. A device is closed: one
// that can come back is opened again by its path when it is there, a pty
// is gone for good.
void HostLine::end()
{
    ended = true;
    next_look_ns = host_now_ns() + LOOK_AGAIN_NS;
    if (!device || keep_fd >= 0)
        return;
    console_say(name + ": " + escaped(path) + " hung up" + (reopens ? "; waiting for it to come back" : ""));
    close(fd);
    fd = -1;
    configured = false;
}

bool HostLine::reopen()
{
    fd = open_named(path.c_str(), nullptr, nullptr, nullptr, &doubt);
    if (fd < 0)
        return false;
    console_say(name + ": " + escaped(path) + " is back");
    if (!doubt.empty())
        console_say(name + ": " + escaped(path) + " " + doubt);
    ended = false;
    no_modem_lines = false;  // another device may have come under the path
    return true;
}

void HostLine::release()
{
    if (!device || fd < 0)
        return;
    if (termios_found)
        tcsetattr(fd, TCSANOW, &found_termios);
    ioctl(fd, TIOCNXCL);
}

}  // namespace host
