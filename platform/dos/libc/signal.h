#ifndef DOS_SIGNAL_H
#define DOS_SIGNAL_H

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*sighandler_t)(int);

#define SIG_DFL ((sighandler_t)0)
#define SIG_IGN ((sighandler_t)1)
#define SIG_ERR ((sighandler_t)-1)
#define SIGINT 2

/* SIGINT is DOS's Ctrl-C / Ctrl-Break (int 23h). SIG_IGN lets the program
   go on, and leaves DOS no break to act on later: the BIOS's Ctrl+Break
   (int 1Bh) only clears its flag, and BREAK is off. SIG_DFL, and exit,
   give DOS's handler, int 1Bh and BREAK back. No other signal or handler. */
sighandler_t signal(int sig, sighandler_t handler);

#ifdef __cplusplus
}
#endif

#endif
