// Test-only: after signal(SIGINT, SIG_IGN), Ctrl-C and Ctrl-Break (which
// DOS delivers through int 23h) must not end the program. DOSBox cannot
// produce Ctrl-Break, so this program raises int 23h itself.
#include <signal.h>
#include <stdio.h>

int main(void)
{
    signal(SIGINT, SIG_IGN);
    printf("raising int 23h\n");
    __asm__ volatile("int $0x23" : : : "memory");
    __asm__ volatile("int $0x23" : : : "memory");
    printf("still running\n");
    return 0;
}
