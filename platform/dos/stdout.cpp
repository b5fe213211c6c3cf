// Standard output as a text stream: each LF goes out as CR LF. On a
// character device (the console) the stream is unbuffered and put in raw
// mode, so that DOS hands every byte to the console driver as it is (in
// cooked mode a write stops at Ctrl-Z) and does not look for Ctrl-C on each
// write; the device's mode is put back at exit. Redirected to a file, it is
// buffered in blocks of 512 bytes. Output errors change nothing in the
// program's course; once a block comes back short, the disk is full and
// later output is dropped instead of written again, since every further
// write to a full disk fails too (and repeated ones can upset DOS).
//
// The compiler hands printf("%c", c) to putchar and printf("text\n") to
// puts, as a hosted compiler does: the receive path's printf is putchar.
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>

#include "platform/dos/dos.h"

#undef printf

namespace {

constexpr uint16_t BLOCK_SIZE = 512;

struct Output {
    bool console;
    bool full;  // a write to the file came back short: the disk is full
    bool restore_info;
    uint16_t saved_info;
    uint16_t used;
    char block[BLOCK_SIZE];
};

Output out;
char console_byte;

// Writes `n` bytes to standard output: the bytes DOS took, 0 on an error.
uint16_t dos_write(const char *data, uint16_t n)
{
    uint16_t ax = DOS_WRITE << 8;
    bool failed;
    __asm__ volatile("int $0x21\n\tsetc %1"
                     : "+a"(ax), "=qm"(failed)
                     : "b"(STDOUT_HANDLE), "c"(n), "d"(data)
                     : "cc", "memory");
    return failed ? 0 : ax;
}

// IOCTL get or set device information of standard output; 0 on an error.
uint16_t dos_device_info(uint8_t subfunction, uint16_t info)
{
    uint16_t ax = (uint16_t)(DOS_IOCTL << 8 | subfunction);
    uint16_t dx = info;
    bool failed;
    __asm__ volatile("int $0x21\n\tsetc %1" : "+a"(ax), "=qm"(failed), "+d"(dx) : "b"(STDOUT_HANDLE) : "cc");
    return failed ? 0 : dx;
}

void flush_block(void)
{
    if (out.used && !out.full && dos_write(out.block, out.used) != out.used && !out.console)
        out.full = true;
    out.used = 0;
}

// One byte into the block, and the block to DOS when it is full.
__attribute__((always_inline)) inline void put_byte(char c)
{
    uint16_t used = out.used;
    out.block[used++] = c;
    out.used = used;
    if (used == BLOCK_SIZE)
        flush_block();
}

// The text stream's one rule: LF goes out as CR LF.
__attribute__((always_inline)) inline void put_char(char c)
{
    if (c == '\n')
        put_byte('\r');
    put_byte(c);
}

// The same, out of line, for the messages.
__attribute__((noinline)) void put_text_char(char c)
{
    put_char(c);
}

// Hands bytes to DOS on the console, where a failed write changes nothing:
// unlike dos_write it tests no carry, which the receive path would pay.
void console_write(const char *data, uint16_t n)
{
    uint16_t ax = DOS_WRITE << 8;
    __asm__ volatile("int $0x21" : "+a"(ax) : "b"(STDOUT_HANDLE), "c"(n), "d"(data) : "cc", "memory");
}

}  // namespace

void dos_stdout_init(void)
{
    uint16_t info = dos_device_info(IOCTL_GET_DEVICE_INFO, 0);
    out.console = info & DEVICE_INFO_CHAR;
    if (out.console && !(info & DEVICE_INFO_RAW)) {
        out.saved_info = info;
        out.restore_info = true;
        dos_device_info(IOCTL_SET_DEVICE_INFO, (uint16_t)((info & DEVICE_INFO_SETTABLE) | DEVICE_INFO_RAW));
    }
}

void dos_stdout_exit(void)
{
    if (!out.console)
        flush_block();
    if (out.restore_info)
        dos_device_info(IOCTL_SET_DEVICE_INFO, (uint16_t)(out.saved_info & DEVICE_INFO_SETTABLE));
}

// The receive path: one call per byte shown.
extern "C" int putchar(int c)
{
    if (!out.console) {
        put_char((char)c);
    } else if (c != '\n') {
        console_byte = (char)c;
        console_write(&console_byte, 1);
    } else {
        console_write("\r\n", 2);
    }
    return (uint8_t)c;
}

extern "C" int puts(const char *s)
{
    while (*s)
        put_text_char(*s++);
    put_text_char('\n');
    if (out.console)
        flush_block();
    return 0;
}

// Knows %c and %%; any other % sequence is written as it stands.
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
    if (out.console)
        flush_block();
    return written;
}
