#include "platform/sim/hostline.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "platform/sim/machine.h"

namespace sim {

namespace {

constexpr size_t RX_QUEUE_TARGET = 64;  // read more from the host below this
constexpr size_t TX_PENDING_MAX = 65536;

void make_raw(int fd)
{
    struct termios t;
    if (tcgetattr(fd, &t) != 0)
        return;
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    tcsetattr(fd, TCSANOW, &t);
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

void apply_settings(HostLine &line, Uart &u)
{
    if (u.lcr & LCR_DLAB)
        return;  // the divisor is being written
    if (!line.configured || u.lcr != line.applied_lcr || u.dll != line.applied_dll || u.dlm != line.applied_dlm) {
        struct termios t;
        if (tcgetattr(line.fd, &t) == 0 && u.divisor() != 0) {
            cfsetspeed(&t, nearest_speed(UART_MAX_BAUD / u.divisor()));
            static const tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
            t.c_cflag &= ~(tcflag_t)(CSIZE | CSTOPB | PARENB | PARODD);
            t.c_cflag |= sizes[u.lcr & LCR_WLS_MASK];
            if (u.lcr & LCR_STB)
                t.c_cflag |= CSTOPB;
            if (u.lcr & LCR_PEN) {
                t.c_cflag |= PARENB;
                if (!(u.lcr & LCR_EPS))
                    t.c_cflag |= PARODD;
            }
            tcsetattr(line.fd, TCSANOW, &t);
        }
        line.applied_lcr = u.lcr;
        line.applied_dll = u.dll;
        line.applied_dlm = u.dlm;
    }
    uint8_t lines = u.mcr & (MCR_DTR | MCR_RTS);
    if (!line.configured || lines != line.applied_mcr) {
        int set = 0, clear = 0;
        (lines & MCR_DTR ? set : clear) |= TIOCM_DTR;
        (lines & MCR_RTS ? set : clear) |= TIOCM_RTS;
        ioctl(line.fd, TIOCMBIS, &set);
        ioctl(line.fd, TIOCMBIC, &clear);
        line.applied_mcr = lines;
    }
    line.configured = true;

    int status = 0;
    if (ioctl(line.fd, TIOCMGET, &status) == 0) {
        uint8_t msr = 0;
        if (status & TIOCM_CTS)
            msr |= MSR_CTS;
        if (status & TIOCM_DSR)
            msr |= MSR_DSR;
        if (status & TIOCM_CD)
            msr |= MSR_DCD;
        if (status & TIOCM_RI)
            msr |= MSR_RI;
        if (msr != u.msr_lines)
            u.set_modem_inputs(msr);
    }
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

void pump_line(Uart &u)
{
    HostLine *line = u.host;
    if (!line)
        return;
    Machine &m = machine();
    if (line->device)
        apply_settings(*line, u);

    if (!u.line_out.empty()) {
        line->pending_out.insert(line->pending_out.end(), u.line_out.begin(), u.line_out.end());
        u.line_out.clear();
        if (line->pending_out.size() > TX_PENDING_MAX)  // nobody reads the other end
            line->pending_out.erase(line->pending_out.begin(),
                                    line->pending_out.end() - (long)TX_PENDING_MAX);
    }
    if (!line->pending_out.empty()) {
        ssize_t n = write(line->fd, line->pending_out.data(), line->pending_out.size());
        if (n > 0)
            line->pending_out.erase(line->pending_out.begin(), line->pending_out.begin() + n);
    }

    if (u.line_in.size() < RX_QUEUE_TARGET) {
        uint8_t buf[256];
        ssize_t n = read(line->fd, buf, sizeof buf);
        for (ssize_t i = 0; i < n; i++)
            u.send_to_uart(RxChar{buf[i], 0, 0}, m.now_ns);
    }
}

}  // namespace sim
