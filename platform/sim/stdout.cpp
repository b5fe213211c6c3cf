// Standard output of the simulated PC, as the monitor's platform defines
// it: a text stream (LF goes out as CR LF), unbuffered on the console, in
// blocks of 512 bytes to a file, each block one DOS write that costs
// machine time.
#include <errno.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/sim/hostio.h"
#include "platform/sim/machine.h"
#include "platform/sim/simconsole.h"

namespace sim {

namespace {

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

// The write side of the PC's standard output. A call is one DOS write;
// interrupts are taken while it runs. Once output has ended the call is
// dropped before it reaches DOS.
ssize_t stdout_write(void *, const char *buf, size_t n)
{
    ScreenLog &log = screen_log();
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
        output_ended = !host_write_all(1, text, t, stdout_is_file);
    }
    return (ssize_t)n;
}

}  // namespace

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

}  // namespace sim
