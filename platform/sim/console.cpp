// Console services of the simulated PC: clearing the screen, the key test
// and the key read, with what each costs on the machine's clock; Ctrl+C's
// handler, int 23h, as the program's signal() sets it; and the log of what
// the screen was given that tests read.
#include "platform/console.h"
#include "platform/ending.h"

#include <signal.h>

#include "platform/sim/keyboard.h"
#include "platform/sim/machine.h"
#include "platform/sim/simconsole.h"

namespace sim {

namespace {

// How often a key test reads the host's keys while the lines keep the
// machine from waiting for the host (a wait brings them in).
constexpr uint64_t KEY_LOOK_NS = 50000000;
// The longest that a key test lets the machine's time run while the
// program is idle and characters are on their way: 576 characters at
// 115200 baud, about half the driver's receive ring, so that a line's
// piece is shown in a few large writes; and no longer than the host's
// keys may wait, as they are not read meanwhile.
constexpr uint64_t IDLE_KEY_TEST_NS = KEY_LOOK_NS;

// Never destroyed: the last block of standard output is written at exit.
ScreenLog &log = *new ScreenLog;

// What the program had done, as the machine sees it: interrupts taken,
// hardware operations, output.
struct Activity {
    uint64_t interrupts, ops, output_bytes, writes;
    bool operator==(const Activity &o) const
    {
        return interrupts == o.interrupts && ops == o.ops && output_bytes == o.output_bytes && writes == o.writes;
    }
};

Activity activity()
{
    Machine &m = machine();
    return Activity{m.interrupts_taken, m.program_ops, log.output_bytes, log.writes};
}

Activity at_last_key_test;
uint64_t next_key_look_ns;

// The machine would wait for the host: nothing is on its way on the lines
// and the program is idle. The host lines are carried if that could bring
// something; with nothing from them, the machine waits for the host to
// bring a key or a byte (a wait that ends at once if the host has one,
// and brings in the keys), for as long as it takes unless a line end must
// be looked at sooner (host_wait_ms), then carries the lines. While the
// lines keep the machine from waiting, the host's keys are read every
// KEY_LOOK_NS.
void ask_host(bool idle)
{
    Machine &m = machine();
    if (idle && lines_idle()) {
        if (carry_due())
            carry_lines();
        if (lines_idle() && !keyboard_has_key() && console_end.wait) {
            console_end.wait(host_wait_ms());
            carry_lines();
            next_key_look_ns = m.now_ns + KEY_LOOK_NS;
            return;
        }
    } else if (m.now_ns < next_key_look_ns) {
        return;
    }
    next_key_look_ns = m.now_ns + KEY_LOOK_NS;
    if (!keyboard_has_key() && console_end.read_keys)
        console_end.read_keys();
}

// The program is idle and has no key: its loop would go round unchanged
// until an interrupt comes or a key is typed. The key test lets the
// machine's time run instead, from one line event to the next, interrupts
// taken at their time, while a line is at work (characters coming in one
// after another, as from what a host line held): until the lines fall
// quiet, a key is typed or IDLE_KEY_TEST_NS have passed. What arrived
// meanwhile is in the program's hands when the key test returns, for one
// drain pass to show, as on a PC whose key service takes that long. Not
// with interrupts off, which would hold the handler away from the UART
// for longer than a character.
void run_while_idle()
{
    Machine &m = machine();
    if (!m.iflag || m.depth)
        return;
    uint64_t until = m.now_ns + IDLE_KEY_TEST_NS;
    while (m.now_ns < until && lines_busy() && !keyboard_has_key()) {
        uint64_t at = next_event_ns();
        uint64_t key_at = keyboard_next_ns();
        if (key_at < at)
            at = key_at;
        if (at > until)
            at = until;
        advance(at > m.now_ns ? at - m.now_ns : 1);
        boundary();
    }
}

void (*signal_end_report)(void);

// Ctrl+C and Ctrl+Break reach a DOS program through int 23h. The runtime's
// signal(SIGINT, SIG_IGN) points it at a routine of the runtime's own that
// lets the program go on, as the DOS runtime does (platform/dos/start.cpp);
// SIG_DFL gives DOS's handler back.
constexpr uint8_t BREAK_VECTOR = 0x23;
void break_ignore(void) {}

}  // namespace

bool break_ignored()
{
    return machine().vectors[BREAK_VECTOR] == register_entry(break_ignore);
}

ConsoleEnd console_end;
bool console_attached;

void console_scripted(const std::vector<Key> &k)
{
    keyboard_script(k);
    console_end = ConsoleEnd();
    console_attached = false;
    log = ScreenLog();
    at_last_key_test = Activity();
}

void console_attach(const ConsoleEnd &end)
{
    keyboard_script({});
    console_end = end;
    console_attached = true;
    at_last_key_test = Activity();
    next_key_look_ns = 0;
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

void report_at_signal_end()
{
    if (signal_end_report)
        signal_end_report();
}

}  // namespace sim

using namespace sim;

void clrscr(void)
{
    spend(DOS_CALL_NS);
    if (log.clears++ == 0) {
        log.output_before_first_clear = log.output_bytes;
        log.sigint_ignored_at_first_clear = break_ignored();
    }
    if (console_end.clear_screen)
        console_end.clear_screen();
}

// A key test. The program is idle when, since its last key test, no
// interrupt came, no port was touched and nothing was written: a loop
// that found nothing to do. Then the key test may wait for the host and
// let the machine's time run (ask_host, run_while_idle). After anything
// else the program may have bytes in hand to show: the key test returns
// at once, as on a PC.
//
// A key from the host came after what the machine had taken from the host
// lines by then: that reaches the program before the key does, and
// nothing more is taken from the host until the next key test, so that a
// key that ends the program (Esc) leaves no byte taken and never
// received.
int kbhit(void)
{
    bool idle = activity() == at_last_key_test;
    spend(KEY_TEST_NS);
    if (console_attached) {
        release_host_lines();
        if (console_end.at_safe_point)
            console_end.at_safe_point();
        ask_host(idle);
    }
    if (idle && !keyboard_has_key())
        run_while_idle();
    if (console_attached && keyboard_has_key()) {
        hold_host_lines();
        receive_what_lines_gave();
    }
    at_last_key_test = activity();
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

// The program's signal() is the machine's, as on DOS: SIGINT alone, to be
// ignored or given back to DOS, in the machine's int 23h; the process it
// runs in keeps its own signals (whatever links the simulated PC takes its
// calls of signal through this function: -Wl,--wrap=signal, set on simpc
// in CMakeLists.txt).
extern "C" sighandler_t __wrap_signal(int sig, sighandler_t handler)
{
    if (sig != SIGINT || (handler != SIG_IGN && handler != SIG_DFL))
        return SIG_ERR;
    Machine &m = machine();
    sighandler_t previous = break_ignored() ? SIG_IGN : SIG_DFL;
    m.vectors[BREAK_VECTOR] = handler == SIG_IGN ? register_entry(break_ignore) : bios_vector(BREAK_VECTOR);
    return previous;
}
