// rs_open, rs_set_baud and rs_close, access by access.
#include <string.h>

#include "tests/sim_fixture.h"

namespace {

// IMR as the machine starts, like DOS leaves it: IRQ3, 4, 5 and 7 masked.
constexpr uint8_t IMR_AT_START = 0xB8;

// Stands in a table row for the address of port 0's interrupt entry point,
// which the machine gives out at run time; see with_entry0.
constexpr uint32_t ENTRY0 = 0xE0E0E0E0u;

std::vector<sim::Access> with_entry0(std::vector<sim::Access> trace, uint32_t entry)
{
    for (sim::Access &a : trace)
        if (a.op == sim::Op::SetVect && a.value == ENTRY0)
            a.value = entry;
    return trace;
}

// The parts of rs_open's trace, in the order it performs them.

// Looks the base up in the BIOS table, silences the UART, takes the vector.
std::vector<sim::Access> claim(uint16_t base, uint8_t vector)
{
    return {Bios(0, base),
            Out(base + UART_MCR, 0), Out(base + UART_LCR, 0), Out(base + UART_IER, 0),
            GetVect(vector, sim::bios_vector(vector)), SetVect(vector, ENTRY0)};
}

// The divisor-latch window of rs_set_baud: LCR reads `lcr` first and
// `lcr_again` with DLAB set; the write after it clears DLAB from that.
std::vector<sim::Access> baud_window(uint16_t base, uint8_t lcr, uint8_t lcr_again, uint16_t divisor)
{
    return {Cli(),
            In(base + UART_LCR, lcr),
            Out(base + UART_LCR, lcr | LCR_DLAB),
            Out(base + UART_DLM, divisor >> 8),
            Out(base + UART_DLL, divisor & 0xFF),
            In(base + UART_LCR, lcr_again),
            Out(base + UART_LCR, lcr_again & ~LCR_DLAB),
            Sti()};
}

// A present UART after the silencing writes: LCR reads 0, then DLAB.
std::vector<sim::Access> baud_window(uint16_t base, uint16_t divisor)
{
    return baud_window(base, 0x00, LCR_DLAB, divisor);
}

// Sets the line, enables the interrupts and the modem lines, reads away
// stale state, unmasks the IRQ.
std::vector<sim::Access> start(uint16_t base, uint8_t irq_mask)
{
    return {Out(base + UART_LCR, 0x03), Out(base + UART_IER, 0x03), Out(base + UART_MCR, 0x0B),
            In(base + UART_IIR), In(base + UART_LSR), In(base + UART_RBR), In(base + UART_MSR),
            Cli(), In(PIC1_IMR, IMR_AT_START), Out(PIC1_IMR, IMR_AT_START & ~irq_mask), Sti()};
}

std::vector<sim::Access> join(std::initializer_list<std::vector<sim::Access>> parts)
{
    std::vector<sim::Access> all;
    for (const auto &part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

struct OpenCase {
    const char *name;
    uint16_t base;  // the BIOS table's first entry
    uint32_t baud;
    uint8_t vector, irq_mask;
    int divisor;  // the latch afterwards on a present UART; -1: left alone
    std::vector<sim::Access> trace;
};

void PrintTo(const OpenCase &c, std::ostream *os)
{
    *os << c.name;
}

class OpenTest : public SimTest, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(OpenTest, ProgramsUartVectorAndMaskInOrder)
{
    const OpenCase &c = GetParam();
    sim::Config config;
    config.bios_com[0] = c.base;
    fresh_machine(config);
    ASSERT_EQ(m().pic.imr, IMR_AT_START);
    start_trace();

    ASSERT_EQ(rs_open(0, 0x03, c.baud), 0);

    EXPECT_TRUE(TraceIs(take_trace(), with_entry0(c.trace, entry0())));
    const PortRecord &p = rs_ports[0];
    EXPECT_EQ(p.base, c.base);
    EXPECT_EQ(p.vector, c.vector);
    EXPECT_EQ(p.irq_mask, c.irq_mask);
    EXPECT_EQ(p.old_vector, sim::bios_vector(c.vector));
    EXPECT_EQ(p.mcr, 0x0B);
    EXPECT_EQ(m().vectors[c.vector], entry0());
    EXPECT_EQ(m().pic.imr & c.irq_mask, 0);
    EXPECT_TRUE(m().iflag);
    if (sim::Uart *u = sim::uart_at(c.base)) {
        EXPECT_EQ(u->lcr, 0x03);
        EXPECT_EQ(u->ier, 0x03);
        EXPECT_EQ(u->mcr, 0x0B);
        if (c.divisor >= 0) {
            EXPECT_EQ(u->dlm, c.divisor >> 8);
            EXPECT_EQ(u->dll, c.divisor & 0xFF);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Bases, OpenTest,
    ::testing::Values(
        OpenCase{"com1_115200", 0x3F8, 115200, 0x0C, 0x10, 0x0001,
                 join({claim(0x3F8, 0x0C), baud_window(0x3F8, 0x0001), start(0x3F8, 0x10)})},
        OpenCase{"com2_base_first", 0x2F8, 115200, 0x0B, 0x08, 0x0001,
                 join({claim(0x2F8, 0x0B), baud_window(0x2F8, 0x0001), start(0x2F8, 0x08)})},
        // Nothing answers at 0x3E8: reads float high, and the writes follow them.
        OpenCase{"base_3e8_no_uart", 0x3E8, 115200, 0x0B, 0x08, 0x0001,
                 join({claim(0x3E8, 0x0B), baud_window(0x3E8, 0xFF, 0xFF, 0x0001), start(0x3E8, 0x08)})},
        OpenCase{"baud_300", 0x3F8, 300, 0x0C, 0x10, 0x0180,
                 join({claim(0x3F8, 0x0C), baud_window(0x3F8, 0x0180), start(0x3F8, 0x10)})},
        OpenCase{"baud_500_remainder_dropped", 0x3F8, 500, 0x0C, 0x10, 230,
                 join({claim(0x3F8, 0x0C), baud_window(0x3F8, 230), start(0x3F8, 0x10)})},
        OpenCase{"baud_1_low_16_bits", 0x3F8, 1, 0x0C, 0x10, 0xC200,
                 join({claim(0x3F8, 0x0C), baud_window(0x3F8, 0xC200), start(0x3F8, 0x10)})},
        OpenCase{"baud_above_max", 0x3F8, 230400, 0x0C, 0x10, 0x0000,
                 join({claim(0x3F8, 0x0C), baud_window(0x3F8, 0x0000), start(0x3F8, 0x10)})},
        OpenCase{"baud_0_keeps_divisor", 0x3F8, 0, 0x0C, 0x10, -1,
                 join({claim(0x3F8, 0x0C), start(0x3F8, 0x10)})}),
    [](const ::testing::TestParamInfo<OpenCase> &i) { return std::string(i.param.name); });

TEST_F(SimTest, OpenResetsRingFieldsButKeepsErrorCountersAndRings)
{
    PortRecord &p = rs_ports[0];
    p.rx_in = 7, p.rx_out = 5, p.rx_count = 2, p.tx_in = 9, p.tx_out = 8, p.tx_count = 1;
    p.parity_errors = 3, p.overrun_errors = 4, p.framing_errors = 5;
    p.rx_buf[0] = 0xAA, p.tx_buf[1023] = 0xBB;
    ASSERT_EQ(rs_open(0, 0x03, 115200), 0);
    EXPECT_EQ(p.rx_in | p.rx_out | p.rx_count | p.tx_in | p.tx_out | p.tx_count, 0);
    EXPECT_EQ(p.parity_errors, 3);
    EXPECT_EQ(p.overrun_errors, 4);
    EXPECT_EQ(p.framing_errors, 5);
    EXPECT_EQ(p.rx_buf[0], 0xAA);
    EXPECT_EQ(p.tx_buf[1023], 0xBB);
}

TEST_F(SimTest, OpenLeavesDivisorAloneForBaudZero)
{
    com1().dll = 0x30;
    com1().dlm = 0x00;
    ASSERT_EQ(rs_open(0, 0x03, 0), 0);
    EXPECT_EQ(com1().dll, 0x30);
    EXPECT_EQ(com1().dlm, 0x00);
}

// Refusals: the result is -1 and nothing in the table, the vectors, the
// 8259 or any UART changes.
struct RefusalCase {
    const char *name;
    uint16_t bios0, bios1;
    int16_t open_first;  // a port opened beforehand, or -1
    int16_t port;
    std::vector<sim::Access> trace;
};

void PrintTo(const RefusalCase &c, std::ostream *os)
{
    *os << c.name;
}

class RefusalTest : public SimTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusalTest, ChangesNothing)
{
    const RefusalCase &c = GetParam();
    sim::Config config;
    config.bios_com[0] = c.bios0;
    config.bios_com[1] = c.bios1;
    fresh_machine(config);
    if (c.open_first >= 0) {
        ASSERT_EQ(rs_open(c.open_first, 0x03, 115200), 0);
    }
    PortRecord before[2];
    memcpy(before, rs_ports, sizeof before);
    uint32_t vectors[256];
    memcpy(vectors, m().vectors, sizeof vectors);
    uint8_t imr = m().pic.imr;
    sim::Uart u0 = com1(), u1 = m().uart[1];
    start_trace();

    EXPECT_EQ(rs_open(c.port, 0x03, 115200), -1);

    EXPECT_TRUE(TraceIs(take_trace(), c.trace));
    EXPECT_EQ(memcmp(before, rs_ports, sizeof before), 0);
    EXPECT_EQ(memcmp(vectors, m().vectors, sizeof vectors), 0);
    EXPECT_EQ(m().pic.imr, imr);
    EXPECT_EQ(com1().lcr, u0.lcr);
    EXPECT_EQ(com1().mcr, u0.mcr);
    EXPECT_EQ(com1().ier, u0.ier);
    EXPECT_EQ(m().uart[1].mcr, u1.mcr);
    EXPECT_EQ(m().uart[1].ier, u1.ier);
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, RefusalTest,
    ::testing::Values(
        RefusalCase{"port_2", 0x3F8, 0x2F8, -1, 2, {}},
        RefusalCase{"port_minus_1", 0x3F8, 0x2F8, -1, -1, {}},
        RefusalCase{"bios_lists_no_port_1", 0x3F8, 0, -1, 1, {Bios(2, 0)}},
        RefusalCase{"bios_lists_no_port_0", 0, 0, -1, 0, {Bios(0, 0)}},
        RefusalCase{"already_open", 0x3F8, 0, 0, 0, {}},
        RefusalCase{"vector_held_by_other_port", 0x2F8, 0x3E8, 0, 1, {Bios(2, 0x3E8)}}),
    [](const ::testing::TestParamInfo<RefusalCase> &i) { return std::string(i.param.name); });

TEST_F(SimTest, SetBaudOnOpenPortSetsDlabOnlyAroundTheLatch)
{
    ASSERT_EQ(rs_open(0, 0x03, 115200), 0);
    start_trace();
    rs_set_baud(0, 300);
    EXPECT_TRUE(TraceIs(take_trace(), baud_window(0x3F8, 0x03, 0x03 | LCR_DLAB, 0x0180)));
    EXPECT_EQ(com1().lcr, 0x03);
    EXPECT_TRUE(m().iflag);
}

TEST_F(SimTest, SetBaudTouchesNothingWithoutAPort)
{
    start_trace();
    rs_set_baud(0, 9600);   // never opened: base 0
    rs_set_baud(2, 9600);
    rs_set_baud(-1, 9600);
    EXPECT_TRUE(TraceIs(take_trace(), {}));
    ASSERT_EQ(rs_open(0, 0x03, 115200), 0);
    start_trace();
    rs_set_baud(0, 0);
    EXPECT_TRUE(TraceIs(take_trace(), {}));
}

TEST_F(SimTest, CloseUndoesOpenInReverseOrder)
{
    ASSERT_EQ(rs_open(0, 0x03, 115200), 0);
    PortRecord &p = rs_ports[0];
    p.parity_errors = 2;
    uint8_t imr = m().pic.imr;
    start_trace();

    rs_close(0);

    EXPECT_TRUE(TraceIs(take_trace(), {Cli(), In(PIC1_IMR, imr), Out(PIC1_IMR, imr | 0x10), Sti(),
                                       Out(0x3FC, 0x03), Out(0x3FB, 0x00), Out(0x3F9, 0x00),
                                       SetVect(0x0C, sim::bios_vector(0x0C))}));
    EXPECT_EQ(p.old_vector, 0u);
    EXPECT_EQ(p.mcr, 0x03);
    EXPECT_EQ(p.base, 0x3F8);
    EXPECT_EQ(p.vector, 0x0C);
    EXPECT_EQ(p.irq_mask, 0x10);
    EXPECT_EQ(p.parity_errors, 2);
    EXPECT_EQ(m().vectors[0x0C], sim::bios_vector(0x0C));
    EXPECT_TRUE(m().pic.imr & 0x10);
    EXPECT_EQ(com1().mcr, 0x03);
    EXPECT_EQ(com1().lcr, 0x00);
    EXPECT_EQ(com1().ier, 0x00);
    EXPECT_TRUE(m().iflag);

    rs_close(0);  // a closed port: nothing
    rs_close(1);
    rs_close(2);
    rs_close(-1);
    EXPECT_TRUE(TraceIs(take_trace(), {}));
}

TEST_F(SimTest, CloseMasksTheIrqEvenIfItWasUnmaskedBefore)
{
    m().pic.imr = 0x00;
    ASSERT_EQ(rs_open(0, 0x03, 115200), 0);
    rs_close(0);
    EXPECT_EQ(m().pic.imr, 0x10);
}

TEST_F(SimTest, TwoPortsOnTheirOwnIrqsOpenAndCloseInEitherOrder)
{
    sim::Config config;
    config.bios_com[1] = 0x2F8;
    for (int first = 0; first < 2; first++) {
        fresh_machine(config);
        ASSERT_EQ(rs_open(0, 0x03, 115200), 0);
        ASSERT_EQ(rs_open(1, 0x03, 9600), 0);
        EXPECT_EQ(m().vectors[0x0C], entry0());
        EXPECT_EQ(m().vectors[0x0B], entry1());
        EXPECT_EQ(m().uart[1].dll, 12);
        rs_close(first);
        rs_close(1 - first);
        EXPECT_EQ(m().vectors[0x0C], sim::bios_vector(0x0C));
        EXPECT_EQ(m().vectors[0x0B], sim::bios_vector(0x0B));
        EXPECT_EQ(m().pic.imr & 0x18, 0x18);
    }
}

TEST_F(SimTest, SharedVectorIsRefusedSoCloseRestoresTheOriginal)
{
    sim::Config config;
    config.bios_com[0] = 0x2F8;
    config.bios_com[1] = 0x3E8;
    fresh_machine(config);
    ASSERT_EQ(rs_open(0, 0x03, 115200), 0);
    EXPECT_EQ(rs_open(1, 0x03, 115200), -1);
    rs_close(0);
    EXPECT_EQ(m().vectors[0x0B], sim::bios_vector(0x0B));
    // With the vector free again, port 1 may have it.
    EXPECT_EQ(rs_open(1, 0x03, 115200), 0);
    EXPECT_EQ(m().vectors[0x0B], entry1());
    rs_close(1);
    EXPECT_EQ(m().vectors[0x0B], sim::bios_vector(0x0B));
}

TEST_F(SimTest, ReopenAfterCloseDropsWhatWasLeftInTheRings)
{
    ASSERT_EQ(rs_open(0, 0x03, 115200), 0);
    send("abc");
    wait_chars(4);
    ASSERT_EQ(rs_ports[0].rx_count, 3);
    rs_close(0);
    EXPECT_EQ(rs_getc(0), 'a');  // still there after close
    ASSERT_EQ(rs_open(0, 0x03, 115200), 0);
    EXPECT_EQ(rs_ports[0].rx_count, 0);
    EXPECT_EQ(rs_getc(0), -1);
}

}  // namespace
