// The end of a program's run, with the services both platforms give it:
// standard error, what standard output could not write and why, and the
// end of a run that a signal cuts short.
#ifndef PLATFORM_ENDING_H
#define PLATFORM_ENDING_H

#include <stdint.h>

extern "C" {

// Writes `n` bytes to standard error at once, as they are (a line ends in
// CR LF): DOS handle 2, which stays on the console when standard output is
// redirected; on the simulated PC the host's standard error.
void error_write(const char *data, uint16_t n);

// Writes out what standard output holds, then returns how many bytes of
// output it has dropped since the program started because its device or
// file took no more.
uint32_t stdout_not_written(void);

// Why standard output took no more, as the rest of a sentence that begins
// "N bytes not written: ", in lower case: on DOS "the disk is full" (a
// write came back short) or "a write to the disk failed" (DOS gave an
// error), and for a device other than the console (a printer) "the device
// took no more" or "a write to the device failed"; on the simulated PC what the host says of its standard output (a
// file whose disk is full, a pipe whose reader has gone, a device that
// took no more). At most STDOUT_LOSS_CAUSE_COLUMNS characters.
constexpr unsigned STDOUT_LOSS_CAUSE_COLUMNS = 32;
const char *stdout_loss_cause(void);

// Where a signal can end the program (on the simulated PC every host
// signal whose default ends the process, SIGTERM, SIGHUP, SIGINT and the
// real-time ones among them, the faults too when another process sends
// them, but SIGPIPE, SIGXFSZ and one ignored at the start),
// the machine, at its next key test, writes out what standard output
// holds, then runs `end` (the program's own end of the run: the same
// calls may be made there as in its loop), then puts the console back and
// ends by that signal. A DOS program ends only through exit: there the
// call does nothing.
void at_signal_end(void (*end)(void));

}  // extern "C"

#endif
