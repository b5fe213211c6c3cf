// The host terminal behind the simulated PC's console: raw mode while the
// program runs, the window's title, and both put back on every way out and
// at every stop of the job.
#ifndef HOST_TERMINAL_H
#define HOST_TERMINAL_H

namespace host {

// terminal_save keeps the mode of the terminal `fd` (if it is one) for
// restore_terminal, and whether standard output is a terminal; the first
// call counts, so that it can come before anything else may touch the
// terminal. terminal_raw saves as well, then puts it in raw mode.
// terminal_fd is that terminal, or else the one whose title was set (the
// controlling terminal, when standard input is a file), or -1: the one a
// stop of the job puts back, while the job is in its foreground.
void terminal_save(int fd);
void terminal_raw(int fd);
int terminal_fd();

// Sets the host terminal's title (when there is a terminal); it outlives
// every clear of the screen. The title it had is put back by restore_terminal.
// `text` goes out as it is, inside the sequence that BEL ends: outside text
// in it must come escaped (host/escape.h).
void console_title(const char *text);

// Puts the host terminal back as it was: its mode, on standard output's
// terminal what a program is expected to leave as it found it (the main
// screen, attributes, character set, mouse reporting off, the cursor
// shown; nothing when standard output is a file or a pipe), and the title
// last. Whoever starts the host console runs this on every way out (exit
// and signals).
void restore_terminal();

// For a stop of the job, in the foreground: suspend_terminal puts the
// terminal's mode back and, `whole`, the rest that restore_terminal puts
// back (nothing more when standard output is not the terminal);
// resume_terminal makes the terminal raw again and, `whole`, sets the
// title again, whether or not the stop was seen. Not `whole` is for a stop
// taken in a write, whose block must not have the sequences in its middle.
void suspend_terminal(bool whole);
void resume_terminal(bool whole);

}  // namespace host

#endif
