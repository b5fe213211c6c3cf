// The signals of the host monitor: a stop of the job puts the terminal
// back until the job goes on; a signal that ends the process keeps what
// the program took and says what the run lost, then ends it.
#include "host/signals.h"

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include "host/terminal.h"
#include "platform/sim/simconsole.h"

namespace host {

namespace {

void (*power_off)();

bool in_foreground()
{
    int tty = terminal_fd();
    return tty >= 0 && tcgetpgrp(tty) == getpgrp();
}

// Ctrl+Z, or a read or mode change from the background: the terminal is
// put back as it was, and the process stops as it would by default. Where
// it goes on at once (a stop is not taken in an orphaned process group)
// or when it is continued in the foreground, raw mode comes back.
void on_stop_signal(int sig)
{
    int saved_errno = errno;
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
    if (in_foreground())
        resume_terminal();
    errno = saved_errno;
}

// Continued (fg): raw mode and the title again, if the terminal is ours
// now, whoever stopped the job (a SIGSTOP is never seen).
void on_continue(int)
{
    int saved_errno = errno;
    if (in_foreground())
        resume_terminal();
    errno = saved_errno;
}

// What the program took is kept: the block that standard output holds
// goes out, and the program says what the run lost, before the machine
// goes down.
void on_fatal_signal(int sig)
{
    // Nothing stops the process on its way out: from the background a
    // write to a terminal with TOSTOP set would raise SIGTTOU, and a stop
    // there would hold the ending signal for ever, as each SIGCONT would
    // run into the same stop again. Ignored, the write goes through; the
    // terminal's mode is left alone from the background.
    for (int stop : {SIGTTOU, SIGTTIN, SIGTSTP})
        signal(stop, SIG_IGN);
    sim::stdout_flush_at_signal();
    sim::report_at_signal_end();
    power_off();
    signal(sig, SIG_DFL);
    raise(sig);
}

}  // namespace

void signals_catch(void (*off)())
{
    power_off = off;
    // Every signal that ends the process by default puts the terminal back
    // first. The faults (SIGSEGV and its kin) are left to the run-time's
    // own reporting. One ignored at start stays ignored: SIGHUP under
    // nohup must not end the run when the terminal goes.
    // While the handler puts out the block, which stays standard output's
    // until its write has returned, the others wait: one that came in
    // between would find the block still there and write it again.
    static const int fatal[] = {SIGTERM, SIGHUP,    SIGQUIT, SIGABRT, SIGUSR1, SIGUSR2, SIGALRM,  SIGVTALRM,
                                SIGPROF, SIGXCPU,   SIGIO,   SIGPWR,  SIGSYS,  SIGTRAP, SIGSTKFLT};
    struct sigaction on_fatal = {};
    on_fatal.sa_handler = on_fatal_signal;
    on_fatal.sa_flags = SA_RESTART;
    sigemptyset(&on_fatal.sa_mask);
    for (int sig : fatal)
        sigaddset(&on_fatal.sa_mask, sig);
    for (int sig : fatal) {
        struct sigaction inherited;
        if (sigaction(sig, nullptr, &inherited) != 0 || inherited.sa_handler != SIG_IGN)
            sigaction(sig, &on_fatal, nullptr);
    }
}

void signals_catch_stops()
{
    for (int sig : {SIGTSTP, SIGTTIN, SIGTTOU})
        signal(sig, on_stop_signal);
    signal(SIGCONT, on_continue);
}

}  // namespace host
