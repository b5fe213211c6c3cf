// The signals of the host monitor: a stop of the job puts the terminal
// back until the job goes on; a signal that ends the process is recorded,
// and the run ends at the machine's next safe point, keeping what the
// program took and saying what the run lost.
#include "host/signals.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <chrono>

#include "host/terminal.h"
#include "platform/sim/machine.h"
#include "platform/sim/simconsole.h"

namespace host {

namespace {

void (*power_off)();

// The first signal that asked the run to end (0: none yet), and how many
// have come.
volatile sig_atomic_t ending_signal;
volatile sig_atomic_t endings_asked;

// One byte goes into it at each ending signal: the machine's wait for the
// host returns at once, and keeps returning at once until the safe point.
int wake[2] = {-1, -1};

// Once a run is ending, this timer interrupts the process every
// TICK_NS: a write that began to wait just after its check that no signal
// had come (the signal landed between the two) returns within a tick, and
// then waits no longer than the way out allows.
constexpr long TICK_NS = 20 * 1000 * 1000;
timer_t tick;
bool ticking;

void on_tick(int) {}

void on_terminal_refused(int) {}

// Nothing stops a process that is ending: from the background a write to
// a terminal with TOSTOP, a read, or a mode change raises SIGTTOU or
// SIGTTIN, and a stop there would hold the ending for ever, as each
// SIGCONT would run into the same stop again. Until the way out the
// terminal is not the process's to touch: such a call fails (EINTR), the
// terminal left as the shell has it (a mode change that was stopped at
// start and is taken up again at SIGCONT included). On the way out itself
// the stops are ignored, so that standard output's last block and the
// report go through; the terminal's mode is left alone from the
// background (restore_terminal).
void stops_held_off()
{
    struct sigaction refuse = {};
    refuse.sa_handler = on_terminal_refused;
    sigemptyset(&refuse.sa_mask);
    sigaction(SIGTTOU, &refuse, nullptr);
    sigaction(SIGTTIN, &refuse, nullptr);
    signal(SIGTSTP, SIG_IGN);
}

void stops_ignored()
{
    for (int stop : {SIGTTOU, SIGTTIN, SIGTSTP})
        signal(stop, SIG_IGN);
}

// Installed without SA_RESTART: a write blocked on a pipe or a terminal
// that nobody reads returns (EINTR, or the count that went). From here on
// the process is not stopped.
void on_ending_signal(int sig)
{
    int saved_errno = errno;
    if (!ending_signal)
        ending_signal = sig;
    endings_asked = endings_asked + 1;
    stops_held_off();
    ssize_t woken = write(wake[1], "", 1);  // a full pipe is awake already
    (void)woken;
    if (ticking) {
        struct itimerspec every = {{0, TICK_NS}, {0, TICK_NS}};
        timer_settime(tick, 0, &every, nullptr);
    }
    errno = saved_errno;
}

bool in_foreground()
{
    int tty = terminal_fd();
    return tty >= 0 && tcgetpgrp(tty) == getpgrp();
}

// Ctrl+Z, or a read or mode change from the background: the terminal is
// put back as it was, and the process stops as it would by default. Where
// it goes on at once (a stop is not taken in an orphaned process group)
// or when it is continued in the foreground, raw mode comes back. A run
// that is ending goes on to its end instead.
void on_stop_signal(int sig)
{
    int saved_errno = errno;
    if (ending_signal) {
        stops_held_off();
        errno = saved_errno;
        return;
    }
    if (in_foreground())
        suspend_terminal();
    signal(sig, SIG_DFL);
    raise(sig);  // held while this handler runs
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);  // stopped here
    sigprocmask(SIG_BLOCK, &set, nullptr);
    signal(sig, on_stop_signal);
    if (ending_signal)  // it came while stopped: no stop from here on
        stops_held_off();
    else if (in_foreground())
        resume_terminal();
    errno = saved_errno;
}

// Continued (fg): raw mode and the title again, if the terminal is ours
// now, whoever stopped the job (a SIGSTOP is never seen).
void on_continue(int)
{
    int saved_errno = errno;
    if (in_foreground() && !ending_signal)
        resume_terminal();
    errno = saved_errno;
}

[[noreturn]] void end_by(int sig)
{
    power_off();
    signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
    _exit(128 + sig);  // a signal whose default is to go on (none is caught)
}

// The program ended itself (Esc, a refusal) after a signal had asked the
// run to end: what standard output held has gone out (its own exit
// handler runs first), and the process ends by the signal.
void end_at_exit()
{
    if (!ending_signal)
        return;
    stops_ignored();
    end_by(ending_signal);
}

}  // namespace

void end_as_if_by(int sig)
{
    on_ending_signal(sig);
}

int way_out_wait_ms()
{
    using Clock = std::chrono::steady_clock;
    if (!ending_signal)
        return -1;
    if (endings_asked > 1)
        return 0;
    static Clock::time_point until;  // from the first time the way out is asked about
    Clock::time_point now = Clock::now();
    if (until == Clock::time_point())
        until = now + std::chrono::milliseconds(WAY_OUT_MS);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
    return left > 0 ? (int)left : 0;
}

int ending_fd()
{
    return wake[0];
}

void end_if_asked()
{
    int sig = ending_signal;
    if (!sig)
        return;
    stops_ignored();
    // What the machine took from the host lines and has not yet received
    // is the capture's too: it reaches the program before its end.
    sim::hold_host_lines();
    sim::receive_what_lines_gave();
    sim::stdout_flush();
    sim::report_at_signal_end();
    end_by(sig);
}

void signals_catch(void (*off)())
{
    power_off = off;
    if (pipe2(wake, O_NONBLOCK | O_CLOEXEC) != 0)
        wake[0] = wake[1] = -1;  // the wait then ends within its own limit
    struct sigaction quiet = {};
    quiet.sa_handler = on_tick;
    sigemptyset(&quiet.sa_mask);
    struct sigevent at_tick = {};
    at_tick.sigev_notify = SIGEV_SIGNAL;
    at_tick.sigev_signo = SIGRTMIN;
    ticking = sigaction(SIGRTMIN, &quiet, nullptr) == 0 && timer_create(CLOCK_MONOTONIC, &at_tick, &tick) == 0;
    // Every signal that ends the process by default ends the run this way.
    // The faults (SIGSEGV and its kin) are left to the run-time's own
    // reporting. One ignored at start stays ignored: SIGHUP under nohup
    // must not end the run when the terminal goes. SIGINT is among them
    // until the program ignores it (Ctrl+C is a key, as on the PC): one
    // that comes while the machine starts, the link made and the terminal
    // raw, ends the run like the others.
    static const int ending[] = {SIGTERM,   SIGHUP,  SIGINT,  SIGQUIT, SIGABRT, SIGUSR1, SIGUSR2, SIGALRM,
                                 SIGVTALRM, SIGPROF, SIGXCPU, SIGIO,   SIGPWR,  SIGSYS,  SIGTRAP, SIGSTKFLT};
    struct sigaction on_ending = {};
    on_ending.sa_handler = on_ending_signal;
    sigemptyset(&on_ending.sa_mask);
    for (int sig : ending) {
        struct sigaction inherited;
        if (sigaction(sig, nullptr, &inherited) != 0 || inherited.sa_handler != SIG_IGN)
            sigaction(sig, &on_ending, nullptr);
    }
    atexit(end_at_exit);
}

void signals_catch_stops()
{
    for (int sig : {SIGTSTP, SIGTTIN, SIGTTOU})
        signal(sig, on_stop_signal);
    signal(SIGCONT, on_continue);
    if (ending_signal)  // it came before the handlers: still no stop
        stops_held_off();
}

}  // namespace host
