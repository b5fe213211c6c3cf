#ifndef DOS_STDLIB_H
#define DOS_STDLIB_H

#ifdef __cplusplus
extern "C" {
#endif

/* Runs the atexit handlers, writes out standard output, ends the process. */
__attribute__((noreturn)) void exit(int status);
int atexit(void (*handler)(void));

#ifdef __cplusplus
}
#endif

#endif
