// The signals the host monitor handles.
//
// A signal that ends the process by default (but one that was ignored at
// start, and the faults) only asks the run to end: its handler records it
// and wakes the machine's wait. The way out then runs as ordinary code,
// at the machine's next safe point (its key test) or at exit: what
// standard output holds is written out, the program's report is run,
// then `power_off`, and the process ends by the first such signal. From
// the moment one comes, every write on the way out is bounded: it may wait
// WAY_OUT_MS in all, and not at all once a second ending signal has come;
// what could not go in that time is counted as not written.
#ifndef HOST_SIGNALS_H
#define HOST_SIGNALS_H

namespace host {

constexpr int WAY_OUT_MS = 150;

void signals_catch(void (*power_off)());

// A stop of the job (Ctrl+Z, or the terminal from the background) puts the
// terminal back as it was until the job goes on in the foreground. A run
// that is ending is not stopped.
void signals_catch_stops();

// Asks the run to end as the signal `sig` would, from ordinary code: a
// pipe whose reader has gone ends the run as SIGPIPE would end a program
// that did not ignore it.
void end_as_if_by(int sig);

// How long a write may still wait for its descriptor: -1 (as long as it
// takes) while no signal has asked the run to end; then what is left of
// the way out's WAY_OUT_MS, 0 once that is spent or a second ending signal
// has come.
int way_out_wait_ms();

// Becomes readable once a signal has asked the run to end: the machine's
// wait for the host watches it.
int ending_fd();

// The machine's safe point: if a signal has asked the run to end, the way
// out, which does not return.
void end_if_asked();

}  // namespace host

#endif
