// Start and exit of a DOS program: what runs around main, exit and atexit,
// and signal for Ctrl-C and Ctrl-Break. Every vector and DOS setting taken
// here is put back by exit, the only way out once main runs.
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>

#include "platform/dos/dos.h"
#include "platform/hw.h"

extern "C" {
void __dos_start(void);
void __break_ignore(void);
void __break_key(void);
void __break_flag_clear(void);
void __critical_fail(void);
uint8_t __break_key_seen;  // set by __break_key (crt0.S)
int main(void);
}

namespace {

constexpr int MAX_ATEXIT = 8;
constexpr uint8_t BREAK_KEY_VECTOR = 0x1B;
constexpr uint8_t BREAK_VECTOR = 0x23;
constexpr uint8_t CRITICAL_ERROR_VECTOR = 0x24;

void (*exit_handlers[MAX_ATEXIT])(void);
int exit_handler_count;
uint32_t dos_critical_handler;
uint32_t dos_break_handler;
uint32_t bios_break_key_handler;
uint8_t found_break_check;

// Ctrl+Break and Ctrl+C are keys like others while breaks are ignored, and
// leave DOS nothing to act on during the run or after it. The BIOS's
// Ctrl+Break (int 1Bh) is taken, so that its flag is cleared at once and
// DOS's own handler never hears of it. BREAK is off, so that DOS does not
// look at the keyboard for a Ctrl+C at each call (a file's writes among
// them) and take it before the program reads it, echoing ^C.
void take_break_keys(void)
{
    bios_break_key_handler = hw_getvect(BREAK_KEY_VECTOR);
    hw_setvect(BREAK_KEY_VECTOR, hw_isr_address(__break_key));
    found_break_check = dos_break_check(BREAK_CHECK_GET, 0);
    dos_break_check(BREAK_CHECK_SET, 0);
}

void give_back_break_keys(void)
{
    hw_setvect(BREAK_KEY_VECTOR, bios_break_key_handler);
    dos_break_check(BREAK_CHECK_SET, found_break_check);
    // A BIOS that sets the flag only once int 1Bh has returned would leave
    // it set by a break of the run; one from before the run is left alone.
    if (__break_key_seen)
        __break_flag_clear();
}

}  // namespace

// Called by crt0 with no arguments once the stack and BSS are ready.
void __dos_start(void)
{
    // A full disk or a failing write while the UART's vector leads into
    // this program must not abort it: critical errors answer Fail.
    dos_critical_handler = hw_getvect(CRITICAL_ERROR_VECTOR);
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
    // DOS would put back int 23h and 24h from the PSP, but not int 1Bh nor
    // BREAK: all of them go back here, after the last write.
    signal(SIGINT, SIG_DFL);
    hw_setvect(CRITICAL_ERROR_VECTOR, dos_critical_handler);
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
            take_break_keys();
        }
    } else if (current == ignore) {
        hw_setvect(BREAK_VECTOR, dos_break_handler);
        give_back_break_keys();
    }
    return previous;
}
