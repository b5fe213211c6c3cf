// The host terminal behind the simulated PC's console: raw mode while the
// program runs, the window's title, and both put back on every way out and
// at every stop of the job (Ctrl+Z), to come back when it is continued; at
// the same times the modes that the line's bytes may have set on standard
// output's terminal are put back.
#include <fcntl.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include "host/hostio.h"
#include "host/terminal.h"

namespace host {

namespace {

int term_fd = -1;        // the keyboard's terminal, whose mode is saved
struct termios saved_termios;
struct termios raw_termios;
bool made_raw = false;   // raw_termios holds the run's mode

// The title is written again after each stop: it is kept.
int title_fd = -1;       // the terminal whose title was set
char title_text[512];
bool title_shown = false;

// Standard output when it is a terminal, or -1: the line's bytes may have
// set its modes (colours, character set, the alternate screen, mouse
// reporting, a hidden cursor).
int shown_on = -1;

// Whether the process may touch the terminal `fd`: it is not the
// controlling terminal (job control does not guard it), or the process is
// in its foreground. From the background a mode change or a write (with
// TOSTOP) would stop the process, and the shell has the terminal then.
bool ours(int fd)
{
    pid_t group = tcgetpgrp(fd);
    return group < 0 || group == getpgrp();
}

// CSI 22;0 t pushes the terminal's title, so that it can be popped with
// CSI 23;0 t; OSC 0 sets the icon name and window title. Terminals that
// know neither ignore them. A title still shown (the job was stopped by a
// signal that cannot be caught, so it was never popped) is set again
// without another push, so that one pop still finds the user's.
void show_title()
{
    static const char push[] = "\033[22;0t";
    static const char set[] = "\033]0;";
    if (!title_shown)
        host_write_all(title_fd, push, sizeof push - 1);
    host_write_all(title_fd, set, sizeof set - 1);
    host_write_all(title_fd, title_text, strlen(title_text));
    host_write_all(title_fd, "\a", 1);
    title_shown = true;
}

// Puts back on standard output's terminal what a program there is expected
// to leave as it found it. The main screen comes first: leaving the
// alternate screen brings back the cursor, and with it the attributes and
// character set, saved on entering it; ESC 7 before it saves the cursor
// where it is, so that on a terminal already on the main screen the cursor
// does not move. Then the attributes, G0 as ASCII and shifted in, mouse
// reporting off in every encoding, and the cursor shown. The scrolling
// region is made the whole screen between ESC 7 and ESC 8, as setting it
// homes the cursor. Then autowrap on, insert mode off, the cursor keys and
// the keypad as they send by default, bracketed paste and focus reports
// off. Origin mode is left as the line set it: turning it off homes the
// cursor, and ESC 8 would turn it on again, so the cursor could not be
// kept; with the whole screen as the region it addresses as if off.
void reset_modes()
{
    static const char reset[] = "\0337\033[?1049l"
                                "\033[0m\033(B\017"
                                "\033[?9l\033[?1000l\033[?1002l\033[?1003l\033[?1005l\033[?1006l\033[?1015l"
                                "\033[?25h"
                                "\0337\033[r\0338"
                                "\033[?7h\033[4l\033[?1l\033>\033[?2004l\033[?1004l";
    if (shown_on >= 0 && ours(shown_on))
        host_write_all(shown_on, reset, sizeof reset - 1);
}

void pop_title()
{
    if (title_fd < 0 || !title_shown || !ours(title_fd))
        return;
    static const char pop[] = "\033[23;0t";
    host_write_all(title_fd, pop, sizeof pop - 1);
    title_shown = false;
}

}  // namespace

void terminal_save(int fd)
{
    shown_on = isatty(1) ? 1 : -1;
    if (term_fd < 0 && isatty(fd) && tcgetattr(fd, &saved_termios) == 0)
        term_fd = fd;
}

void terminal_raw(int fd)
{
    terminal_save(fd);
    if (term_fd != fd)
        return;
    raw_termios = saved_termios;
    cfmakeraw(&raw_termios);
    raw_termios.c_cc[VMIN] = 1;
    raw_termios.c_cc[VTIME] = 0;
    // The suspend key (Ctrl+Z) still stops the job, as the shell's user
    // expects; Ctrl+C and Ctrl+\ come as keys, as on the PC.
    raw_termios.c_lflag |= ISIG;
    raw_termios.c_cc[VINTR] = _POSIX_VDISABLE;
    raw_termios.c_cc[VQUIT] = _POSIX_VDISABLE;
    made_raw = true;
    // TCSANOW, not TCSAFLUSH: a key typed while the program starts (an
    // Esc among them) waits for the first key test, as in a keyboard
    // buffer.
    tcsetattr(fd, TCSANOW, &raw_termios);
}

int terminal_fd()
{
    return term_fd >= 0 ? term_fd : title_fd;
}

void console_title(const char *text)
{
    int tty = open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (tty < 0)
        return;  // no terminal to name
    title_fd = tty;
    strncpy(title_text, text, sizeof title_text - 1);
    show_title();
}

// TCSANOW: keys typed before the stop stay for the shell to read, and
// nothing waits for a terminal that nobody reads to take what it was given.
void suspend_terminal(bool whole)
{
    if (term_fd >= 0)
        tcsetattr(term_fd, TCSANOW, &saved_termios);
    if (!whole)
        return;
    reset_modes();
    pop_title();
}

// Also after a stop that was never seen (SIGSTOP): the shell has put its
// own mode on the terminal in the meantime.
void resume_terminal(bool whole)
{
    if (term_fd >= 0 && made_raw)
        tcsetattr(term_fd, TCSANOW, &raw_termios);
    if (whole && title_fd >= 0)
        show_title();
}

// From the background the terminal is left alone: the shell has put its
// own mode back, and the stop that sent the process there put back the
// modes and the title. The mode goes back at once, keys typed and not
// read dropped: at a signal's end the terminal may be one that nobody
// reads, whose output would never drain.
void restore_terminal()
{
    // For good: a stop taken in the writes below (a terminal that nobody
    // reads holds them) must not make the terminal raw again as it goes on.
    made_raw = false;
    if (term_fd >= 0 && ours(term_fd)) {
        tcflush(term_fd, TCIFLUSH);
        tcsetattr(term_fd, TCSANOW, &saved_termios);
    }
    reset_modes();
    pop_title();
    if (title_fd >= 0) {
        close(title_fd);
        title_fd = -1;
    }
}

}  // namespace host
