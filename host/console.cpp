#include "host/console.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/hostio.h"
#include "host/keys.h"
#include "host/signals.h"
#include "host/terminal.h"
#include "platform/sim/simconsole.h"

namespace host {

namespace {

HostLine *waited_on[2];

// What standard output is, for the report of what it did not take: on a
// regular file a write that comes back short means the disk is full; on a
// terminal or a pipe a partial write is only a pause and the rest follows.
enum class OutKind { File, Pipe, Socket, Device };
OutKind out_kind;
const char *loss_cause = "the disk is full";

// Why the write that took no more stopped: its error, or none when it was
// cut short on the way out (a pipe or device that nobody read in time).
const char *cause_of(int error)
{
    switch (out_kind) {
    case OutKind::File:
        return error == EDQUOT ? "the disk quota is used up"
               : error == EFBIG ? "the file is at its size limit"
                                : "the disk is full";
    case OutKind::Pipe:
        return error == EPIPE ? "the pipe's reader has gone"
               : error == 0 || error == EINTR ? "the pipe was full at the end"
                                              : "the pipe took no more";
    case OutKind::Socket:
        return error == EPIPE || error == ECONNRESET ? "the socket's reader has gone" : "the socket took no more";
    case OutKind::Device:
        break;
    }
    return "the device took no more";
}

// A fault for tests (SIMPC_SIGNAL_IN_WRITE, read at console_start): "SIG N
// WHEN", a few of them separated by commas, raises SIG in the Nth write of
// standard output, before the host writes it or once it has ("after"), so
// that a test can end the run inside a write, or send a second signal
// inside the way out's.
struct WriteFault {
    int sig;
    unsigned write_number;
    bool after;
};
WriteFault faults[4];
unsigned fault_count;
unsigned writes_out;

void read_faults()
{
    fault_count = 0;
    const char *at = getenv("SIMPC_SIGNAL_IN_WRITE");
    char when[8];
    int used;
    WriteFault f;
    while (at && fault_count < 4 && sscanf(at, " %d %u %7[a-z]%n", &f.sig, &f.write_number, when, &used) == 3) {
        f.after = strcmp(when, "after") == 0;
        faults[fault_count++] = f;
        at += used;
        at = *at == ',' ? at + 1 : nullptr;
    }
}

void fault_if_asked(bool after)
{
    for (unsigned i = 0; i < fault_count; i++)
        if (faults[i].write_number == writes_out && faults[i].after == after)
            raise(faults[i].sig);
}

uint16_t write_out(const char *data, uint16_t n)
{
    writes_out++;
    fault_if_asked(false);
    size_t went;
    errno = 0;
    if (!host_write_all(1, data, n, out_kind == OutKind::File, &went))
        loss_cause = cause_of(errno);
    fault_if_asked(true);
    return (uint16_t)went;
}

const char *out_loss_cause()
{
    return loss_cause;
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
    struct pollfd fds[4];
    nfds_t n = 0;
    if (ending_fd() >= 0)
        fds[n++] = {ending_fd(), POLLIN, 0};
    int keys = keys_fd() >= 0 ? (int)n : -1;  // where the keys are among them
    if (keys >= 0)
        fds[n++] = {keys_fd(), POLLIN, 0};
    for (HostLine *line : waited_on)
        if (line && line->pollable())
            fds[n++] = {line->fd, line->poll_events(), 0};
    if (poll(fds, n, ms) > 0 && keys >= 0 && fds[keys].revents)
        keys_read();
}

void console_start(int key_fd, HostLine *const lines[2])
{
    waited_on[0] = lines[0];
    waited_on[1] = lines[1];
    keys_from(key_fd);
    terminal_raw(key_fd);
    struct stat st;
    out_kind = fstat(1, &st) != 0  ? OutKind::Device
               : S_ISREG(st.st_mode)  ? OutKind::File
               : S_ISFIFO(st.st_mode) ? OutKind::Pipe
               : S_ISSOCK(st.st_mode) ? OutKind::Socket
                                      : OutKind::Device;
    read_faults();
    sim::ConsoleEnd end = {};
    end.write_out = write_out;
    end.out_loss_cause = out_loss_cause;
    end.write_err = write_err;
    end.out_is_console = isatty(1);
    end.clear_screen = clear_screen;
    end.read_keys = keys_read;
    end.wait = wait_for_host;
    end.at_safe_point = end_if_asked;
    sim::console_attach(end);
}

}  // namespace host
