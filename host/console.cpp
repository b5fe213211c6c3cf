#include "host/console.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/hostio.h"
#include "host/keys.h"
#include "host/terminal.h"
#include "platform/sim/simconsole.h"

namespace host {

namespace {

HostLine *waited_on[2];

// On a regular file a write that comes back short means the disk is full;
// on a terminal or a pipe a partial write is only a pause and the rest
// follows.
bool stdout_is_file;

uint16_t write_out(const char *data, uint16_t n, size_t *went)
{
    host_write_all(1, data, n, stdout_is_file, went);
    return (uint16_t)*went;
}

// Standard output that would keep the process waiting (a pipe nobody
// reads, full) is given nothing.
uint16_t write_out_at_signal(const char *data, uint16_t n)
{
    struct pollfd writable = {1, POLLOUT, 0};
    if (poll(&writable, 1, 0) != 1 || !(writable.revents & POLLOUT))
        return 0;
    size_t went;
    return write_out(data, n, &went);
}

void write_err(const char *data, uint16_t n)
{
    host_write_all(2, data, n, false);
}

void clear_screen()
{
    int tty = open("/dev/tty", O_WRONLY | O_NOCTTY);
    if (tty < 0)
        return;  // no terminal to clear
    static const char clear[] = "\033[0m\033[H\033[2J";
    host_write_all(tty, clear, sizeof clear - 1, false);
    close(tty);
}

}  // namespace

void wait_for_host(int ms)
{
    struct pollfd fds[3];
    nfds_t n = 0;
    bool keys = keys_fd() >= 0;
    if (keys)
        fds[n++] = {keys_fd(), POLLIN, 0};
    for (HostLine *line : waited_on)
        if (line && line->pollable())
            fds[n++] = {line->fd, POLLIN, 0};
    if (poll(fds, n, ms) > 0 && keys && fds[0].revents)
        keys_read();
}

void console_start(int key_fd, HostLine *const lines[2])
{
    waited_on[0] = lines[0];
    waited_on[1] = lines[1];
    keys_from(key_fd);
    // An output error changes nothing in the monitor's course, as on DOS:
    // a closed pipe or a file over the size limit must not end the process
    // with the terminal left raw (the write fails or comes back short).
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
    terminal_raw(key_fd);
    struct stat st;
    stdout_is_file = fstat(1, &st) == 0 && S_ISREG(st.st_mode);
    sim::ConsoleEnd end = {};
    end.write_out = write_out;
    end.write_out_at_signal = write_out_at_signal;
    end.write_err = write_err;
    end.out_is_console = isatty(1);
    end.clear_screen = clear_screen;
    end.read_keys = keys_read;
    end.wait = wait_for_host;
    sim::console_attach(end);
}

}  // namespace host
