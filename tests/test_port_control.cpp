// rs_open, rs_set_baud and rs_close, access by access.
#include <string.h>

#include "tests/named_case.h"
#include "tests/sim_fixture.h"

namespace {

// IMR as the machine starts, like DOS leaves it: IRQ3, 4, 5 and 7 masked.
constexpr uint8_t IMR_AT_START = 0xB8;

constexpr uint16_t B = COM1_BASE;

struct OpenCase : NamedCase {
    uint16_t base;  // the BIOS table's first entry, and where a UART answers
    uint32_t baud;
    uint8_t vector, irq_mask;
    int divisor;  // the latch afterwards; -1: left alone
};

class OpenTest : public SimTest, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(OpenTest, ProgramsUartVectorAndMaskInOrder)
{
    const OpenCase &c = GetParam();
    sim::Config config;
    config.bios_com[0] = c.base;
    if (c.base != config.uarts[0].base && c.base != config.uarts[1].base)
        config.uarts[0].base = c.base;
    fresh_machine(config);
    ASSERT_EQ(m().pic.imr, IMR_AT_START);
    start_trace();

    ASSERT_EQ(rs_open(0, LCR_8N1, c.baud), 0);

    PortSteps steps;
    steps.base = c.base;
    steps.vector = c.vector;
    steps.irq_mask = c.irq_mask;
    steps.entry = entry0();
    steps.divisor = c.divisor;
    EXPECT_TRUE(TraceIs(take_trace(), open_trace(steps)));
    const PortRecord &p = rs_ports[0];
    EXPECT_EQ(p.base, c.base);
    EXPECT_EQ(p.vector, c.vector);
    EXPECT_EQ(p.irq_mask, c.irq_mask);
    EXPECT_EQ(p.old_vector, sim::bios_vector(c.vector));
    EXPECT_EQ(p.mcr, MCR_DTR | MCR_RTS | MCR_OUT2);
    EXPECT_EQ(m().vectors[c.vector], entry0());
    EXPECT_EQ(m().pic.imr & c.irq_mask, 0);
    EXPECT_TRUE(m().iflag);
    sim::Uart *u = sim::uart_at(c.base);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->lcr, LCR_8N1);
    EXPECT_EQ(u->ier, IER_ERBFI | IER_ETBEI);
    EXPECT_EQ(u->mcr, MCR_DTR | MCR_RTS | MCR_OUT2);
    EXPECT_EQ(u->divisor(), c.divisor >= 0 ? c.divisor : 0x000C);
}

INSTANTIATE_TEST_SUITE_P(
    Bases, OpenTest,
    ::testing::Values(
        OpenCase{"com1_115200", 0x3F8, 115200, IRQ4_VECTOR, IRQ4_MASK, 0x0001},
        OpenCase{"com2_base_first", 0x2F8, 115200, IRQ3_VECTOR, IRQ3_MASK, 0x0001},
        OpenCase{"base_3e8", 0x3E8, 115200, IRQ3_VECTOR, IRQ3_MASK, 0x0001},
        OpenCase{"baud_300", 0x3F8, 300, IRQ4_VECTOR, IRQ4_MASK, 0x0180},
        OpenCase{"baud_500_remainder_dropped", 0x3F8, 500, IRQ4_VECTOR, IRQ4_MASK, 230},
        OpenCase{"baud_1_low_16_bits", 0x3F8, 1, IRQ4_VECTOR, IRQ4_MASK, 0xC200},
        OpenCase{"baud_above_max", 0x3F8, 230400, IRQ4_VECTOR, IRQ4_MASK, 0x0000},
        OpenCase{"baud_0_keeps_divisor", 0x3F8, 0, IRQ4_VECTOR, IRQ4_MASK, -1}),
    ::testing::PrintToStringParamName());


TEST_F(SimTest, OpenResetsRingFieldsButKeepsErrorCountersAndRings)
{
    PortRecord &p = rs_ports[0];
    p.rx_in = 7, p.rx_out = 5, p.rx_count = 2, p.tx_in = 9, p.tx_out = 8, p.tx_count = 1;
    p.parity_errors = 3, p.overrun_errors = 4, p.framing_errors = 5, p.rx_dropped = 6;
    p.parity_wrapped = p.overrun_wrapped = p.framing_wrapped = 1;
    p.rx_buf[0] = 0xAA, p.tx_buf[1023] = 0xBB;
    ASSERT_EQ(rs_open(0, LCR_8N1, 115200), 0);
    EXPECT_EQ(p.rx_in | p.rx_out | p.rx_count | p.tx_in | p.tx_out | p.tx_count, 0);
    EXPECT_EQ(p.parity_errors, 3);
    EXPECT_EQ(p.overrun_errors, 4);
    EXPECT_EQ(p.framing_errors, 5);
    EXPECT_EQ(p.rx_dropped, 6);
    EXPECT_EQ(p.parity_wrapped & p.overrun_wrapped & p.framing_wrapped, 1);
    EXPECT_EQ(p.rx_buf[0], 0xAA);
    EXPECT_EQ(p.tx_buf[1023], 0xBB);
}

TEST_F(SimTest, OpenLeavesDivisorAloneForBaudZero)
{
    sim::UartSetup found;
    found.divisor = 0x0030;
    com1().set_up(found, m().now_ns);
    ASSERT_EQ(rs_open(0, LCR_8N1, 0), 0);
    EXPECT_EQ(com1().divisor(), 0x0030);
}

// Refusals: the result is -1 and nothing in the table, the vectors, the
// 8259 or any UART changes.
struct RefusalCase : NamedCase {
    uint16_t bios0, bios1;
    bool uarts;          // false: no UART answers anywhere
    int16_t open_first;  // a port opened beforehand, or -1
    int16_t port;
    std::vector<sim::Access> trace;
};

class RefusalTest : public SimTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusalTest, ChangesNothing)
{
    const RefusalCase &c = GetParam();
    sim::Config config;
    config.bios_com[0] = c.bios0;
    config.bios_com[1] = c.bios1;
    config.uarts[0] = {0x3E8, 3};  // so that every address the rows list has a UART
    config.uarts[1] = {0x2F8, 3};
    if (!c.uarts)
        config.uarts[0].base = config.uarts[1].base = 0;
    fresh_machine(config);
    if (c.open_first >= 0) {
        ASSERT_EQ(rs_open(c.open_first, LCR_8N1, 115200), 0);
    }
    PortRecord before[RS_PORT_COUNT];
    memcpy(before, rs_ports, sizeof before);
    uint32_t vectors[256];
    memcpy(vectors, m().vectors, sizeof vectors);
    sim::Pic pic = m().pic;
    sim::Uart u0 = m().uart[0], u1 = m().uart[1];
    start_trace();

    EXPECT_EQ(rs_open(c.port, LCR_8N1, 115200), -1);

    EXPECT_TRUE(TraceIs(take_trace(), c.trace));
    EXPECT_EQ(memcmp(before, rs_ports, sizeof before), 0);
    EXPECT_EQ(memcmp(vectors, m().vectors, sizeof vectors), 0);
    EXPECT_EQ(m().pic.imr, pic.imr);
    EXPECT_EQ(m().pic.irr, pic.irr);
    for (int i = 0; i < 2; i++) {
        const sim::Uart &now = m().uart[i], &was = i ? u1 : u0;
        EXPECT_EQ(now.lcr, was.lcr) << i;
        EXPECT_EQ(now.mcr, was.mcr) << i;
        EXPECT_EQ(now.ier, was.ier) << i;
        EXPECT_EQ(now.divisor(), was.divisor()) << i;
        EXPECT_EQ(now.iir, was.iir) << i;
    }
}

// Where no UART answers, LCR and MCR read FFh: the open looks at both and
// goes no further.
std::vector<sim::Access> no_uart(uint16_t bios_offset, uint16_t base)
{
    return {Bios(bios_offset, base), In(base + UART_LCR, ISA_NO_DEVICE), In(base + UART_MCR, ISA_NO_DEVICE)};
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, RefusalTest,
    ::testing::Values(
        RefusalCase{"port_2", 0x2F8, 0x3E8, true, -1, 2, {}},
        RefusalCase{"port_minus_1", 0x2F8, 0x3E8, true, -1, -1, {}},
        RefusalCase{"bios_lists_no_port_1", 0x2F8, 0, true, -1, 1, {Bios(2, 0)}},
        RefusalCase{"bios_lists_no_port_0", 0, 0, true, -1, 0, {Bios(0, 0)}},
        RefusalCase{"already_open", 0x2F8, 0, true, 0, 0, {}},
        RefusalCase{"vector_held_by_other_port", 0x2F8, 0x3E8, true, 0, 1, {Bios(2, 0x3E8)}},
        RefusalCase{"no_uart_at_3f8", 0x3F8, 0, false, -1, 0, no_uart(0, 0x3F8)},
        RefusalCase{"no_uart_at_2f8", 0x3F8, 0x2F8, false, -1, 1, no_uart(2, 0x2F8)}),
    ::testing::PrintToStringParamName());

TEST_F(SimTest, SetBaudOnOpenPortSetsDlabOnlyAroundTheLatch)
{
    ASSERT_EQ(rs_open(0, LCR_8N1, 115200), 0);
    start_trace();
    rs_set_baud(0, 300);
    EXPECT_TRUE(TraceIs(take_trace(), baud_window(B, LCR_8N1, LCR_8N1 | LCR_DLAB, 0x0180)));
    EXPECT_EQ(com1().lcr, LCR_8N1);
    EXPECT_TRUE(m().iflag);
}

TEST_F(SimTest, SetBaudTouchesNothingWithoutAPort)
{
    start_trace();
    rs_set_baud(0, 9600);   // never opened: base 0
    rs_set_baud(2, 9600);
    rs_set_baud(-1, 9600);
    EXPECT_TRUE(TraceIs(take_trace(), {}));
    ASSERT_EQ(rs_open(0, LCR_8N1, 115200), 0);
    start_trace();
    rs_set_baud(0, 0);
    EXPECT_TRUE(TraceIs(take_trace(), {}));
}

// After a close the port keeps its base address: the divisor can be set
// for the next open, as on a port that is open.
TEST_F(SimTest, SetBaudAfterCloseProgramsTheLatch)
{
    ASSERT_EQ(rs_open(0, LCR_8N1, 115200), 0);
    rs_close(0);
    start_trace();
    rs_set_baud(0, 300);
    // LCR is 0 again, as the open found it on a fresh machine.
    EXPECT_TRUE(TraceIs(take_trace(), baud_window(B, 0x00, LCR_DLAB, 0x0180)));
    EXPECT_EQ(com1().divisor(), 0x0180);
}

TEST_F(SimTest, CloseUndoesOpenInReverseOrder)
{
    ASSERT_EQ(rs_open(0, LCR_8N1, 115200), 0);
    PortRecord &p = rs_ports[0];
    p.parity_errors = 2;
    start_trace();

    rs_close(0);

    PortSteps steps;
    EXPECT_TRUE(TraceIs(take_trace(), close_trace(steps)));
    EXPECT_EQ(p.old_vector, 0u);
    EXPECT_EQ(p.mcr, MCR_DTR | MCR_RTS);
    EXPECT_EQ(p.base, B);
    EXPECT_EQ(p.vector, IRQ4_VECTOR);
    EXPECT_EQ(p.irq_mask, IRQ4_MASK);
    EXPECT_EQ(p.parity_errors, 2);
    EXPECT_EQ(m().vectors[IRQ4_VECTOR], sim::bios_vector(IRQ4_VECTOR));
    EXPECT_EQ(m().pic.imr, IMR_AT_START);
    EXPECT_EQ(com1().mcr, MCR_DTR | MCR_RTS);
    EXPECT_EQ(com1().ier, 0x00);
    EXPECT_TRUE(m().iflag);

    rs_close(0);  // a closed port: nothing
    rs_close(1);
    rs_close(2);
    rs_close(-1);
    EXPECT_TRUE(TraceIs(take_trace(), {}));
}

// An earlier program left the port's UART and its IRQ's mask bit as a
// row says. After an open and a close, LCR, the divisor and the mask bit
// are as they were, MCR holds DTR and RTS, IER 0, and a byte sent then goes
// out in the word length the earlier program set.
struct FoundCase : NamedCase {
    uint16_t base;
    uint8_t lcr;
    uint16_t divisor;
    uint8_t imr;
};

class FoundStateTest : public SimTest, public ::testing::WithParamInterface<FoundCase> {};

TEST_P(FoundStateTest, CloseLeavesLineSettingsAndMaskBitAsTheOpenFoundThem)
{
    const FoundCase &c = GetParam();
    sim::Config config;
    config.bios_com[0] = c.base;
    fresh_machine(config);
    sim::Uart &u = *sim::uart_at(c.base);
    sim::UartSetup found;
    found.lcr = c.lcr;
    found.divisor = c.divisor;
    u.set_up(found, m().now_ns);
    m().pic.imr = c.imr;
    PortSteps steps;
    steps.base = c.base;
    steps.vector = c.base == COM1_BASE ? IRQ4_VECTOR : IRQ3_VECTOR;
    steps.irq_mask = c.base == COM1_BASE ? IRQ4_MASK : IRQ3_MASK;
    steps.entry = entry0();
    steps.lcr_found = c.lcr;
    steps.divisor_found = c.divisor;
    steps.imr = c.imr;
    start_trace();

    ASSERT_EQ(rs_open(0, LCR_8N1, 115200), 0);
    // With the IRQ unmasked already, the THR-empty report comes in as soon
    // as MCR turns OUT2 on, and the trace holds its service too.
    if (c.imr & steps.irq_mask) {
        EXPECT_TRUE(TraceIs(take_trace(), open_trace(steps)));
    }
    take_trace();
    EXPECT_EQ(u.lcr, LCR_8N1);
    EXPECT_EQ(u.divisor(), 1);
    rs_close(0);

    EXPECT_TRUE(TraceIs(take_trace(), close_trace(steps)));
    EXPECT_EQ(u.lcr, c.lcr);
    EXPECT_EQ(u.divisor(), c.divisor);
    EXPECT_EQ(m().pic.imr, c.imr);
    EXPECT_EQ(u.mcr, MCR_DTR | MCR_RTS);
    EXPECT_EQ(u.ier, 0);
    EXPECT_EQ(m().vectors[steps.vector], sim::bios_vector(steps.vector));
    EXPECT_TRUE(m().iflag);

    // The next program sends with the chip as it left it.
    if (c.lcr & LCR_DLAB)
        return;
    sim::io_write(c.base + UART_THR, 0xC1);
    wait_ns(2 * u.char_time_ns());
    EXPECT_EQ(u.take_sent(), std::vector<uint8_t>{(uint8_t)(0xC1 & (0xFF >> (3 - (c.lcr & LCR_WLS_MASK))))});
}

INSTANTIATE_TEST_SUITE_P(
    Found, FoundStateTest,
    ::testing::Values(
        // 7E1 at 2400 baud, IRQ4 unmasked for a device of its own.
        FoundCase{"com1_7e1_2400_irq4_in_use", COM1_BASE, 0x1A, 0x0030, 0xE0},
        FoundCase{"com1_8n1_9600_irq4_masked", COM1_BASE, LCR_8N1, 0x000C, IMR_AT_START},
        FoundCase{"com1_5_bits_everything_unmasked", COM1_BASE, 0x00, 0x0001, 0x00},
        FoundCase{"com1_dlab_left_set", COM1_BASE, LCR_DLAB | LCR_8N1, 0x0060, IMR_AT_START},
        // LCR reads FFh as the floating bus would, but MCR answers: a UART.
        FoundCase{"com1_lcr_all_ones", COM1_BASE, 0xFF, 0x0001, IMR_AT_START},
        FoundCase{"port_0_at_2f8_irq3_in_use", 0x2F8, 0x07, 0x0180, 0xF0}),
    ::testing::PrintToStringParamName());

TEST_F(SimTest, TwoPortsOnTheirOwnIrqsOpenAndCloseInEitherOrder)
{
    sim::Config config;
    config.bios_com[1] = 0x2F8;
    for (int first = 0; first < 2; first++) {
        fresh_machine(config);
        ASSERT_EQ(rs_open(0, LCR_8N1, 115200), 0);
        ASSERT_EQ(rs_open(1, LCR_8N1, 9600), 0);
        EXPECT_EQ(m().vectors[IRQ4_VECTOR], entry0());
        EXPECT_EQ(m().vectors[IRQ3_VECTOR], entry1());
        EXPECT_EQ(m().uart[1].divisor(), 12);
        rs_close(first);
        rs_close(1 - first);
        EXPECT_EQ(m().vectors[IRQ4_VECTOR], sim::bios_vector(IRQ4_VECTOR));
        EXPECT_EQ(m().vectors[IRQ3_VECTOR], sim::bios_vector(IRQ3_VECTOR));
        EXPECT_EQ(m().pic.imr, IMR_AT_START);
    }
}

TEST_F(SimTest, SharedVectorIsRefusedSoCloseRestoresTheOriginal)
{
    sim::Config config;
    config.bios_com[0] = 0x2F8;
    config.bios_com[1] = 0x3E8;
    config.uarts[0] = {0x3E8, 3};
    fresh_machine(config);
    ASSERT_EQ(rs_open(0, LCR_8N1, 115200), 0);
    EXPECT_EQ(rs_open(1, LCR_8N1, 115200), -1);
    rs_close(0);
    EXPECT_EQ(m().vectors[IRQ3_VECTOR], sim::bios_vector(IRQ3_VECTOR));
    // With the vector free again, port 1 may have it.
    EXPECT_EQ(rs_open(1, LCR_8N1, 115200), 0);
    EXPECT_EQ(m().vectors[IRQ3_VECTOR], entry1());
    rs_close(1);
    EXPECT_EQ(m().vectors[IRQ3_VECTOR], sim::bios_vector(IRQ3_VECTOR));
}

TEST_F(SimTest, ReopenAfterCloseDropsWhatWasLeftInTheRings)
{
    ASSERT_EQ(rs_open(0, LCR_8N1, 115200), 0);
    send("abc");
    wait_chars(4);
    ASSERT_EQ(rs_ports[0].rx_count, 3);
    rs_close(0);
    EXPECT_EQ(rs_getc(0), 'a');  // still there after close
    ASSERT_EQ(rs_open(0, LCR_8N1, 115200), 0);
    EXPECT_EQ(rs_ports[0].rx_count, 0);
    EXPECT_EQ(rs_getc(0), -1);
}

}  // namespace
