// Console services of the simulated PC: clearing the screen, the key test
// and the key read, with what each costs on the machine's clock, and the
// log of what the screen was given that tests read.
#include "platform/console.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "platform/sim/hostio.h"
#include "platform/sim/keyboard.h"
#include "platform/sim/machine.h"
#include "platform/sim/simconsole.h"

namespace sim {

namespace {

constexpr int IDLE_WAIT_MS = 10;  // longest wait in a key test while nothing happens

// Never destroyed: the last block of standard output is written at exit.
ScreenLog &log = *new ScreenLog;

void (*volatile signal_end_report)(void);

}  // namespace

void console_scripted(const std::vector<Key> &k)
{
    keyboard_script(k);
    log = ScreenLog();
}

void console_host(int fd)
{
    keyboard_host(fd);
    // An output error changes nothing in the monitor's course, as on DOS:
    // a closed pipe or a file over the size limit must not end the process
    // with the terminal left raw (the write fails or comes back short).
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
    terminal_raw(fd);
}

ScreenLog &screen_log()
{
    return log;
}

// Once: a second signal that ends the process while the first one's
// handler runs finds the report made.
void report_at_signal_end()
{
    static volatile sig_atomic_t reported;
    if (reported)
        return;
    reported = 1;
    if (void (*report)(void) = signal_end_report)
        report();
}

}  // namespace sim

using namespace sim;

void clrscr(void)
{
    spend(DOS_CALL_NS);
    if (log.clears++ == 0) {
        log.output_before_first_clear = log.output_bytes;
        struct sigaction sa;
        log.sigint_ignored_at_first_clear = sigaction(SIGINT, nullptr, &sa) == 0 && sa.sa_handler == SIG_IGN;
    }
    if (!keyboard_is_host())
        return;
    int tty = open("/dev/tty", O_WRONLY | O_NOCTTY);
    if (tty < 0)
        return;  // no terminal to clear
    static const char clear[] = "\033[0m\033[H\033[2J";
    host_write_all(tty, clear, sizeof clear - 1, false);
    close(tty);
}

int kbhit(void)
{
    spend(KEY_TEST_NS);
    if (keyboard_is_host()) {
        // With no key waiting and no interrupt taken since the last key
        // test, the machine may wait for the host to bring a key or a
        // byte. After an interrupt the program may have bytes in hand to
        // show: the key test returns at once, as on a PC.
        static uint64_t interrupts_seen;
        bool quiet = machine().interrupts_taken == interrupts_seen;
        host_poll(keyboard_has_key() || !quiet ? 0 : IDLE_WAIT_MS, keyboard_host_fd());
        interrupts_seen = machine().interrupts_taken;
        if (!keyboard_has_key())
            keyboard_read_host();
    }
    return keyboard_has_key();
}

int getch(void)
{
    spend(DOS_CALL_NS);
    if (!keyboard_has_key())
        kbhit();
    return keyboard_take();
}

void at_signal_end(void (*report)(void))
{
    signal_end_report = report;
}
