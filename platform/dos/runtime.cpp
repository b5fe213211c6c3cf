// The small C runtime of the DOS build: standard output as a text stream,
// exit and atexit, signal for Ctrl-C, the console services, and the memory
// functions the compiler may call.
//
// Standard output: each LF goes out as CR LF. On a character device (the
// console) the stream is unbuffered and put in raw mode, so that DOS hands
// every byte to the console driver as it is (in cooked mode a write stops
// at Ctrl-Z) and does not look for Ctrl-C on each write; the device's mode
// is put back at exit. Redirected to a file, it is buffered in blocks of
// 512 bytes. A failed write is dropped: output errors change nothing.
#include <signal.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "platform/console.h"
#include "platform/hw.h"

extern "C" {
void __dos_init(void);
void __break_ignore(void);
void __critical_fail(void);
}

namespace {

constexpr uint16_t STDOUT_HANDLE = 1;
constexpr uint16_t DEVICE_IS_CHAR = 0x0080;  // IOCTL device information bits
constexpr uint16_t DEVICE_RAW = 0x0020;
constexpr uint16_t BLOCK_SIZE = 512;
constexpr int MAX_ATEXIT = 8;
constexpr uint8_t BREAK_VECTOR = 0x23;
constexpr uint8_t CRITICAL_ERROR_VECTOR = 0x24;
constexpr uint16_t BDA_COLUMNS = 0x4A;
constexpr uint16_t BDA_ROWS_MINUS_1 = 0x84;
constexpr uint16_t BDA_ACTIVE_PAGE = 0x62;
constexpr uint8_t NORMAL_ATTRIBUTE = 0x07;

struct Output {
    bool console;
    bool restore_info;
    uint16_t saved_info;
    uint16_t used;
    char block[BLOCK_SIZE];
};

Output out;
void (*exit_handlers[MAX_ATEXIT])(void);
int exit_handler_count;
uint32_t dos_break_handler;
int16_t pending_key = -1;

void dos_write(const char *data, uint16_t n)
{
    uint16_t ax = 0x4000;
    __asm__ volatile("int $0x21" : "+a"(ax) : "b"(STDOUT_HANDLE), "c"(n), "d"(data) : "cc", "memory");
}

// IOCTL get (AL=0) or set (AL=1) device information of standard output.
uint16_t device_info(uint8_t function, uint16_t info)
{
    uint16_t ax = (uint16_t)(0x4400 | function);
    uint16_t dx = info;
    bool failed;
    __asm__ volatile("int $0x21\n\tsetc %1" : "+a"(ax), "=qm"(failed), "+d"(dx) : "b"(STDOUT_HANDLE) : "cc");
    return failed ? 0 : dx;
}

void flush_block(void)
{
    if (out.used)
        dos_write(out.block, out.used);
    out.used = 0;
}

// One byte into the stream; on the console the caller hands it to DOS.
inline void put_file(char c)
{
    if (c == '\n') {
        out.block[out.used++] = '\r';
        if (out.used == BLOCK_SIZE)
            flush_block();
    }
    out.block[out.used++] = c;
    if (out.used == BLOCK_SIZE)
        flush_block();
}

uint8_t bios_byte(uint16_t offset)
{
    return (uint8_t)hw_bios_word(offset);
}

}  // namespace

void __dos_init(void)
{
    // A full disk or a failing write while the UART's vector leads into
    // this program must not abort it: critical errors answer Fail.
    hw_setvect(CRITICAL_ERROR_VECTOR, hw_isr_address(__critical_fail));
    uint16_t info = device_info(0, 0);
    out.console = info & DEVICE_IS_CHAR;
    if (out.console && !(info & DEVICE_RAW)) {
        out.saved_info = info;
        out.restore_info = true;
        device_info(1, (uint16_t)((info & 0xFF) | DEVICE_RAW));
    }
}

// Everything but a lone %c: the messages.
static __attribute__((noinline)) int print_format(const char *format, va_list args)
{
    int written = 0;
    for (const char *p = format; *p; p++) {
        char c = *p;
        if (c == '%' && p[1] == 'c') {
            c = (char)va_arg(args, int);
            p++;
        } else if (c == '%' && p[1] == '%') {
            p++;
        }
        // Any other % sequence is written as it stands.
        put_file(c);
        written++;
    }
    if (out.console)
        flush_block();
    return written;
}

extern "C" int printf(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int written = 1;
    // The monitor's receive loop: one byte per call, the hot path.
    if (format[0] == '%' && format[1] == 'c' && format[2] == 0) {
        char c = (char)va_arg(args, int);
        if (!out.console)
            put_file(c);
        else if (c != '\n')
            dos_write(&c, 1);
        else
            dos_write("\r\n", 2);
    } else {
        written = print_format(format, args);
    }
    va_end(args);
    return written;
}

extern "C" int atexit(void (*handler)(void))
{
    if (exit_handler_count == MAX_ATEXIT)
        return -1;
    exit_handlers[exit_handler_count++] = handler;
    return 0;
}

extern "C" void exit(int status)
{
    while (exit_handler_count > 0)
        exit_handlers[--exit_handler_count]();
    if (!out.console)
        flush_block();
    if (out.restore_info)
        device_info(1, (uint16_t)(out.saved_info & 0xFF));
    __asm__ volatile("int $0x21" : : "a"((uint16_t)(0x4C00 | (uint8_t)status)));
    __builtin_unreachable();
}

extern "C" sighandler_t signal(int sig, sighandler_t handler)
{
    if (sig != SIGINT || (handler != SIG_IGN && handler != SIG_DFL))
        return SIG_ERR;
    uint32_t current = hw_getvect(BREAK_VECTOR);
    uint32_t ignore = hw_isr_address(__break_ignore);
    sighandler_t previous = current == ignore ? SIG_IGN : SIG_DFL;
    if (handler == SIG_IGN) {
        if (current != ignore) {
            dos_break_handler = current;
            hw_setvect(BREAK_VECTOR, ignore);
        }
    } else if (current == ignore) {
        hw_setvect(BREAK_VECTOR, dos_break_handler);
    }
    // DOS puts its own int 23h back from the PSP when the program ends.
    return previous;
}

extern "C" void clrscr(void)
{
    uint8_t columns = bios_byte(BDA_COLUMNS);
    uint8_t last_row = bios_byte(BDA_ROWS_MINUS_1);
    if (columns == 0)
        columns = 80;
    if (last_row == 0)
        last_row = 24;  // the BIOS of a CGA or MDA does not keep this byte
    // int 10h AH=06h, AL=0: blank the window CH,CL - DH,DL with attribute BH.
    __asm__ volatile("int $0x10"
                     :
                     : "a"((uint16_t)0x0600), "b"((uint16_t)(NORMAL_ATTRIBUTE << 8)), "c"((uint16_t)0),
                       "d"((uint16_t)(last_row << 8 | (uint8_t)(columns - 1)))
                     : "cc", "memory");
    // int 10h AH=02h: cursor of page BH to row DH, column DL.
    __asm__ volatile("int $0x10"
                     :
                     : "a"((uint16_t)0x0200), "b"((uint16_t)(bios_byte(BDA_ACTIVE_PAGE) << 8)), "d"((uint16_t)0)
                     : "cc", "memory");
}

extern "C" int kbhit(void)
{
    if (pending_key >= 0)
        return 1;
    // int 21h AH=06h, DL=FFh: a waiting character in AL, or ZF set. It never
    // waits and never looks for Ctrl-C.
    uint16_t ax = 0x0600;
    bool none;
    __asm__ volatile("int $0x21\n\tsetz %1" : "+a"(ax), "=qm"(none) : "d"((uint16_t)0x00FF) : "cc");
    if (none)
        return 0;
    pending_key = (uint8_t)ax;
    return 1;
}

extern "C" int getch(void)
{
    if (pending_key >= 0) {
        int key = pending_key;
        pending_key = -1;
        return key;
    }
    // int 21h AH=07h: wait for a character, no echo, no Ctrl-C check.
    uint16_t ax = 0x0700;
    __asm__ volatile("int $0x21" : "+a"(ax) : : "cc");
    return (uint8_t)ax;
}

extern "C" void *memset(void *dst, int value, size_t n)
{
    uint8_t *d = (uint8_t *)dst;
    while (n--)
        *d++ = (uint8_t)value;
    return dst;
}

extern "C" void *memcpy(void *dst, const void *src, size_t n)
{
    uint8_t *d = (uint8_t *)dst;
    const uint8_t *s = (const uint8_t *)src;
    while (n--)
        *d++ = *s++;
    return dst;
}

extern "C" void *memmove(void *dst, const void *src, size_t n)
{
    uint8_t *d = (uint8_t *)dst;
    const uint8_t *s = (const uint8_t *)src;
    if (d < s) {
        while (n--)
            *d++ = *s++;
    } else {
        while (n--)
            d[n] = s[n];
    }
    return dst;
}

extern "C" int memcmp(const void *a, const void *b, size_t n)
{
    const uint8_t *x = (const uint8_t *)a, *y = (const uint8_t *)b;
    for (; n; n--, x++, y++)
        if (*x != *y)
            return *x - *y;
    return 0;
}

extern "C" size_t strlen(const char *s)
{
    size_t n = 0;
    while (s[n])
        n++;
    return n;
}
