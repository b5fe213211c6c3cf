/* The part of <stdio.h> that this system's programs use. */
#ifndef DOS_STDIO_H
#define DOS_STDIO_H

#ifdef __cplusplus
extern "C" {
#endif

/* Writes to standard output. Knows the conversions %c and %%; any other
   % sequence is written as it stands. */
int printf(const char *format, ...);
int putchar(int c);
int puts(const char *s);

#ifdef __cplusplus
}
#endif

/* As in a hosted build, the compiler may turn printf("%c", c) into
   putchar(c) and printf("text\n") into puts("text"). */
#define printf __builtin_printf

#endif
