#include "host/console.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "host/escape.h"
#include "host/hostio.h"
#include "host/keys.h"
#include "host/signals.h"
#include "host/terminal.h"
#include "platform/sim/simconsole.h"

namespace host {

namespace {

HostLine *waited_on[2];

// Whether descriptors `a` and `b` are one terminal, however each was
// opened (/dev/tty's node is not the terminal's).
bool same_terminal(int a, int b)
{
    unsigned da = 0, db = 0;
    return ioctl(a, TIOCGDEV, &da) == 0 && ioctl(b, TIOCGDEV, &db) == 0 && da == db;
}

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
// inside the way out's. A negative SIG is the processor's own fault of
// that kind in the program (-SIGSEGV, -SIGFPE, -SIGILL, -SIGTRAP), not a
// signal that a process sends.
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

// Out of the sanitizers' sight: the access is the fault itself; the
// division by 0 is the processor's, which no compiler may fold away.
__attribute__((no_sanitize("address", "undefined"))) void processor_fault(int sig)
{
    switch (sig) {
    case SIGSEGV:
        *(volatile int *)(uintptr_t)16 = 0;
        break;
    case SIGFPE:
        __asm__ volatile("movl $1, %%eax; cltd; xorl %%ecx, %%ecx; idivl %%ecx" : : : "eax", "ecx", "edx");
        break;
    case SIGILL:
        __builtin_trap();
    case SIGTRAP:
        __asm__ volatile("int3");
        break;
    }
}

void fault_if_asked(bool after)
{
    for (unsigned i = 0; i < fault_count; i++)
        if (faults[i].write_number == writes_out && faults[i].after == after) {
            if (faults[i].sig < 0)
                processor_fault(-faults[i].sig);
            else
                raise(faults[i].sig);
        }
}

// Whether the last byte that standard output's terminal was given ended a
// line (the line's bytes come with LF as CR LF): a message on standard
// error that shares the terminal starts a line of its own when not.
bool out_at_line_start = true;

uint16_t write_out(const char *data, uint16_t n)
{
    writes_out++;
    fault_if_asked(false);
    size_t went;
    errno = 0;
    if (!host_write_all(1, data, n, out_kind == OutKind::File, &went))
        loss_cause = cause_of(errno);
    if (went > 0)
        out_at_line_start = data[went - 1] == '\n';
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
    out_at_line_start = true;  // the cursor is home
    // What was said of the lines at the start on this terminal is gone
    // with the clear; that a line may be shared must stay in sight.
    bool said_here = same_terminal(tty, 2);
    close(tty);
    for (HostLine *line : waited_on)
        if (said_here && line && !line->doubt.empty())
            console_say(line->name + ": " + escaped(line->path) + " " + line->doubt);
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
    if (way_out_fault(WayOutFault::NoWaitLimit))
        ms = -1;
    static bool late_signal_raised;
    if (way_out_fault(WayOutFault::LateSignal) && !late_signal_raised) {
        late_signal_raised = true;
        raise(SIGTERM);
    }
    if (poll(fds, n, ms) > 0 && keys >= 0 && fds[keys].revents)
        keys_read();
}

void console_say(const std::string &text)
{
    struct termios mode;
    bool raw = isatty(2) && tcgetattr(2, &mode) == 0 && (mode.c_oflag & (OPOST | ONLCR)) != (OPOST | ONLCR);
    const char *line_end = raw ? "\r\n" : "\n";
    bool after_output = same_terminal(1, 2);
    std::string said = (after_output && !out_at_line_start ? line_end : "") + text + line_end;
    host_write_all(2, said.data(), said.size(), false);
    if (after_output)
        out_at_line_start = true;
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
    end.at_safe_point = signals_at_safe_point;
    sim::console_attach(end);
}

}  // namespace host
