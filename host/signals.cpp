// The signals of the host monitor: a signal that ends the process, a stop
// of the job and its continue are each recorded in their handler, and
// taken at the machine's next safe point, where the terminal can be put
// back between two writes; an ending keeps what the program took and says
// what the run lost.
#include "host/signals.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <chrono>

#include "host/terminal.h"
#include "platform/sim/machine.h"
#include "platform/sim/simconsole.h"

namespace host {

namespace {

using Clock = std::chrono::steady_clock;

void (*power_off)();
unsigned faults;  // WayOutFault bits, read once at signals_catch
int way_out_ms = WAY_OUT_MS;

// The first signal that asked the run to end (0: none yet), and how many
// have come.
volatile sig_atomic_t ending_signal;
volatile sig_atomic_t endings_asked;
// The stop signal that asked the job to stop (0: none since the last stop
// taken), and whether a SIGCONT has come since the last safe point.
volatile sig_atomic_t stop_asked;
volatile sig_atomic_t continued;
volatile sig_atomic_t continues;  // every SIGCONT counted
// Ctrl+C typed on a terminal that is not the raw keyboard (standard input
// a file): a SIGINT that the terminal's line discipline sent (SI_KERNEL),
// not another process.
volatile sig_atomic_t break_typed;

// The signals caught as endings, blocked while a stop is taken.
sigset_t endings;

// One byte goes into it at each signal that the safe point must see: the
// machine's wait for the host returns at once. The safe point empties it,
// but for an ending, after which the wait keeps returning at once.
int wake[2] = {-1, -1};

// Once a run is ending, or a stop is asked, this timer interrupts the
// process every TICK_NS (its signal, SIGRTMIN, as SI_TIMER): a write that
// began to wait just after its check that no signal had come (the signal
// landed between the two) returns within a tick, and then waits no longer
// than the way out allows, or takes the stop.
constexpr long TICK_NS = 20 * 1000 * 1000;
timer_t tick;
bool ticking;
// SIGRTMIN was ignored when the program started: caught for the tick
// alone, it ends nothing when a process sends it.
volatile sig_atomic_t tick_signal_ignored;

void tick_every(long ns)
{
    if (!ticking || (faults & (unsigned)WayOutFault::NoTick))
        return;
    struct itimerspec every = {{0, ns}, {0, ns}};
    timer_settime(tick, 0, &every, nullptr);
}

void wake_loop()
{
    ssize_t woken = write(wake[1], "", 1);  // a full pipe is awake already
    (void)woken;
}

// The faults as the processor raises them, and what was installed for
// each before (the run-time's reporting, or the default action).
constexpr int FAULTS[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS};
struct sigaction before_us[_NSIG];

bool is_fault(int sig)
{
    for (int f : FAULTS)
        if (f == sig)
            return true;
    return false;
}

// The program's own fault (a kernel's si_code, above 0): whatever was
// there before takes it, as if it had never been caught. A fault of an
// access or an instruction comes again when the handler returns, now to
// that; SIGTRAP and SIGSYS are raised after their instruction, and are
// raised once more, to come at the handler's return.
void crash_as_before(int sig)
{
    sigaction(sig, &before_us[sig], nullptr);
    if (sig == SIGTRAP || sig == SIGSYS)
        raise(sig);
}

// Installed without SA_RESTART: a write blocked on a pipe or a terminal
// that nobody reads returns (EINTR, or the count that went).
void on_ending_signal(int sig, siginfo_t *info, void *)
{
    int saved_errno = errno;
    if (is_fault(sig) && info->si_code > 0) {
        crash_as_before(sig);
    } else if (sig == SIGRTMIN && (info->si_code == SI_TIMER || tick_signal_ignored)) {
        // The tick: it only cuts a wait short.
    } else if (sig == SIGINT && info->si_code == SI_KERNEL) {
        // The terminal's Ctrl+C: the PC's, which its int 23h decides.
        break_typed = 1;
        wake_loop();
    } else {
        if (!ending_signal)
            ending_signal = sig;
        endings_asked = endings_asked + 1;
        wake_loop();
        tick_every(TICK_NS);
    }
    errno = saved_errno;
}

// Ctrl+Z, or a read, a write with TOSTOP or a mode change from the
// background: taken at the safe point, or in the write it cut short.
void on_stop_signal(int sig)
{
    int saved_errno = errno;
    if (!stop_asked)
        stop_asked = sig;
    wake_loop();
    tick_every(TICK_NS);
    errno = saved_errno;
}

// A continue discards a stop that is still to come, as the kernel
// discards a stop signal pending at a SIGCONT.
void on_continue(int)
{
    int saved_errno = errno;
    stop_asked = 0;
    continued = 1;
    continues = continues + 1;
    wake_loop();
    errno = saved_errno;
}

// The process's own disposition of `sig` (the program's signal() is the
// simulated PC's, which keeps Ctrl+C's state for the machine alone).
void dispose(int sig, void (*handler)(int))
{
    struct sigaction sa = {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
}

bool in_foreground()
{
    int tty = terminal_fd();
    return tty >= 0 && tcgetpgrp(tty) == getpgrp();
}

// Nothing stops a process that is ending: from the background a write to
// a terminal with TOSTOP, a read, or a mode change raises SIGTTOU or
// SIGTTIN, and a stop there would hold the ending for ever. Ignored, they
// no longer refuse the call: standard output's last block and the report
// go through (the terminal's mode is left alone from the background,
// restore_terminal). Only ordinary code sets them: no handler undoes it.
void stops_ignored()
{
    for (int stop : {SIGTTOU, SIGTTIN, SIGTSTP})
        dispose(stop, SIG_IGN);
}

// While a stop puts the terminal back: when its writes must give up.
Clock::time_point stop_writes_until;

// The stop asked for: the terminal put back (all of it at the safe point,
// its mode alone in a write), then the process stops as it would by
// default, by the signal that asked for it: where that does not stop it
// (an orphaned process group) it goes on at once. The ending signals are
// held off from the last look at ending_signal to the stop, so that none
// can come between them; one that came while the job was stopped is taken
// as the job goes on, and the job is not made raw again for it.
void take_stop(bool whole)
{
    sig_atomic_t continues_before = continues;
    int sig = stop_asked;
    stop_asked = 0;
    if (ending_signal || !sig)
        return;  // ending, or a continue has discarded the stop already
    if (in_foreground()) {
        Clock::time_point outer = stop_writes_until;  // a stop taken in the writes of another's
        stop_writes_until = Clock::now() + std::chrono::milliseconds(way_out_ms);
        suspend_terminal(whole);
        stop_writes_until = outer;
    }
    sigset_t held;
    sigprocmask(SIG_BLOCK, &endings, &held);
    // A continue that came while the terminal was put back (its writes
    // held by a terminal that nobody reads) discards the stop, as one that
    // came before it does.
    if (!ending_signal && continues == continues_before) {
        tick_every(0);
        dispose(sig, SIG_DFL);
        raise(sig);  // stopped here
        dispose(sig, on_stop_signal);
        continued = 1;  // stopped and continued, or never stopped: the terminal is ours again
    }
    sigprocmask(SIG_SETMASK, &held, nullptr);
    if (!whole && continued && !ending_signal && in_foreground())
        resume_terminal(false);  // the write goes on in raw mode; the title at the safe point
}

[[noreturn]] void end_by(int sig)
{
    power_off();
    dispose(sig, SIG_DFL);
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

void read_faults()
{
    const char *list = getenv("SIMPC_WAY_OUT_FAULTS");
    static const struct {
        const char *name;
        WayOutFault fault;
    } known[] = {{"restart", WayOutFault::Restart},
                 {"no-tick", WayOutFault::NoTick},
                 {"no-wait-limit", WayOutFault::NoWaitLimit},
                 {"long-way-out", WayOutFault::LongWayOut},
                 {"late-signal", WayOutFault::LateSignal}};
    for (const char *at = list; at && *at; at += strcspn(at, ","), at += *at == ',') {
        size_t n = strcspn(at, ",");
        for (const auto &k : known)
            if (strlen(k.name) == n && strncmp(at, k.name, n) == 0)
                faults |= (unsigned)k.fault;
    }
    if (faults & (unsigned)WayOutFault::LongWayOut)
        way_out_ms = 60000;
}

}  // namespace

void end_as_if_by(int sig)
{
    siginfo_t sent = {};
    sent.si_code = SI_USER;  // not the program's own fault
    on_ending_signal(sig, &sent, nullptr);
}

bool way_out_fault(WayOutFault f)
{
    return faults & (unsigned)f;
}

int way_out_wait_ms()
{
    if (!ending_signal) {
        if (stop_writes_until == Clock::time_point())
            return -1;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(stop_writes_until - Clock::now()).count();
        return left > 0 ? (int)left : 0;
    }
    if (endings_asked > 1)
        return 0;
    static Clock::time_point until;  // from the first time the way out is asked about
    Clock::time_point now = Clock::now();
    if (until == Clock::time_point())
        until = now + std::chrono::milliseconds(way_out_ms);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
    return left > 0 ? (int)left : 0;
}

namespace {

// Empties the wake-up pipe, before the flags it woke for are read: a
// signal that comes after this writes its byte again, and wakes the next
// wait. An ending's byte is left, so that every wait after it returns at
// once.
void drain_wake()
{
    char drained[64];
    while (!ending_signal && read(wake[0], drained, sizeof drained) > 0)
        ;
}

}  // namespace

int way_out_limit_ms()
{
    return way_out_ms;
}

int ending_fd()
{
    return wake[0];
}

void signals_woke_the_wait()
{
    drain_wake();
}

void signals_at_safe_point()
{
    if (!ending_signal && !stop_asked && !continued && !break_typed)
        return;
    drain_wake();
    if (break_typed) {
        break_typed = 0;
        // The program's signal(SIGINT, SIG_IGN) keeps it running, as on
        // DOS; without it, Ctrl+C ends the program there.
        if (!sim::break_ignored())
            raise(SIGINT);
    }
    if (!ending_signal && stop_asked) {
        take_stop(true);
        drain_wake();  // the continue that ended the stop wrote its byte since
    }
    if (!ending_signal && continued) {
        continued = 0;
        if (in_foreground())
            resume_terminal(true);
        // A stop that the continue discarded leaves no tick behind.
        sigset_t held;
        sigprocmask(SIG_BLOCK, &endings, &held);
        if (!ending_signal && !stop_asked)
            tick_every(0);
        sigprocmask(SIG_SETMASK, &held, nullptr);
    }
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

void signals_in_write()
{
    if (ending_signal)
        stops_ignored();
    else if (stop_asked)
        take_stop(false);
}

void signals_catch(void (*off)())
{
    power_off = off;
    read_faults();
    if (pipe2(wake, O_NONBLOCK | O_CLOEXEC) != 0)
        wake[0] = wake[1] = -1;  // the wait then ends within its own limit
    struct sigevent at_tick = {};
    at_tick.sigev_notify = SIGEV_SIGNAL;
    at_tick.sigev_signo = SIGRTMIN;
    ticking = timer_create(CLOCK_MONOTONIC, &at_tick, &tick) == 0;
    // Every signal that ends the process by default ends the run this way,
    // but SIGPIPE and SIGXFSZ, which the start-up ignores. One ignored at
    // start stays ignored: SIGHUP under nohup must not end the run when
    // the terminal goes. SIGRTMIN is the tick's as well.
    static const int named[] = {SIGHUP,  SIGINT,    SIGQUIT, SIGILL,    SIGTRAP, SIGABRT, SIGBUS,
                                SIGFPE,  SIGUSR1,   SIGSEGV, SIGUSR2,   SIGALRM, SIGTERM, SIGSTKFLT,
                                SIGXCPU, SIGVTALRM, SIGPROF, SIGIO,     SIGPWR,  SIGSYS};
    struct sigaction on_ending = {};
    on_ending.sa_sigaction = on_ending_signal;
    on_ending.sa_flags = SA_SIGINFO | (way_out_fault(WayOutFault::Restart) ? SA_RESTART : 0);
    sigemptyset(&on_ending.sa_mask);
    sigemptyset(&endings);
    auto catch_ending = [&](int sig) {
        struct sigaction inherited;
        if (sigaction(sig, nullptr, &inherited) != 0 || (inherited.sa_handler == SIG_IGN && sig != SIGRTMIN))
            return;
        before_us[sig] = inherited;
        if (sig == SIGRTMIN)
            tick_signal_ignored = inherited.sa_handler == SIG_IGN;
        struct sigaction mine = on_ending;
        if (sig == SIGRTMIN)
            mine.sa_flags &= ~SA_RESTART;  // the tick cuts a wait short, whatever the test's fault
        sigaction(sig, &mine, nullptr);
        sigaddset(&endings, sig);
    };
    for (int sig : named)
        catch_ending(sig);
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; sig++)
        catch_ending(sig);
    atexit(end_at_exit);

    // The stops and the continue: no SA_RESTART either, so that a write
    // held up by a terminal that nobody reads returns and takes the stop.
    // A stop ignored at start stays ignored.
    for (int sig : {SIGTSTP, SIGTTIN, SIGTTOU}) {
        struct sigaction inherited;
        if (sigaction(sig, nullptr, &inherited) == 0 && inherited.sa_handler != SIG_IGN)
            dispose(sig, on_stop_signal);
    }
    dispose(SIGCONT, on_continue);
}

}  // namespace host
