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

#include <string>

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

// What standard output is, for the report of what it did not take.
enum class OutKind { File, Pipe, Socket, Terminal, Device };
OutKind out_kind;
std::string loss_cause = "the disk is full";
bool cause_said;

// An error's own words, escaped, in lower case as the loss line's rest.
std::string error_words(int error)
{
    const char *text = strerrordesc_np(error);
    std::string words = text ? text : "error " + std::to_string(error);
    if (!words.empty() && words[0] >= 'A' && words[0] <= 'Z' && (words.size() < 2 || words[1] < 'A' || words[1] > 'Z'))
        words[0] = (char)(words[0] - 'A' + 'a');
    return escaped(words);
}

// Why the write of standard output that did not go whole stopped, from
// that write alone: its error, the way out's time spent on a descriptor
// that did not take it, or (error 0) a write that took nothing.
std::string cause_of(const sim::FdWrite &w)
{
    int error = w.error;
    switch (out_kind) {
    case OutKind::File:
        if (w.held_up)
            return "the disk was held up at the end";
        if (error == ENOSPC || error == 0)
            return "the disk is full";
        if (error == EDQUOT)
            return "the disk quota is used up";
        if (error == EFBIG)
            return "the file is at its size limit";
        break;
    case OutKind::Pipe:
        if (w.held_up)
            return "the pipe was full at the end";
        if (error == EPIPE)
            return "the pipe's reader has gone";
        if (error == 0)
            return "the pipe took no more";
        break;
    case OutKind::Socket:
        if (w.held_up)
            return "the socket was full at the end";
        if (error == EPIPE || error == ECONNRESET)
            return "the socket's reader has gone";
        if (error == 0)
            return "the socket took no more";
        break;
    case OutKind::Terminal:
        if (w.held_up)
            return "the terminal was held up";
        if ((error == EINTR || error == EIO) && tcgetpgrp(1) > 0 && tcgetpgrp(1) != getpgrp())
            return "the job was in the background";
        if (error == 0)
            return "the terminal took no more";
        break;
    case OutKind::Device:
        if (w.held_up)
            return "the device was held up at the end";
        if (error == ENOSPC || error == 0)
            return "the device took no more";
        break;
    }
    return error_words(error);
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

// Each fault is the processor's own, written in assembly so that no
// compiler may fold it away or see it as undefined: a store to the
// unmapped first page, a division by 0, an undefined opcode, a breakpoint.
void processor_fault(int sig)
{
    switch (sig) {
    case SIGSEGV:
        __asm__ volatile("movl $0, 0x10" : : : "memory");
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

// A write of standard output. A pipe or socket whose reader has gone ends
// the run, as SIGPIPE ends a program on Linux (the process ends by it, as
// a pipeline expects): nothing more can reach the reader. The first
// write that did not go whole says why standard output lost bytes.
uint16_t write_out(const char *data, uint16_t n)
{
    writes_out++;
    fault_if_asked(false);
    sim::FdWrite w = host_write_all(1, data, n);
    if (!w.whole) {
        if (!cause_said) {
            cause_said = true;
            loss_cause = cause_of(w);
        }
        if (w.error == EPIPE)
            end_as_if_by(SIGPIPE);
    }
    if (w.went > 0)
        out_at_line_start = data[w.went - 1] == '\n';
    fault_if_asked(true);
    return (uint16_t)w.went;
}

const char *out_loss_cause()
{
    return loss_cause.c_str();
}

void write_err(const char *data, uint16_t n)
{
    host_write_all(2, data, n);
}

void clear_screen()
{
    int tty = open("/dev/tty", O_WRONLY | O_NOCTTY);
    if (tty < 0)
        return;  // no terminal to clear
    static const char clear[] = "\033[0m\033[H\033[2J";
    host_write_all(tty, clear, sizeof clear - 1);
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

// While the machine waits, a pipe or socket as standard output is watched
// for its reader's going (POLLERR on the writing end): an idle run whose
// output nobody can read any more (`monitor 2>&1 | head -n 1`, the line
// quiet) ends then, as at a write that finds it, instead of holding the
// pipeline until Esc.
void wait_for_host(int ms)
{
    host_writes_idle();
    struct pollfd fds[5];
    nfds_t n = 0;
    int wake = ending_fd() >= 0 ? (int)n : -1;
    if (wake >= 0)
        fds[n++] = {ending_fd(), POLLIN, 0};
    int keys = keys_fd() >= 0 ? (int)n : -1;  // where the keys are among them
    if (keys >= 0)
        fds[n++] = {keys_fd(), POLLIN, 0};
    int out = out_kind == OutKind::Pipe || out_kind == OutKind::Socket ? (int)n : -1;
    if (out >= 0)
        fds[n++] = {1, 0, 0};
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
    if (poll(fds, n, ms) <= 0)
        return;
    if (wake >= 0 && fds[wake].revents)
        signals_woke_the_wait();
    if (keys >= 0 && fds[keys].revents)
        keys_read();
    if (out >= 0 && (fds[out].revents & (POLLERR | POLLHUP)) && !cause_said) {
        cause_said = true;
        loss_cause = out_kind == OutKind::Pipe ? "the pipe's reader has gone" : "the socket's reader has gone";
        end_as_if_by(SIGPIPE);
    }
}

void console_say(const std::string &text)
{
    struct termios mode;
    bool raw = isatty(2) && tcgetattr(2, &mode) == 0 && (mode.c_oflag & (OPOST | ONLCR)) != (OPOST | ONLCR);
    const char *line_end = raw ? "\r\n" : "\n";
    bool after_output = same_terminal(1, 2);
    std::string said = (after_output && !out_at_line_start ? line_end : "") + text + line_end;
    host_write_all(2, said.data(), said.size());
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
               : isatty(1)            ? OutKind::Terminal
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
