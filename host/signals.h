// The signals the host monitor handles.
//
// Every handler only records its signal and wakes the machine's wait; the
// work is done as ordinary code, at the machine's next safe point (its key
// test, where no block of standard output is in a write), or in a write
// that the signal cut short.
//
// A signal that ends the process by default (but one that was ignored at
// start) asks the run to end. The way out then writes out what standard
// output holds, runs the program's report, then `power_off`, and the
// process ends by the first such signal. From the moment one comes, every
// write on the way out is bounded: it may wait WAY_OUT_MS in all, and not
// at all once a second ending signal has come; what could not go in that
// time is counted as not written. The faults (SIGSEGV, SIGBUS, SIGFPE,
// SIGILL, SIGTRAP, SIGSYS) are endings like the others when a process sent
// them; one that the processor raised for the program itself is the
// run-time's, as if it had never been caught: the program crashes there.
//
// A SIGINT that the terminal sends (its Ctrl+C, when the terminal is not
// the raw keyboard) is the PC's Ctrl+C: it ends the run only when the
// machine's int 23h is not the program's ignore.
//
// A stop of the job (Ctrl+Z, SIGTSTP, SIGTTIN, SIGTTOU) puts the terminal
// back as it was and stops the process; when the job goes on in the
// foreground (every SIGCONT, a SIGSTOP's too) the terminal is made raw
// again and the title set again. A run that is ending is not stopped.
#ifndef HOST_SIGNALS_H
#define HOST_SIGNALS_H

namespace host {

constexpr int WAY_OUT_MS = 150;

// Catches the ending signals, the stops and SIGCONT.
void signals_catch(void (*power_off)());

// Asks the run to end as the signal `sig` would, from ordinary code: a
// pipe whose reader has gone ends the run as SIGPIPE would end a program
// that did not ignore it.
void end_as_if_by(int sig);

// How long a write may still wait for its descriptor: -1 (as long as it
// takes) while no signal has asked the run to end; then what is left of
// the way out's WAY_OUT_MS, 0 once that is spent or a second ending signal
// has come. While a stop puts the terminal back, also at most WAY_OUT_MS:
// a terminal that nobody reads must not keep the job from stopping.
int way_out_wait_ms();

// The way out's bound in ms: WAY_OUT_MS, or what a test's fault makes it.
int way_out_limit_ms();

// Becomes readable once a signal has come that the safe point must see
// (an ending, a stop, a continue): the machine's wait for the host watches
// it.
int ending_fd();

// The wait saw ending_fd readable: its bytes are taken (an ending's is
// left), so that a byte whose flag the safe point has already handled (a
// second continue that came while it handled the first) cannot make every
// later wait return at once. The flags stay for the next safe point.
void signals_woke_the_wait();

// The machine's safe point: if a signal has asked the run to end, the way
// out, which does not return; then a stop of the job, if one was asked;
// then raw mode and the title again after a continue in the foreground.
void signals_at_safe_point();

// A write was cut short by a signal (or is about to start again): a stop
// asked for is taken here, with only the terminal's mode put back (the
// block in the write must not have the terminal's resets in its middle);
// once the run is ending, the stops are ignored, so that the write is not
// refused again.
void signals_in_write();

// Test-only faults (SIMPC_WAY_OUT_FAULTS, a list separated by commas),
// each taking away one of two guards of the way out, so that a test sees
// the other alone: "restart" (the ending handler restarts the call it
// interrupts, as with SA_RESTART), "no-tick" (the backstop tick is never
// armed), "no-wait-limit" (the machine's wait for the host has no time
// limit), "long-way-out" (the way out may take 60 s, not WAY_OUT_MS, and
// so may a write after Esc whose reader takes nothing, host/hostio.h), and
// "late-signal": SIGTERM raised in the machine's first wait for the host,
// before it waits, as if it had come just after the safe point looked.
enum class WayOutFault { Restart = 1, NoTick = 2, NoWaitLimit = 4, LongWayOut = 8, LateSignal = 16 };
bool way_out_fault(WayOutFault f);

}  // namespace host

#endif
