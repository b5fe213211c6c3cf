/* The part of <stdio.h> that this system's programs use. */
#ifndef DOS_STDIO_H
#define DOS_STDIO_H

#ifdef __cplusplus
extern "C" {
#endif

/* Writes to standard output. Knows the conversions %c and %%; any other
   % sequence is written as it stands. */
int printf(const char *format, ...);

#ifdef __cplusplus
}
#endif

#endif
