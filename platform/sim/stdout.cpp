// Standard output of the simulated PC: the text stream of
// platform/textstream.h over the machine's DOS write, which costs machine
// time and hands the bytes to the console end (by default the process's
// descriptor 1). glibc's FILE is only the way in (unbuffered): the
// stream's block is the buffer, as on DOS.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "platform/ending.h"
#include "platform/sim/fdwrite.h"
#include "platform/sim/machine.h"
#include "platform/sim/simconsole.h"
#include "platform/textstream.h"

namespace sim {

namespace {

uint64_t output_call_ns = DOS_CALL_NS;
uint64_t commit_ns = DOS_CALL_NS;
bool commits_fail = false;
bool commit_failed = false;  // a commit failed, which a disk taken out does
uint64_t file_bytes = 0;  // what the file took
TextStream out;
FILE *machine_stdout;  // the stream install_stdout made

// Without a console end, standard output is the process's descriptor 1
// and standard error its descriptor 2.
uint16_t fd1_write(const char *data, uint16_t n)
{
    return (uint16_t)fd_write_all(1, data, n).went;
}

void fd2_write(const char *data, uint16_t n)
{
    fd_write_all(2, data, n);
}

// Once a file takes no more, nothing more is handed to it. A console that
// took less than it was given (a terminal that refused a background job's
// write, or that nobody read at the end of the run) is handed the next
// block all the same; what it did not take is counted here, as the text
// stream counts what a file did not take.
bool host_ended = false;
uint32_t console_not_shown = 0;

// The bytes handed to the host that it took: all of them; those it took
// before it took no more; 0 from then on.
uint16_t host_take(const char *data, uint16_t n)
{
    if (host_ended)
        return 0;
    uint16_t taken = (console_end.write_out ? console_end.write_out : fd1_write)(data, n);
    if (out.console)
        console_not_shown += n - taken;
    else
        host_ended = taken != n;
    return taken;
}

// One DOS write; interrupts are taken while it runs.
uint16_t dos_write(const char *data, uint16_t n)
{
    spend(output_call_ns + n * OUTPUT_BYTE_NS);
    screen_log().count_write(n);
    uint16_t taken = host_take(data, n);
    if (!out.device)
        file_bytes += taken;
    return taken;
}

// DOS's commit of the file: the time its disk writes take, interrupts
// taken meanwhile. The host's file needs nothing: what a process wrote
// outlives it.
TextCommitResult dos_commit()
{
    ScreenLog &log = screen_log();
    log.commits++;
    log.last_commit_ns = machine().now_ns;
    spend(commit_ns);
    if (commits_fail) {
        commit_failed = true;
        return TEXT_COMMIT_FAILED;
    }
    log.committed_bytes = file_bytes;
    return TEXT_COMMITTED;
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
    bool is_console = console_end.write_out ? console_end.out_is_console : isatty(1);
    host_ended = false;
    console_not_shown = 0;
    out = TextStream();
    out.console = kind == StdoutKind::Console || (kind == StdoutKind::Detect && is_console);
    out.device = out.console;  // the host's other devices are written as its files are
    file_bytes = 0;
    commit_failed = false;
    setvbuf(f, nullptr, _IONBF, 0);
    stdout = f;
    machine_stdout = f;
    static bool flushed_at_exit = false;
    if (!flushed_at_exit) {
        flushed_at_exit = true;
        atexit(stdout_flush);
    }
}

// The program's flush; a file is committed when that is due, by the BIOS
// clock as the DOS build reads it.
void stdout_show()
{
    text_show<dos_write>(out);
    if (out.uncommitted)
        text_keep_at<dos_commit>(out, (uint16_t)bios_ticks());
}

void stdout_flush()
{
    text_flush<dos_write>(out);
}

void set_output_call_cost(uint64_t ns)
{
    output_call_ns = ns;
}

void set_commit(uint64_t ns, bool fails)
{
    commit_ns = ns;
    commits_fail = fails;
}

}  // namespace sim

extern "C" void error_write(const char *data, uint16_t n)
{
    (sim::console_end.write_err ? sim::console_end.write_err : sim::fd2_write)(data, n);
}

extern "C" uint32_t stdout_not_written(void)
{
    sim::stdout_flush();
    return sim::out.not_written + sim::console_not_shown;
}

extern "C" const char *stdout_loss_cause(void)
{
    if (sim::commit_failed)
        return "a write to the disk failed";
    return sim::console_end.out_loss_cause ? sim::console_end.out_loss_cause() : "the disk is full";
}

// The receive path, as the DOS runtime has it: printf("%c", c), which the
// compiler makes putchar(c), puts the byte into the stream, here without
// glibc's FILE on the way (whose unbuffered putchar costs ten times what
// the simulated PC spends on the byte's stream). A stream other than the
// machine's gets glibc's fputc.
extern "C" int putchar(int c)
{
    if (stdout != sim::machine_stdout)
        return fputc(c, stdout);
    char byte = (char)c;
    sim::stdout_cookie_write(nullptr, &byte, 1);
    return (unsigned char)c;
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
