/* The part of <stdio.h> that this system's programs use. */
#ifndef DOS_STDIO_H
#define DOS_STDIO_H

#ifdef __cplusplus
extern "C" {
#endif

/* Standard output is the only stream. */
typedef struct dos_file FILE;
extern FILE dos_stdout_file;
#define stdout (&dos_stdout_file)

/* Writes out what standard output holds for the console; on a file it
   writes nothing: a file gets whole blocks of 512 bytes as they fill, and
   the rest only at exit (a program ends through exit or the return from
   main, and only that flush writes a partial block). Returns 0. */
int fflush(FILE *stream);

/* Writes to standard output. Knows the conversions %c and %% only: any
   other % sequence is written as it stands, never converted. In C++ a call
   whose format has another one, or whose format is not a literal, does not
   compile (the printf macro below); (printf)(...) reaches the function
   itself, unchecked. */
int printf(const char *format, ...);
int putchar(int c);
int puts(const char *s);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
/* Whether printf knows every conversion in `format`. */
constexpr bool dos_printf_knows(const char *format)
{
    for (; *format; format++) {
        if (*format == '%') {
            format++;
            if (*format != 'c' && *format != '%')
                return false;
        }
    }
    return true;
}

template <bool known>
struct dos_printf_format {
    static_assert(known, "the DOS runtime's printf knows %c and %% only");
};

/* The check is a type, so it costs no code. As in a hosted build, the
   compiler may turn printf("%c", c) into putchar(c) and printf("text\n")
   into puts("text"). */
#define printf(format, ...) \
    ((void)dos_printf_format<dos_printf_knows(format)>(), __builtin_printf(format, ##__VA_ARGS__))
#else
#define printf __builtin_printf
#endif

#endif
