// Standard output of the DOS build: the text stream of platform/textstream.h
// over DOS's write (int 21h AH=40h) on handle 1. On a character device (the
// console) the device is put in raw mode, so that DOS hands every byte to
// the console driver as it is (in cooked mode a write stops at Ctrl-Z) and
// does not look for Ctrl-C on each write. The console device is put in raw
// mode too when it is reached only through handle 0 or 2, as when standard
// output goes to a file: with BREAK=ON, DOS looks for a break at each of its
// calls by reading the console device, and a cooked one echoes ^C on the
// screen. Every mode changed is put back at exit.
//
// A file is committed as the stream's schedule says (text_keep), through
// int 21h AH=68h, or, on a DOS that refuses it (before 3.3), by closing a
// duplicate of handle 1 (AH=45h, AH=3Eh), which brings the file's entry
// up to date as a close does and leaves handle 1 open.
//
// <stdio.h>'s printf macro makes printf("%c", c) a putchar call, and the
// compiler hands printf("text\n") to puts, as a hosted compiler does: the
// receive path's printf is putchar.
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>

#include "platform/ending.h"
#include "platform/dos/dos.h"
#include "platform/hw.h"
#include "platform/pcregs.h"
#include "platform/textstream.h"

#undef printf

namespace {

TextStream out;

// Handles 0, 1 and 2: the ones a program starts with that may reach the
// console. When nothing is redirected they share one device, whose mode
// the first of them changes.
constexpr uint16_t STARTING_HANDLES = 3;
bool restore_info[STARTING_HANDLES];
uint16_t saved_info[STARTING_HANDLES];

// Writes `n` bytes to `handle`: the bytes DOS took; 0 on an error, which
// `failed` then says.
uint16_t dos_write_handle(uint16_t handle, const char *data, uint16_t n, bool &failed)
{
    uint16_t ax = DOS_WRITE << 8;
    __asm__ volatile("int $0x21"
                     : "+a"(ax), "=@ccc"(failed)
                     : "b"(handle), "c"(n), "d"(data)
                     : "cc", "memory");
    return failed ? 0 : ax;
}

// Whether a write to standard output, or a commit of it, came back with
// an error (the carry) rather than short: a disk that fails (taken out,
// write-protected, the critical-error handler's Fail) says so by the
// carry, a full one by taking fewer bytes; so does a device (a printer off
// line: the carry after the handler's Fail, short after its Ignore). The
// stream stops at the first of either, so this is its cause.
bool write_failed;

uint16_t dos_write(const char *data, uint16_t n)
{
    bool failed;
    uint16_t taken = dos_write_handle(STDOUT_HANDLE, data, n, failed);
    if (failed)
        write_failed = true;
    return taken;
}

// One int 21h call on `handle` with AH = `function`: AX as DOS left it;
// `failed` says whether it set the carry.
uint16_t dos_handle_call(uint8_t function, uint16_t handle, bool &failed)
{
    uint16_t ax = (uint16_t)(function << 8);
    __asm__ volatile("int $0x21" : "+a"(ax), "=@ccc"(failed) : "b"(handle) : "cc", "memory");
    return ax;
}

bool commit_refused;  // this DOS does not know AH=68h

TextCommitResult dos_commit(void)
{
    bool failed;
    if (!commit_refused) {
        uint16_t error = dos_handle_call(DOS_COMMIT, STDOUT_HANDLE, failed);
        if (!failed)
            return TEXT_COMMITTED;
        if (error != DOS_ERROR_INVALID_FUNCTION) {
            write_failed = true;
            return TEXT_COMMIT_FAILED;
        }
        commit_refused = true;
    }
    uint16_t duplicate = dos_handle_call(DOS_DUPLICATE, STDOUT_HANDLE, failed);
    if (failed)
        return TEXT_NOT_NOW;  // no handle free
    dos_handle_call(DOS_CLOSE, duplicate, failed);
    if (failed) {
        write_failed = true;
        return TEXT_COMMIT_FAILED;
    }
    return TEXT_COMMITTED;
}

// IOCTL get or set device information of `handle`; 0 on an error (a
// handle that is not open).
uint16_t dos_device_info(uint16_t handle, uint8_t subfunction, uint16_t info)
{
    uint16_t ax = (uint16_t)(DOS_IOCTL << 8 | subfunction);
    uint16_t dx = info;
    bool failed;
    __asm__ volatile("int $0x21" : "+a"(ax), "=@ccc"(failed), "+d"(dx) : "b"(handle));
    return failed ? 0 : dx;
}

// The messages' way in.
void put_text_char(char c)
{
    text_put_rare<dos_write>(out, c);
}

}  // namespace

// Standard output in raw mode when it is a character device; handles 0
// and 2 when they are the console.
void dos_stdout_init(void)
{
    for (uint16_t handle = 0; handle < STARTING_HANDLES; handle++) {
        uint16_t info = dos_device_info(handle, IOCTL_GET_DEVICE_INFO, 0);
        bool character = info & DEVICE_INFO_CHAR;
        bool console = character && (info & DEVICE_INFO_CONSOLE);
        if (handle == STDOUT_HANDLE) {
            out.device = character;
            out.console = console;
        } else if (!console) {
            continue;
        }
        if (character && !(info & DEVICE_INFO_RAW)) {
            saved_info[handle] = info;
            restore_info[handle] = true;
            dos_device_info(handle, IOCTL_SET_DEVICE_INFO,
                            (uint16_t)((info & DEVICE_INFO_SETTABLE) | DEVICE_INFO_RAW));
        }
    }
}

struct dos_file {};
FILE dos_stdout_file;

// Standard output is the only stream: whatever `stream` is, the console
// gets what waits, a file keeps its partial block for exit and is
// committed when that is due.
extern "C" int fflush(FILE *)
{
    text_show<dos_write>(out);
    if (out.uncommitted)
        text_keep_at<dos_commit>(out, hw_bios_word(BDA_TICK_COUNT));
    return 0;
}

void dos_stdout_exit(void)
{
    text_flush<dos_write>(out);
    // Last handle first: a device shared by several handles gets back the
    // mode that the first of them found.
    for (uint16_t handle = STARTING_HANDLES; handle-- > 0;) {
        if (restore_info[handle])
            dos_device_info(handle, IOCTL_SET_DEVICE_INFO, (uint16_t)(saved_info[handle] & DEVICE_INFO_SETTABLE));
    }
}

extern "C" void error_write(const char *data, uint16_t n)
{
    bool failed;
    dos_write_handle(STDERR_HANDLE, data, n, failed);
}

extern "C" uint32_t stdout_not_written(void)
{
    text_flush<dos_write>(out);
    return out.not_written;
}

// A short write to a DOS file says only that the disk is full, one to a
// device that it took no more; a write that failed says no more than that
// it failed.
extern "C" const char *stdout_loss_cause(void)
{
    if (out.device)
        return write_failed ? "a write to the device failed" : "the device took no more";
    return write_failed ? "a write to the disk failed" : "the disk is full";
}

// No signal ends a DOS program.
extern "C" void at_signal_end(void (*)(void)) {}

// The receive path: one byte into the block.
extern "C" int putchar(int c)
{
    text_put<dos_write>(out, (char)c);
    return (uint8_t)c;
}

extern "C" int puts(const char *s)
{
    while (*s)
        put_text_char(*s++);
    put_text_char('\n');
    fflush(stdout);  // a message is shown whole at once
    return 0;
}

// Knows %c and %%; any other % sequence is written as it stands (a call
// that would need one does not compile: <stdio.h>).
extern "C" int printf(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int written = 0;
    for (const char *p = format; *p; p++) {
        char c = *p;
        if (c == '%' && p[1] == 'c') {
            c = (char)va_arg(args, int);
            p++;
        } else if (c == '%' && p[1] == '%') {
            p++;
        }
        put_text_char(c);
        written++;
    }
    va_end(args);
    fflush(stdout);  // a message is shown whole at once
    return written;
}
