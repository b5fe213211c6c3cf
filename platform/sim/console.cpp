// Console services of the simulated PC: clearing the screen, the key test
// and the key read, with what each costs on the machine's clock, and the
// log of what the screen was given that tests read.
#include "platform/console.h"

#include <signal.h>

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

ConsoleEnd console_end;
bool console_attached;

void console_scripted(const std::vector<Key> &k)
{
    keyboard_script(k);
    console_end = ConsoleEnd();
    console_attached = false;
    log = ScreenLog();
}

void console_attach(const ConsoleEnd &end)
{
    keyboard_script({});
    console_end = end;
    console_attached = true;
}

ScreenLog &screen_log()
{
    return log;
}

void ScreenLog::count_write(size_t n)
{
    writes++;
    if (n > largest_write)
        largest_write = n;
    last_write = n;
    single_byte_writes_at_end = n == 1 ? single_byte_writes_at_end + 1 : 0;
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
    if (console_end.clear_screen)
        console_end.clear_screen();
}

int kbhit(void)
{
    spend(KEY_TEST_NS);
    if (console_attached) {
        // With no key waiting and no interrupt taken since the last key
        // test, the machine may wait for the host to bring a key or a
        // byte. After an interrupt the program may have bytes in hand to
        // show: the key test returns at once, as on a PC.
        static uint64_t interrupts_seen;
        bool quiet = machine().interrupts_taken == interrupts_seen;
        carry_lines();
        if (!keyboard_has_key() && quiet && lines_idle() && console_end.wait) {
            console_end.wait(IDLE_WAIT_MS);
            carry_lines();
        }
        interrupts_seen = machine().interrupts_taken;
        if (!keyboard_has_key() && console_end.read_keys)
            console_end.read_keys();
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
