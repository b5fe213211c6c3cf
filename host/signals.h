// The signals the host monitor handles.
#ifndef HOST_SIGNALS_H
#define HOST_SIGNALS_H

namespace host {

// Every signal that ends the process by default (but those that were
// ignored at start, and the faults) writes out what standard output holds,
// runs the program's report, then `power_off`, then ends the process by
// that signal.
void signals_catch(void (*power_off)());

// A stop of the job (Ctrl+Z, or the terminal from the background) puts the
// terminal back as it was until the job goes on in the foreground.
void signals_catch_stops();

}  // namespace host

#endif
