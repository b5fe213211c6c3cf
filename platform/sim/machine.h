// The simulated PC on which the host build runs the driver and the monitor:
// two UARTs, the 8259A master, the processor's interrupt flag, the vector
// table, the BIOS data area, a virtual clock, and the host's ends of the
// serial lines.
//
// Time is virtual. Every I/O access costs about what it costs on the ISA
// bus, the console services cost time too, and the lines deliver and take
// characters at the rate the divisor programs. An interrupt is taken at a
// boundary of a hw_ operation (before and after each) whenever the
// interrupt flag is set and the 8259 has a request above what is in
// service: the flag is cleared, the handler in the vector runs, and the
// flag comes back as IRET restores it.
//
// Tests drive the machine as a user of the PC would: they put characters
// on a line, set modem lines, type keys, and read the trace of every
// hardware operation. Fault injection lives here too: scripted reads at
// any port, characters with chosen error bits, interrupts forced at
// chosen boundaries.
//
// A COM slot's cable may lead to a line end that whoever drives the
// machine gives it (platform/sim/ends.h: the Linux program's pty or serial
// device). The machine runs those lines from its own clock, whatever the
// program does: every LINE_PUMP_NS of machine time it moves bytes and
// settings between each line end and its UART, without waiting, as a PC's
// line runs whether or not the program looks at it. carry_lines does the
// same at once. A line end that gave all it had is asked again only once
// the UART has received all of it: while characters are still on their
// way the machine has no need of more.
//
// Machine time is not the host's time: it runs as fast as the host can
// simulate it while the program works, and stands still while the
// program waits for the host (see kbhit in console.cpp). What the host's
// line holds is delivered to the UART one character time after another
// of machine time, however quickly that time passes on the host.
#ifndef PLATFORM_SIM_MACHINE_H
#define PLATFORM_SIM_MACHINE_H

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <initializer_list>
#include <map>
#include <vector>

#include "platform/pcregs.h"
#include "platform/sim/ends.h"
#include "platform/sim/pic.h"
#include "platform/sim/uart.h"

namespace sim {

// Costs on the virtual clock.
constexpr uint64_t IO_ACCESS_NS = 1000;    // one ISA bus cycle for in/out
constexpr uint64_t DOS_CALL_NS = 10000;    // a DOS service call
constexpr uint64_t INTERRUPT_NS = 2000;    // taking an interrupt and returning from it
constexpr uint64_t KEY_TEST_NS = 5000;     // a key test
constexpr uint64_t OUTPUT_BYTE_NS = 200;   // each byte of a console write, beyond the call
// How often the host lines are carried. Well below the time of the 64
// characters the machine takes in from the host at a time (5.6 ms at
// 115200), and well above the few microseconds that separate the steps of
// a port's set-up.
constexpr uint64_t LINE_PUMP_NS = 1000000;

enum class Op : uint8_t { In, Out, Cli, Sti, GetVect, SetVect, BiosWord };

// One hardware operation as the driver made it.
struct Access {
    Op op;
    uint16_t port;   // I/O port, vector number or BIOS offset
    uint32_t value;  // byte read or written, handler, word
    bool operator==(const Access &o) const { return op == o.op && port == o.port && value == o.value; }
};

struct UartSlot {
    uint16_t base;
    uint8_t irq;
    UartKind kind = UartKind::Ins8250;  // a plain 8250 unless a test asks for a 16550A
};

struct Config {
    uint16_t bios_com[2] = {0x3F8, 0};      // the BIOS table of serial ports
    UartSlot uarts[2] = {{0x3F8, 4}, {0x2F8, 3}};  // where the UARTs are wired
};

struct Machine {
    uint64_t now_ns = 0;
    bool iflag = true;
    int depth = 0;                  // interrupt handlers now running
    int max_depth = 0;
    uint32_t vectors[256] = {};
    uint16_t bios_data[8] = {};     // 0040:0000 to 0040:000F
    Pic pic;
    Uart uart[2];
    LineEnd *line[2] = {};          // the far end of each UART's line, or none (tests drive it)
    uint64_t next_pump_ns = 0;      // when the host lines are carried next
    bool line_had_nothing[2] = {};  // the line end's last receive gave all it had
    uint64_t program_ops = 0;       // hardware operations made (hw_inb, hw_cli, ...), the handlers' included
    bool host_lines_held = false;   // nothing more is taken from the line ends (hold_host_lines)
    size_t unreceived_at_hold[2] = {};  // what each UART had still to receive from its line end once held

    bool tracing = false;
    std::vector<Access> trace;
    std::map<uint16_t, std::deque<uint8_t>> scripted_reads;

    uint32_t inject_period = 0;     // > 0: a character completes at every n-th boundary of the program
    uint64_t boundaries = 0;
    uint64_t interrupts_taken = 0;
    uint64_t default_handler_runs = 0;  // IRQs that reached a vector not held by the driver
    uint64_t time_limit_ns = 0;     // > 0: the run is ended past this time
    void (*on_time_limit)() = nullptr;
};

// Never destroyed: standard output is still written out at exit, after
// static objects are gone, and each write takes machine time.
inline Machine &machine()
{
    static Machine *m = new Machine;
    return *m;
}

// A fresh machine: both ports closed, no host lines, every vector a BIOS
// handler, the interrupt flag set, time 0.
void reset(const Config &config = Config());

// Time passes; the lines deliver and take characters, and the host lines
// are carried when their time has come. Inline, as every hardware
// operation lets time pass: between two line events it is a few tests.
void carry_lines_at_pump_time(Machine &m);
void on_time_limit(Machine &m);
inline void advance(Machine &m, uint64_t ns)
{
    m.now_ns += ns;
    // The time first: between two carries it is the one test.
    if (m.now_ns >= m.next_pump_ns && (m.line[0] || m.line[1]))
        carry_lines_at_pump_time(m);
    for (Uart &u : m.uart)
        u.advance_to(m.now_ns);
    if (m.time_limit_ns && m.now_ns > m.time_limit_ns)
        on_time_limit(m);
}
inline void advance(uint64_t ns)
{
    advance(machine(), ns);
}

// A point between two operations of the program: pending interrupts are
// taken. Inline, as it comes twice in every hardware operation: only
// an unmasked request (or a character injected at a boundary) costs more
// than a test.
void take_interrupts();
inline void boundary(Machine &m)
{
    if (m.inject_period || (m.iflag && (m.pic.irr & (uint8_t)~m.pic.imr)))
        take_interrupts();
}
inline void boundary()
{
    boundary(machine());
}

// The program spends `ns` on something that is not a hardware access
// (a console call): a boundary, then the time.
void spend(uint64_t ns);

// The I/O bus, without any trace or cost. Inline, as every in is a read
// of it: what the device at the port answers, unless a test has scripted
// reads of some port.
uint8_t io_read_scripted(Machine &m, uint16_t port);
inline uint8_t io_read_device(Machine &m, uint16_t port)
{
    if (port == PIC1_CMD || port == PIC1_IMR)
        return m.pic.read(port);
    for (Uart &u : m.uart)
        if (u.base && port >= u.base && port < u.base + 8)
            return u.read((uint16_t)(port - u.base), m.now_ns);
    return ISA_NO_DEVICE;
}
inline uint8_t io_read(Machine &m, uint16_t port)
{
    return m.scripted_reads.empty() ? io_read_device(m, port) : io_read_scripted(m, port);
}
void io_write(Machine &m, uint16_t port, uint8_t value);
inline uint8_t io_read(uint16_t port)
{
    return io_read(machine(), port);
}
inline void io_write(uint16_t port, uint8_t value)
{
    io_write(machine(), port, value);
}

// The UART wired at `base`, or nullptr.
Uart *uart_at(uint16_t base);

// The far end of COM1/COM2 (index 0 or 1) sends bytes, after what is queued.
void line_send(int com, const uint8_t *bytes, size_t n, uint8_t errors = 0, uint64_t not_before_ns = 0);

// Reads of `port` return these values, in order, before the device answers again.
void script_reads(uint16_t port, std::initializer_list<uint8_t> values);

// The vector value that the BIOS put in vector `n` at reset.
uint32_t bios_vector(uint8_t n);

// The BIOS data area's tick count (0040:006C, 32 bits): the ticks of the
// timer's 1193182 / 65536 Hz since time 0, as IRQ0 would have counted them.
uint32_t bios_ticks();

// Makes `entry` enterable through a vector; its segment:offset address.
uint32_t register_entry(void (*entry)(void));

// No character on the lines, nothing being sent or waiting in RBR: the
// program may wait for the host without missing anything.
bool lines_idle();

// Some line is at work: a character is coming in (one that its far end has
// begun to send), going out, or waits in RBR. Inline, as an idle key test
// asks at every line event.
inline bool lines_busy()
{
    Machine &m = machine();
    for (const Uart &u : m.uart)
        if (u.busy(m.now_ns))
            return true;
    return false;
}

// When the next thing happens on the machine by itself: a UART's line
// event, or the carry of the host lines; NEVER if nothing is to come.
inline uint64_t next_event_ns()
{
    Machine &m = machine();
    uint64_t at = (m.line[0] || m.line[1]) ? m.next_pump_ns : NEVER;
    for (const Uart &u : m.uart) {
        uint64_t event = u.next_event_ns();
        if (event < at)
            at = event;
    }
    return at;
}

// How long the machine may wait for the host while its lines are idle:
// the soonest that a line end must be carried again although the host has
// brought nothing (LineEnd::look_again_ms), or -1 when none must. The
// machine itself bounds the wait by nothing: its time stands still while
// it waits, so none of its own events can come due meanwhile.
int host_wait_ms();

// Carries bytes and settings between every line end and its UART, at
// once. Virtual time does not pass.
void carry_lines();

// From a key test that found a key, and on the way out of a run, the
// machine takes nothing more from its line ends until the program's next
// key test: what they gave before came before the key, and a program
// that ends at the key (Esc) would never receive more. What the UARTs
// still have to receive of it reaches the program first
// (receive_what_lines_gave).
void hold_host_lines();
void release_host_lines();

// Lets the machine's time run, interrupts taken at their time, until the
// UARTs wired to a line end have received every character it gave them
// and the program has read it (no data waits in RBR or the FIFO), as many
// character times as that needs and no more: a program that leaves the
// UART unread, or runs with interrupts off, is not waited for. Then notes
// what is still on its way (unreceived_at_hold).
void receive_what_lines_gave();

// The bytes COM1's or COM2's line end (index 0 or 1) gave the machine that
// never reached the program: those still on their way when the lines were
// last held, if they are held now (a run that ends holds them), else those
// on their way now.
size_t bytes_never_received(int com);

// Whether a carry could move bytes now without the host having done
// anything since the last one: a line end may hold more than its last
// receive took (it filled all the room it was given), or a UART has sent
// bytes that no carry has handed on yet.
bool carry_due();

}  // namespace sim

#endif
