// Standard output of the simulated PC: the text stream of
// platform/textstream.h over the machine's DOS write, which costs machine
// time and hands the bytes to the console end (by default the process's
// descriptor 1). glibc's FILE is only the way in (unbuffered): the
// stream's block is the buffer, as on DOS.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/console.h"
#include "platform/sim/machine.h"
#include "platform/sim/simconsole.h"
#include "platform/textstream.h"

namespace sim {

namespace {

uint64_t output_call_ns = DOS_CALL_NS;
TextStream out;

// Without a console end, standard output is the process's descriptor 1
// and standard error its descriptor 2. On a regular file a write that
// comes back short means the disk is full; on a terminal or a pipe a
// partial write is only a pause and the rest follows.
bool fd1_is_file = false;

bool write_fd(int fd, const char *p, size_t n, bool short_is_full, size_t *went)
{
    *went = 0;
    while (*went < n) {
        ssize_t w = write(fd, p + *went, n - *went);
        if (w < 0 && errno == EINTR)
            continue;
        if (w > 0)
            *went += (size_t)w;
        if (w <= 0 || (short_is_full && *went < n))
            return false;
    }
    return true;
}

uint16_t fd1_write(const char *data, uint16_t n, size_t *went)
{
    write_fd(1, data, n, fd1_is_file, went);
    return (uint16_t)*went;
}

uint16_t fd1_write_at_signal(const char *data, uint16_t n)
{
    size_t went;
    return fd1_write(data, n, &went);
}

void fd2_write(const char *data, uint16_t n)
{
    size_t went;
    write_fd(2, data, n, false, &went);
}

// Once the host takes no more, nothing more is handed to it.
bool host_ended = false;

// The bytes handed to the host that it took: all of them; those it took
// before it took no more; 0 from then on. `went` follows the host's count
// write by write. Safe in a signal handler.
uint16_t host_take(const char *data, uint16_t n, size_t *went)
{
    *went = 0;
    if (host_ended)
        return 0;
    uint16_t taken = (console_end.write_out ? console_end.write_out : fd1_write)(data, n, went);
    host_ended = taken != n;
    return taken;
}

// The stream's block keeps its bytes until the machine's write returns
// (text_flush); a signal that ends the program in that write, or just
// after it, must put out only what the host has not taken yet. So the
// write records what it hands on: from the host write's start until the
// stream's call that made the write has returned (and let the block go),
// `handing_over` is set, and `handed_went` is how many of the `handed_n`
// bytes the host took, stored at once after each host write returns. What
// remains is the few instructions between the kernel's return from a write
// and that store: a signal there finds those bytes not yet counted as gone
// and puts them out a second time.
volatile sig_atomic_t handing_over;
uint16_t handed_n;
size_t handed_went;

// A fault the simulated PC can be told to make (SIMPC_SIGNAL_IN_WRITE,
// read at install_stdout): the signal `signal_in_write` is raised in the
// `signal_write_number`th DOS write of standard output, after the write's
// machine time and before the host has the bytes, or once the host has
// taken them, so that a test can end the program inside a write.
int signal_in_write;
unsigned signal_write_number;
bool signal_after_host;
unsigned dos_writes;

void signal_if_asked(bool after_host)
{
    if (signal_in_write && dos_writes == signal_write_number && after_host == signal_after_host)
        raise(signal_in_write);
}

// One DOS write; interrupts are taken while it runs.
uint16_t dos_write(const char *data, uint16_t n)
{
    spend(output_call_ns + n * OUTPUT_BYTE_NS);
    screen_log().count_write(n);
    dos_writes++;
    signal_if_asked(false);
    handed_n = n;
    handed_went = 0;
    __atomic_signal_fence(__ATOMIC_SEQ_CST);  // a handler that sees the flag sees these
    handing_over = 1;
    uint16_t taken = host_take(data, n, &handed_went);
    signal_if_asked(true);
    return taken;
}

// The stream's call has returned: the block the write was handed is the
// stream's no more, or holds new bytes.
void handed_over()
{
    __atomic_signal_fence(__ATOMIC_SEQ_CST);  // the stream's stores come first
    handing_over = 0;
}

// The same at a signal's end, where the process must end as it was asked
// to: standard output that would keep it waiting (a pipe nobody reads,
// full) is given nothing more, and the block counts as not written. Of a
// block that the program's own write was handing over, only what the host
// has not taken goes. Between the stream's release of that block and
// handed_over, at most one byte is put into the block anew (an LF after
// the CR that filled it), so a block of the write's size is that write's.
uint16_t host_take_at_signal(const char *data, uint16_t n)
{
    size_t gone = handing_over && n == handed_n ? handed_went : 0;
    if (host_ended)
        return (uint16_t)gone;
    auto write = console_end.write_out_at_signal ? console_end.write_out_at_signal : fd1_write_at_signal;
    uint16_t rest = (uint16_t)(n - gone);
    uint16_t taken = write(data + gone, rest);
    host_ended = taken != rest;
    return (uint16_t)(gone + taken);
}

// What the program hands to stdout, byte by byte into the text stream.
ssize_t stdout_cookie_write(void *, const char *buf, size_t n)
{
    screen_log().output_bytes += n;
    for (size_t i = 0; i < n; i++) {
        text_put<dos_write>(out, buf[i]);
        handed_over();
    }
    return (ssize_t)n;
}

}  // namespace

void install_stdout(StdoutKind kind)
{
    cookie_io_functions_t io = {nullptr, stdout_cookie_write, nullptr, nullptr};
    FILE *f = fopencookie(nullptr, "w", io);
    if (!f)
        return;
    struct stat st;
    fd1_is_file = fstat(1, &st) == 0 && S_ISREG(st.st_mode);
    bool is_console = console_end.write_out ? console_end.out_is_console : isatty(1);
    host_ended = false;
    handing_over = 0;
    dos_writes = 0;
    const char *fault = getenv("SIMPC_SIGNAL_IN_WRITE");
    char when[8] = "";
    if (!fault || sscanf(fault, "%d %u %7s", &signal_in_write, &signal_write_number, when) != 3)
        signal_in_write = 0;
    signal_after_host = strcmp(when, "after") == 0;
    out = TextStream();
    out.console = kind == StdoutKind::Console || (kind == StdoutKind::Detect && is_console);
    setvbuf(f, nullptr, _IONBF, 0);
    stdout = f;
    static bool flushed_at_exit = false;
    if (!flushed_at_exit) {
        flushed_at_exit = true;
        atexit(stdout_flush);
    }
}

void stdout_show()
{
    text_show<dos_write>(out);
    handed_over();
}

void stdout_flush()
{
    text_flush<dos_write>(out);
    handed_over();
}

void stdout_flush_at_signal()
{
    text_flush<host_take_at_signal>(out);
}

void set_output_call_cost(uint64_t ns)
{
    output_call_ns = ns;
}

}  // namespace sim

extern "C" void error_write(const char *data, uint16_t n)
{
    (sim::console_end.write_err ? sim::console_end.write_err : sim::fd2_write)(data, n);
}

// At a signal's end the block is empty already (stdout_flush_at_signal):
// the flush then returns before the machine's write, which is not safe in
// a signal handler.
extern "C" uint32_t stdout_not_written(void)
{
    sim::stdout_flush();
    return sim::out.not_written;
}

// The program's fflush(stdout) is the DOS runtime's: what waits for the
// console goes out, a file keeps its block (its rest goes out at exit, in
// stdout_flush). glibc's FILE is unbuffered here and its fflush has nothing
// to hand on, so whatever links the simulated PC takes its calls of fflush
// through this function (-Wl,--wrap=fflush, set on simpc in CMakeLists.txt).
extern "C" int __real_fflush(FILE *stream);
extern "C" int __wrap_fflush(FILE *stream)
{
    int result = __real_fflush(stream);
    if (stream == nullptr || stream == stdout)
        sim::stdout_show();
    return result;
}
