// Start and exit of a DOS program: what runs around main, exit and atexit,
// and signal for Ctrl-C and Ctrl-Break.
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>

#include "platform/dos/dos.h"
#include "platform/hw.h"

extern "C" {
void __dos_start(void);
void __break_ignore(void);
void __critical_fail(void);
int main(void);
}

namespace {

constexpr int MAX_ATEXIT = 8;
constexpr uint8_t BREAK_VECTOR = 0x23;
constexpr uint8_t CRITICAL_ERROR_VECTOR = 0x24;

void (*exit_handlers[MAX_ATEXIT])(void);
int exit_handler_count;
uint32_t dos_break_handler;

}  // namespace

// Called by crt0 with no arguments once the stack and BSS are ready.
void __dos_start(void)
{
    // A full disk or a failing write while the UART's vector leads into
    // this program must not abort it: critical errors answer Fail.
    hw_setvect(CRITICAL_ERROR_VECTOR, hw_isr_address(__critical_fail));
    dos_stdout_init();
    exit(main());
}

extern "C" int atexit(void (*handler)(void))
{
    if (exit_handler_count == MAX_ATEXIT)
        return -1;
    exit_handlers[exit_handler_count++] = handler;
    return 0;
}

extern "C" void exit(int status)
{
    while (exit_handler_count > 0)
        exit_handlers[--exit_handler_count]();
    dos_stdout_exit();
    __asm__ volatile("int $0x21" : : "a"((uint16_t)(DOS_EXIT << 8 | (uint8_t)status)));
    __builtin_unreachable();
}

extern "C" sighandler_t signal(int sig, sighandler_t handler)
{
    if (sig != SIGINT || (handler != SIG_IGN && handler != SIG_DFL))
        return SIG_ERR;
    uint32_t current = hw_getvect(BREAK_VECTOR);
    uint32_t ignore = hw_isr_address(__break_ignore);
    sighandler_t previous = current == ignore ? SIG_IGN : SIG_DFL;
    if (handler == SIG_IGN) {
        if (current != ignore) {
            dos_break_handler = current;
            hw_setvect(BREAK_VECTOR, ignore);
        }
    } else if (current == ignore) {
        hw_setvect(BREAK_VECTOR, dos_break_handler);
    }
    // DOS puts its own int 23h back from the PSP when the program ends.
    return previous;
}
