// The hardware interface on the simulated PC. Each operation is a boundary
// before and after, where pending interrupts are taken, and is recorded in
// the machine's trace when tracing is on.
#include "platform/hw.h"

#include "platform/pcregs.h"
#include "platform/sim/machine.h"

namespace {

void record(sim::Machine &m, sim::Op op, uint16_t port, uint32_t value)
{
    m.program_ops++;
    if (m.tracing)
        m.trace.push_back(sim::Access{op, port, value});
}

}  // namespace

uint8_t hw_inb(uint16_t port)
{
    sim::Machine &m = sim::machine();
    sim::boundary(m);
    sim::advance(m, sim::IO_ACCESS_NS);
    uint8_t value = sim::io_read(m, port);
    record(m, sim::Op::In, port, value);
    sim::boundary(m);
    return value;
}

void hw_outb(uint16_t port, uint8_t value)
{
    sim::Machine &m = sim::machine();
    sim::boundary(m);
    sim::advance(m, sim::IO_ACCESS_NS);
    sim::io_write(m, port, value);
    record(m, sim::Op::Out, port, value);
    sim::boundary(m);
}

void hw_cli(void)
{
    sim::Machine &m = sim::machine();
    sim::boundary(m);
    m.iflag = false;
    record(m, sim::Op::Cli, 0, 0);
}

void hw_sti(void)
{
    sim::Machine &m = sim::machine();
    m.iflag = true;
    record(m, sim::Op::Sti, 0, 0);
    sim::boundary(m);
}

uint32_t hw_getvect(uint8_t number)
{
    sim::boundary();
    sim::advance(sim::DOS_CALL_NS);
    uint32_t handler = sim::machine().vectors[number];
    record(sim::machine(), sim::Op::GetVect, number, handler);
    sim::boundary();
    return handler;
}

void hw_setvect(uint8_t number, uint32_t handler)
{
    sim::boundary();
    sim::advance(sim::DOS_CALL_NS);
    // DOS's own set-vector call runs with interrupts disabled while it
    // writes the two words, so no interrupt meets half a vector.
    sim::machine().vectors[number] = handler;
    record(sim::machine(), sim::Op::SetVect, number, handler);
    sim::boundary();
}

uint16_t hw_bios_word(uint16_t offset)
{
    sim::boundary();
    sim::Machine &m = sim::machine();
    uint16_t word = offset / 2 < 8 ? m.bios_data[offset / 2] : 0;
    if (offset == BDA_TICK_COUNT || offset == BDA_TICK_COUNT + 2)
        word = (uint16_t)(sim::bios_ticks() >> (offset == BDA_TICK_COUNT ? 0 : 16));
    record(m, sim::Op::BiosWord, offset, word);
    sim::boundary();
    return word;
}

uint32_t hw_isr_address(void (*entry)(void))
{
    return sim::register_entry(entry);
}
