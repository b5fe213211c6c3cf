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
