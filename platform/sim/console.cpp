// Console services of the simulated PC.
#include "platform/console.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <deque>
#include <string>

#include "platform/sim/machine.h"
#include "platform/sim/simconsole.h"

namespace sim {

namespace {

constexpr int IDLE_WAIT_MS = 10;        // longest wait in a key test while nothing happens
constexpr int ESCAPE_FOLLOW_MS = 30;    // bytes of one key's escape sequence come closer than this
constexpr uint8_t ESC = 0x1B;

bool scripted = true;
std::deque<Key> script;                 // scripted keys, by time
int key_fd = -1;
std::deque<uint8_t> raw_keys;           // bytes from the host keyboard, not yet keys
std::deque<uint8_t> keys;               // keys ready for getch
int terminal_fd = -1;                   // the keyboard's terminal, whose mode is saved
struct termios saved_termios;
int title_fd = -1;                      // the terminal whose title was set
// Never destroyed: the last block of standard output is written at exit.
ScreenLog &log = *new ScreenLog;

char out_buffer[512];
uint64_t output_call_ns = DOS_CALL_NS;

// Standard output is a DOS file or device. On a file, a write that comes
// back short means the disk is full: every later write would fail the same
// way, so output ends there and nothing more is written, while the monitor
// goes on receiving. On a terminal or a pipe a partial write is only a
// pause and the rest follows. Any failure ends output as well, as nothing
// in the monitor's course depends on it.
bool stdout_is_file = false;
bool output_ended = false;

// Writes all of `p`; false when the file takes no more: after a failure or,
// with `short_is_full`, after a write that came back short.
bool write_all(int fd, const char *p, size_t n, bool short_is_full)
{
    size_t done = 0;
    while (done < n) {
        ssize_t w = write(fd, p + done, n - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0 && errno == EAGAIN) {
            struct pollfd pf = {fd, POLLOUT, 0};
            poll(&pf, 1, 100);
            continue;
        }
        if (w <= 0 || (short_is_full && (size_t)w < n - done))
            return false;
        done += (size_t)w;
    }
    return true;
}

// The write side of the PC's standard output. A call is one DOS write;
// interrupts are taken while it runs. Once output has ended the call is
// dropped before it reaches DOS.
ssize_t stdout_write(void *, const char *buf, size_t n)
{
    log.output_bytes += n;
    if (output_ended)
        return (ssize_t)n;
    spend(output_call_ns + n * OUTPUT_BYTE_NS);
    log.write_sizes.push_back(n);
    char text[2 * sizeof out_buffer];
    size_t done = 0;
    while (done < n && !output_ended) {
        size_t t = 0;
        for (; done < n && t + 2 <= sizeof text; done++) {
            if (buf[done] == '\n')
                text[t++] = '\r';
            text[t++] = buf[done];
        }
        output_ended = !write_all(1, text, t, stdout_is_file);
    }
    return (ssize_t)n;
}

void read_host_keys(int wait_ms)
{
    if (key_fd < 0)
        return;
    struct pollfd pf = {key_fd, POLLIN, 0};
    if (poll(&pf, 1, wait_ms) <= 0)
        return;
    uint8_t buf[64];
    ssize_t n = read(key_fd, buf, sizeof buf);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        key_fd = -1;  // end of input: no more keys
        return;
    }
    for (ssize_t i = 0; i < n; i++)
        raw_keys.push_back(buf[i]);
}

// Turns raw bytes into keys. An escape sequence (ESC [ ... final or ESC O x)
// or ESC with another byte (Alt) becomes 0 and its last byte; ESC alone is Esc.
void parse_host_keys()
{
    while (!raw_keys.empty()) {
        if (raw_keys.front() != ESC) {
            keys.push_back(raw_keys.front());
            raw_keys.pop_front();
            continue;
        }
        if (raw_keys.size() == 1)
            read_host_keys(ESCAPE_FOLLOW_MS);
        if (raw_keys.size() == 1 || raw_keys[1] == ESC) {
            keys.push_back(ESC);
            raw_keys.pop_front();
            continue;
        }
        size_t end = 1;  // index of the sequence's last byte
        if (raw_keys[1] == '[' || raw_keys[1] == 'O') {
            for (;;) {
                size_t i = 2;
                if (raw_keys[1] == '[')
                    while (i < raw_keys.size() && !(raw_keys[i] >= 0x40 && raw_keys[i] <= 0x7E))
                        i++;
                if (i < raw_keys.size()) {
                    end = i;
                    break;
                }
                size_t before = raw_keys.size();
                read_host_keys(ESCAPE_FOLLOW_MS);
                if (raw_keys.size() == before) {
                    end = raw_keys.size() - 1;  // cut short: take what came
                    break;
                }
            }
        }
        keys.push_back(0);
        keys.push_back(raw_keys[end]);
        raw_keys.erase(raw_keys.begin(), raw_keys.begin() + (long)end + 1);
    }
}

}  // namespace

void console_scripted(const std::vector<Key> &k)
{
    scripted = true;
    script.assign(k.begin(), k.end());
    keys.clear();
    log = ScreenLog();
}

void console_host(int fd)
{
    scripted = false;
    key_fd = fd;
    // An output error changes nothing in the monitor's course, as on DOS:
    // a closed pipe or a file over the size limit must not end the process
    // with the terminal left raw (the write fails or comes back short).
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
    if (isatty(fd) && tcgetattr(fd, &saved_termios) == 0) {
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
    write_all(tty, set.data(), set.size(), false);
    title_fd = tty;
}

void restore_terminal()
{
    if (terminal_fd >= 0)
        tcsetattr(terminal_fd, TCSAFLUSH, &saved_termios);
    if (title_fd >= 0) {
        static const char pop[] = "\033[23;0t";
        write_all(title_fd, pop, sizeof pop - 1, false);
        close(title_fd);
        title_fd = -1;
    }
}

void install_stdout(StdoutKind kind)
{
    cookie_io_functions_t io = {nullptr, stdout_write, nullptr, nullptr};
    FILE *f = fopencookie(nullptr, "w", io);
    if (!f)
        return;
    struct stat st;
    stdout_is_file = fstat(1, &st) == 0 && S_ISREG(st.st_mode);
    output_ended = false;
    if (kind == StdoutKind::Console || (kind == StdoutKind::Detect && isatty(1)))
        setvbuf(f, nullptr, _IONBF, 0);
    else
        setvbuf(f, out_buffer, _IOFBF, sizeof out_buffer);
    stdout = f;
}

void set_output_call_cost(uint64_t ns)
{
    output_call_ns = ns;
}

ScreenLog &screen_log()
{
    return log;
}

}  // namespace sim

using namespace sim;

void clrscr(void)
{
    spend(DOS_CALL_NS);
    if (log.clears++ == 0) {
        log.output_before_first_clear = log.output_bytes;
        struct sigaction sa;
        log.sigint_ignored_at_first_clear = sigaction(SIGINT, nullptr, &sa) == 0 && sa.sa_handler == SIG_IGN;
    }
    if (scripted)
        return;
    int tty = open("/dev/tty", O_WRONLY | O_NOCTTY);
    if (tty < 0)
        return;  // no terminal to clear
    static const char clear[] = "\033[0m\033[H\033[2J";
    write_all(tty, clear, sizeof clear - 1, false);
    close(tty);
}

int kbhit(void)
{
    spend(KEY_TEST_NS);
    if (scripted) {
        Machine &m = machine();
        while (!script.empty() && script.front().at_ns <= m.now_ns) {
            keys.push_back(script.front().code);
            script.pop_front();
        }
        return !keys.empty();
    }
    // With no key waiting, the machine may wait for the host to bring a key
    // or a byte.
    host_poll(keys.empty() ? IDLE_WAIT_MS : 0, key_fd);
    if (keys.empty()) {
        read_host_keys(0);
        parse_host_keys();
    }
    return !keys.empty();
}

int getch(void)
{
    spend(DOS_CALL_NS);
    if (keys.empty())
        kbhit();
    if (keys.empty())
        return 0;
    uint8_t k = keys.front();
    keys.pop_front();
    return k;
}
