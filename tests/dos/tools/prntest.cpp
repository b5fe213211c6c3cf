// Test-only: the DOS runtime's printf and exit. Known conversions are
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
// replaced, anything else is written as it stands; exit runs the atexit
// handlers last-registered first, then writes out standard output.
#include <stdio.h>
#include <stdlib.h>

static void first_registered(void)
{
    printf("handler 1\n");
}

static void second_registered(void)
{
    printf("handler 2\n");
}

int main(void)
{
    atexit(first_registered);
    atexit(second_registered);
    printf("%c%c\n", 'o', 'k');
    (printf)("100%% %d %s %");  // past the build's format check, to the function itself
    printf("\n");
    printf("%c", '\n');
    printf("%c", 'x');
    printf("%cy\n", 'x');
    exit(3);
}
