// Standard output of the simulated PC: the text stream of
// platform/textstream.h over the machine's DOS write, which costs machine
// time and hands the bytes to the host's descriptor 1. glibc's FILE is only
// the way in (unbuffered): the stream's block is the buffer, as on DOS.
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/console.h"
#include "platform/sim/hostio.h"
#include "platform/sim/machine.h"
#include "platform/sim/simconsole.h"
#include "platform/textstream.h"

namespace sim {

namespace {

uint64_t output_call_ns = DOS_CALL_NS;
TextStream out;

// On a regular file a host write that comes back short means the disk is
// full; on a terminal or a pipe a partial write is only a pause and the
// rest follows. Once the host takes no more, nothing more is handed to it.
bool stdout_is_file = false;
bool host_ended = false;

// The bytes handed to the host that it took: all of them; those it took
// before it took no more; 0 from then on. Safe in a signal handler.
uint16_t host_take(const char *data, uint16_t n)
{
    if (host_ended)
        return 0;
    size_t taken = 0;
    host_ended = !host_write_all(1, data, n, stdout_is_file, &taken);
    return (uint16_t)taken;
}

// One DOS write; interrupts are taken while it runs.
uint16_t dos_write(const char *data, uint16_t n)
{
    spend(output_call_ns + n * OUTPUT_BYTE_NS);
    screen_log().write_sizes.push_back(n);
    return host_take(data, n);
}

// The same at a signal's end, where the process must end as it was asked
// to: standard output that would keep it waiting (a pipe nobody reads,
// full) is given nothing more, and the block counts as not written.
uint16_t host_take_at_signal(const char *data, uint16_t n)
{
    struct pollfd writable = {1, POLLOUT, 0};
    if (poll(&writable, 1, 0) != 1 || !(writable.revents & POLLOUT))
        host_ended = true;
    return host_take(data, n);
}

// What the program hands to stdout, byte by byte into the text stream.
ssize_t stdout_cookie_write(void *, const char *buf, size_t n)
{
    screen_log().output_bytes += n;
    for (size_t i = 0; i < n; i++)
        text_put<dos_write>(out, buf[i]);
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
    stdout_is_file = fstat(1, &st) == 0 && S_ISREG(st.st_mode);
    host_ended = false;
    out = TextStream();
    out.console = kind == StdoutKind::Console || (kind == StdoutKind::Detect && isatty(1));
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
}

void stdout_flush()
{
    text_flush<dos_write>(out);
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
    sim::host_write_all(2, data, n, false);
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
