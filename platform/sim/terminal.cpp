// The host terminal behind the simulated PC's console: raw mode while the
// program runs, the window's title, and both put back on every way out and
// at every stop of the job (Ctrl+Z), to come back when it is continued.
#include <fcntl.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include "platform/sim/hostio.h"
#include "platform/sim/simconsole.h"

namespace sim {

namespace {

int term_fd = -1;        // the keyboard's terminal, whose mode is saved
struct termios saved_termios;
struct termios raw_termios;
bool suspended = false;  // put back for a stop of the job; raw again when continued

// The title is written again after each stop, from a signal handler: it is
// kept in a buffer of its own.
int title_fd = -1;       // the terminal whose title was set
char title_text[512];
bool title_shown = false;

// CSI 22;0 t pushes the terminal's title, so that it can be popped with
// CSI 23;0 t; OSC 0 sets the icon name and window title. Terminals that
// know neither ignore them.
void show_title()
{
    static const char push_and_set[] = "\033[22;0t\033]0;";
    host_write_all(title_fd, push_and_set, sizeof push_and_set - 1, false);
    host_write_all(title_fd, title_text, strlen(title_text), false);
    host_write_all(title_fd, "\a", 1, false);
    title_shown = true;
}

void pop_title()
{
    if (title_fd < 0 || !title_shown)
        return;
    static const char pop[] = "\033[23;0t";
    host_write_all(title_fd, pop, sizeof pop - 1, false);
    title_shown = false;
}

}  // namespace

void terminal_raw(int fd)
{
    if (!isatty(fd) || tcgetattr(fd, &saved_termios) != 0)
        return;
    term_fd = fd;
    raw_termios = saved_termios;
    cfmakeraw(&raw_termios);
    raw_termios.c_cc[VMIN] = 1;
    raw_termios.c_cc[VTIME] = 0;
    // The suspend key (Ctrl+Z) still stops the job, as the shell's user
    // expects; Ctrl+C and Ctrl+\ come as keys, as on the PC.
    raw_termios.c_lflag |= ISIG;
    raw_termios.c_cc[VINTR] = _POSIX_VDISABLE;
    raw_termios.c_cc[VQUIT] = _POSIX_VDISABLE;
    // TCSANOW, not TCSAFLUSH: a key typed while the program starts (an
    // Esc among them) waits for the first key test, as in a keyboard
    // buffer.
    tcsetattr(fd, TCSANOW, &raw_termios);
}

int terminal_fd()
{
    return term_fd;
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

void suspend_terminal()
{
    if (suspended)
        return;
    suspended = true;
    // TCSADRAIN: keys typed before the stop are the shell's to read.
    if (term_fd >= 0)
        tcsetattr(term_fd, TCSADRAIN, &saved_termios);
    pop_title();
}

void resume_terminal()
{
    if (!suspended)
        return;
    suspended = false;
    if (term_fd >= 0)
        tcsetattr(term_fd, TCSANOW, &raw_termios);
    if (title_fd >= 0)
        show_title();
}

void restore_terminal()
{
    if (term_fd >= 0)
        tcsetattr(term_fd, TCSAFLUSH, &saved_termios);
    pop_title();
    if (title_fd >= 0) {
        close(title_fd);
        title_fd = -1;
    }
}

}  // namespace sim
