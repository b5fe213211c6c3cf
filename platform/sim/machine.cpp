#include "platform/sim/machine.h"

#include "platform/pcregs.h"

namespace sim {

namespace {

// The driver's interrupt entry points, as hw_isr_address made them
// reachable through a vector.
constexpr uint16_t PROGRAM_SEGMENT = 0x0FE0;

// The timer's input clock, and its count per tick of the BIOS clock.
constexpr uint64_t PIT_HZ = 1193182;
constexpr uint64_t TICK_PERIOD_COUNTS = 65536;
constexpr int MAX_ENTRIES = 8;
void (*entries[MAX_ENTRIES])(void);
int entry_count;

uint32_t entry_address(int index)
{
    return (uint32_t)PROGRAM_SEGMENT << 16 | (uint32_t)(0x0200 + 0x10 * index);
}

void (*entry_for(uint32_t address))(void)
{
    // The entries lie 10h apart from the first: the index is found from
    // the offset (an address below the first wraps round to far above).
    uint32_t from_first = address - entry_address(0);
    uint32_t index = from_first / 0x10;
    if (from_first % 0x10 || index >= (uint32_t)entry_count)
        return nullptr;
    return entries[index];
}

// What the BIOS's default handler for an unexpected hardware interrupt
// does: mask the IRQ so that it cannot come again, then end it.
void bios_default_handler(uint8_t irq)
{
    Machine &m = machine();
    m.default_handler_runs++;
    m.pic.imr |= (uint8_t)(1u << irq);
    m.pic.write(PIC1_CMD, PIC_EOI);
}

// Reading from the host stops while this many characters wait on the line,
// so that a fast host cannot queue more than the UART will take soon.
constexpr size_t RX_QUEUE_TARGET = 64;

void pump_line(LineEnd &line, Uart &u, bool &had_nothing)
{
    line.configure(LineSettings{u.divisor(), u.lcr, u.mcr});
    uint8_t msr = line.modem_inputs();
    if (msr != u.msr_lines)
        u.set_modem_inputs(msr);
    line.send(u.take_sent());
    // The host is heard only while the UART holds DTR up, as a far end that
    // waits for the PC to be ready: what a file holds, or what is written
    // into the line before the program opens the port, waits for the open
    // instead of being lost in a UART that nobody has set up. A far end
    // that gave less than it was asked for has given all it had: it is
    // asked again once the UART has received all of that.
    if ((u.mcr & MCR_DTR) && !machine().host_lines_held && u.rx_queued() < RX_QUEUE_TARGET && (!had_nothing || u.rx_queued() == 0)) {
        uint8_t buf[256];
        size_t n = line.receive(buf, sizeof buf);
        for (size_t i = 0; i < n; i++)
            u.send_to_uart(RxChar{buf[i], 0, 0}, machine().now_ns);
        had_nothing = n < sizeof buf;
    }
}

void take_interrupt(uint8_t irq)
{
    Machine &m = machine();
    m.pic.acknowledge(irq);
    bool saved_if = m.iflag;  // pushed with the flags
    m.iflag = false;
    m.depth++;
    if (m.depth > m.max_depth)
        m.max_depth = m.depth;
    m.interrupts_taken++;
    advance(INTERRUPT_NS);
    uint32_t handler = m.vectors[PIC1_VECTOR_BASE + irq];
    if (void (*entry)(void) = entry_for(handler))
        entry();
    else
        bios_default_handler(irq);
    m.depth--;
    m.iflag = saved_if;  // IRET
}

}  // namespace

uint32_t bios_ticks()
{
    return (uint32_t)((unsigned __int128)machine().now_ns * PIT_HZ / (TICK_PERIOD_COUNTS * 1000000000ull));
}

uint32_t bios_vector(uint8_t n)
{
    return 0xF0000000u | (uint32_t)(0xFE00 + n);
}

void reset(const Config &config)
{
    Machine &m = machine();
    m = Machine();
    for (int n = 0; n < 256; n++)
        m.vectors[n] = bios_vector((uint8_t)n);
    m.bios_data[0] = config.bios_com[0];
    m.bios_data[1] = config.bios_com[1];
    for (int i = 0; i < 2; i++)
        m.uart[i].reset(config.uarts[i].base, config.uarts[i].irq, &m.pic, config.uarts[i].kind);
}

Uart *uart_at(uint16_t base)
{
    Machine &m = machine();
    for (Uart &u : m.uart)
        if (u.base == base)
            return &u;
    return nullptr;
}

void carry_lines_at_pump_time(Machine &m)
{
    m.next_pump_ns = m.now_ns + LINE_PUMP_NS;
    carry_lines();
}

void on_time_limit(Machine &m)
{
    if (m.on_time_limit)
        m.on_time_limit();
}

void take_interrupts()
{
    Machine &m = machine();
    if (m.inject_period && m.depth == 0 && ++m.boundaries % m.inject_period == 0) {
        Uart &u = m.uart[0];
        if (!(u.lsr & LSR_DR))
            u.complete_next_now(m.now_ns);
    }
    // No unmasked request, the common case: nothing to deliver.
    while (m.iflag && (m.pic.irr & (uint8_t)~m.pic.imr)) {
        int irq = m.pic.deliverable();
        if (irq < 0)
            break;
        take_interrupt((uint8_t)irq);
    }
}

void spend(uint64_t ns)
{
    // Interrupts are taken all through a long call, as they are during a
    // DOS or BIOS service; the step is well below a character time.
    constexpr uint64_t STEP_NS = 10000;
    do {
        boundary();
        uint64_t step = ns < STEP_NS ? ns : STEP_NS;
        advance(step);
        ns -= step;
    } while (ns > 0);
    boundary();
}

uint8_t io_read_scripted(Machine &m, uint16_t port)
{
    auto scripted = m.scripted_reads.find(port);
    if (scripted != m.scripted_reads.end() && !scripted->second.empty()) {
        uint8_t v = scripted->second.front();
        scripted->second.pop_front();
        return v;
    }
    return io_read_device(m, port);
}

void io_write(Machine &m, uint16_t port, uint8_t value)
{
    if (port == PIC1_CMD || port == PIC1_IMR) {
        m.pic.write(port, value);
        return;
    }
    for (Uart &u : m.uart)
        if (u.base && port >= u.base && port < u.base + 8) {
            u.write((uint16_t)(port - u.base), value, m.now_ns);
            return;
        }
}

void line_send(int com, const uint8_t *bytes, size_t n, uint8_t errors, uint64_t not_before_ns)
{
    Machine &m = machine();
    for (size_t i = 0; i < n; i++)
        m.uart[com].send_to_uart(RxChar{bytes[i], errors, not_before_ns}, m.now_ns);
}

void script_reads(uint16_t port, std::initializer_list<uint8_t> values)
{
    auto &q = machine().scripted_reads[port];
    q.insert(q.end(), values.begin(), values.end());
}

bool lines_idle()
{
    for (const Uart &u : machine().uart)
        if (!u.idle() || (u.lsr & LSR_DR))
            return false;
    return true;
}

int host_wait_ms()
{
    Machine &m = machine();
    int wait_ms = -1;
    for (LineEnd *line : m.line) {
        int look_ms = line ? line->look_again_ms() : -1;
        if (look_ms >= 0 && (wait_ms < 0 || look_ms < wait_ms))
            wait_ms = look_ms;
    }
    return wait_ms;
}

bool carry_due()
{
    Machine &m = machine();
    for (int i = 0; i < 2; i++)
        if (m.line[i] && (!m.line_had_nothing[i] || !m.uart[i].line_out.empty()))
            return true;
    return false;
}

void carry_lines()
{
    Machine &m = machine();
    for (int i = 0; i < 2; i++)
        if (m.line[i])
            pump_line(*m.line[i], m.uart[i], m.line_had_nothing[i]);
}

void hold_host_lines()
{
    machine().host_lines_held = true;
}

void release_host_lines()
{
    machine().host_lines_held = false;
}

namespace {

// Characters that a line end gave and the UART has yet to receive, or the
// program to read from it.
size_t on_their_way(const Uart &u)
{
    return u.rx_queued() + (u.fifo_on ? u.rx_fifo.size() : (u.lsr & LSR_DR) ? 1 : 0);
}

size_t unreceived(int com)
{
    Machine &m = machine();
    return m.line[com] ? on_their_way(m.uart[com]) : 0;
}

}  // namespace

void receive_what_lines_gave()
{
    Machine &m = machine();
    uint64_t until = m.now_ns;
    for (int i = 0; i < 2; i++)
        if (unreceived(i)) {
            // Each character one character time after the other; a FIFO's
            // last ones wait for its time-out.
            const Uart &u = m.uart[i];
            uint64_t chars = u.rx_queued() + Uart::FIFO_SIZE + Uart::TIMEOUT_CHARS + 1;
            uint64_t need = m.now_ns + chars * u.char_time_ns();
            until = need > until ? need : until;
        }
    while (m.iflag && !m.depth && m.now_ns < until && unreceived(0) + unreceived(1)) {
        uint64_t at = next_event_ns();
        if (at > until)
            at = until;
        advance(at > m.now_ns ? at - m.now_ns : 1);
        boundary();
    }
    for (int i = 0; i < 2; i++)
        m.unreceived_at_hold[i] = unreceived(i);
}

size_t bytes_never_received(int com)
{
    Machine &m = machine();
    return m.host_lines_held ? m.unreceived_at_hold[com] : unreceived(com);
}

uint32_t register_entry(void (*entry)(void))
{
    for (int i = 0; i < entry_count; i++)
        if (entries[i] == entry)
            return entry_address(i);
    if (entry_count == MAX_ENTRIES)
        return 0;
    entries[entry_count] = entry;
    return entry_address(entry_count++);
}

}  // namespace sim
