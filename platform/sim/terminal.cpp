// The host terminal behind the simulated PC's console: raw mode while the
// program runs, the window's title, and both put back on every way out.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "platform/sim/hostio.h"
#include "platform/sim/simconsole.h"

namespace sim {

namespace {

int terminal_fd = -1;  // the keyboard's terminal, whose mode is saved
struct termios saved_termios;
int title_fd = -1;     // the terminal whose title was set

}  // namespace

void terminal_raw(int fd)
{
    if (!isatty(fd) || tcgetattr(fd, &saved_termios) != 0)
        return;
    terminal_fd = fd;
    struct termios raw = saved_termios;
    cfmakeraw(&raw);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    // TCSANOW, not TCSAFLUSH: a key typed while the program starts (an
    // Esc among them) waits for the first key test, as in a keyboard
    // buffer.
    tcsetattr(fd, TCSANOW, &raw);
}

void console_title(const char *text)
{
    int tty = open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (tty < 0)
        return;  // no terminal to name
    // CSI 22;0 t pushes the terminal's title, so that restore_terminal can
    // pop it with CSI 23;0 t; OSC 0 sets the icon name and window title.
    // Terminals that know neither ignore them.
    std::string set = std::string("\033[22;0t\033]0;") + text + "\a";
    host_write_all(tty, set.data(), set.size(), false);
    title_fd = tty;
}

void restore_terminal()
{
    if (terminal_fd >= 0)
        tcsetattr(terminal_fd, TCSAFLUSH, &saved_termios);
    if (title_fd >= 0) {
        static const char pop[] = "\033[23;0t";
        host_write_all(title_fd, pop, sizeof pop - 1, false);
        close(title_fd);
        title_fd = -1;
    }
}

}  // namespace sim
