// Console services of the platform, with the names a DOS C programmer
// expects. Output goes through printf on standard output; clrscr, kbhit and
// getch work on the display and the keyboard themselves. What a program
// says at its end, and how it ends, is platform/ending.h.
#ifndef PLATFORM_CONSOLE_H
#define PLATFORM_CONSOLE_H

extern "C" {

// Blanks the whole text screen in the normal colours and puts the cursor in
// the top-left corner. Works on the display, not through standard output,
// so it clears the screen even when output is redirected.
void clrscr(void);

// Returns at once: non-zero when at least one key is waiting.
int kbhit(void);

// Takes one waiting key and returns its character code, 0 to 255, without
// echo. A key without a character code comes as two reads, 0 first.
int getch(void);

}  // extern "C"

#endif
