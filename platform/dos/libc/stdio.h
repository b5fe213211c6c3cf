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

/* Whether `format` is "%c" and nothing else. */
constexpr bool dos_printf_is_char(const char *format)
{
    return format[0] == '%' && format[1] == 'c' && format[2] == 0;
}

/* The argument lists a printf call can have, as putchar sees them: only a
   single one is ever called (a format of "%c" takes one argument); the
   others are there so that every call compiles. */
template <typename C>
inline int dos_printf_char(C c)
{
    return putchar(c);
}
inline int dos_printf_char(void)
{
    return 0;
}
template <typename A, typename B, typename... Rest>
inline int dos_printf_char(A, B, Rest...)
{
    return 0;
}

template <bool value>
struct dos_printf_constant {
    static constexpr bool is = value;
};

/* The check is a type, so it costs no code. printf("%c", c) is
   putchar(c) here, not by the grace of the compiler: with -fno-builtin
   GCC leaves a printf a printf, and each byte of the receive path would
   be a DOS write of its own. As in a hosted build, the compiler may turn
   printf("text\n") into puts("text"). */
#define printf(format, ...)                                                 \
    ((void)dos_printf_format<dos_printf_knows(format)>(),                   \
     dos_printf_constant<dos_printf_is_char(format)>::is ? dos_printf_char(__VA_ARGS__) \
                                                          : __builtin_printf(format, ##__VA_ARGS__))
#else
#define printf __builtin_printf
#endif

#endif
