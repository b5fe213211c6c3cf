// rs_open, rs_set_baud and rs_close, access by access.
#include <string.h>

#include "tests/sim_fixture.h"

namespace {

// The divisor-latch window of rs_set_baud with LCR holding `lcr` before it.
std::vector<sim::Access> baud_window(uint16_t base, uint8_t lcr, uint8_t dlm, uint8_t dll)
{
    return {Cli(),
            In(base + UART_LCR, lcr),
            Out(base + UART_LCR, lcr | LCR_DLAB),
            Out(base + UART_DLM, dlm),
            Out(base + UART_DLL, dll),
            In(base + UART_LCR, lcr | LCR_DLAB),
            Out(base + UART_LCR, lcr),
            Sti()};
}

struct OpenCase {
    const char *name;
    uint16_t bios_com0;
    uint32_t baud;
    uint8_t vector, mask;
    bool uart_present;
    int dlm, dll;  // -1: the latch is not written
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
    config.bios_com[0] = c.bios_com0;
    fresh_machine(config);
    uint8_t imr_before = m().pic.imr;
    uint16_t b = c.bios_com0;
    start_trace();

    ASSERT_EQ(rs_open(0, 0x03, c.baud), 0);

    std::vector<sim::Access> want = {
        Bios(0, b),
        Out(b + UART_MCR, 0), Out(b + UART_LCR, 0), Out(b + UART_IER, 0),
        GetVect(c.vector, sim::bios_vector(c.vector)),
        SetVect(c.vector, entry0()),
    };
    if (c.dll >= 0) {
        // After the silencing writes LCR reads 0 on a present UART.
        auto w = baud_window(b, c.uart_present ? 0x00 : 0xFF, (uint8_t)c.dlm, (uint8_t)c.dll);
        if (!c.uart_present) {
            // Nothing answers: reads float high, and the writes follow them.
            w = {Cli(), In(b + UART_LCR, 0xFF), Out(b + UART_LCR, 0xFF), Out(b + UART_DLM, (uint8_t)c.dlm),
                 Out(b + UART_DLL, (uint8_t)c.dll), In(b + UART_LCR, 0xFF), Out(b + UART_LCR, 0x7F), Sti()};
        }
        want.insert(want.end(), w.begin(), w.end());
    }
    std::vector<sim::Access> rest = {
        Out(b + UART_LCR, 0x03), Out(b + UART_IER, 0x03), Out(b + UART_MCR, 0x0B),
        In(b + UART_IIR), In(b + UART_LSR), In(b + UART_RBR), In(b + UART_MSR),
        Cli(), In(PIC1_IMR, imr_before), Out(PIC1_IMR, imr_before & ~c.mask), Sti(),
    };
    want.insert(want.end(), rest.begin(), rest.end());
    EXPECT_TRUE(TraceIs(take_trace(), want));

    const PortRecord &p = rs_ports[0];
    EXPECT_EQ(p.base, b);
    EXPECT_EQ(p.vector, c.vector);
    EXPECT_EQ(p.irq_mask, c.mask);
    EXPECT_EQ(p.old_vector, sim::bios_vector(c.vector));
    EXPECT_EQ(p.mcr, 0x0B);
    EXPECT_EQ(m().vectors[c.vector], entry0());
    EXPECT_EQ(m().pic.imr & c.mask, 0);
    EXPECT_TRUE(m().iflag);
    if (c.uart_present) {
        sim::Uart *u = sim::uart_at(b);
        ASSERT_NE(u, nullptr);
        EXPECT_EQ(u->lcr, 0x03);
        EXPECT_EQ(u->ier, 0x03);
        EXPECT_EQ(u->mcr, 0x0B);
        if (c.dll >= 0) {
            EXPECT_EQ(u->dlm, c.dlm);
            EXPECT_EQ(u->dll, c.dll);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Bases, OpenTest,
    ::testing::Values(
        OpenCase{"com1_115200", 0x3F8, 115200, 0x0C, 0x10, true, 0x00, 0x01},
        OpenCase{"com2_base_first", 0x2F8, 115200, 0x0B, 0x08, true, 0x00, 0x01},
        OpenCase{"base_3e8_no_uart", 0x3E8, 115200, 0x0B, 0x08, false, 0x00, 0x01},
        OpenCase{"baud_300", 0x3F8, 300, 0x0C, 0x10, true, 0x01, 0x80},
        OpenCase{"baud_500_remainder_dropped", 0x3F8, 500, 0x0C, 0x10, true, 0x00, 230},
        OpenCase{"baud_1_low_16_bits", 0x3F8, 1, 0x0C, 0x10, true, 0xC2, 0x00},
        OpenCase{"baud_above_max", 0x3F8, 230400, 0x0C, 0x10, true, 0x00, 0x00},
        OpenCase{"baud_0_keeps_divisor", 0x3F8, 0, 0x0C, 0x10, true, -1, -1}),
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
    EXPECT_TRUE(TraceIs(take_trace(), baud_window(0x3F8, 0x03, 0x01, 0x80)));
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
    wait_ns(1000000);
    ASSERT_EQ(rs_ports[0].rx_count, 3);
    rs_close(0);
    EXPECT_EQ(rs_getc(0), 'a');  // still there after close
    ASSERT_EQ(rs_open(0, 0x03, 115200), 0);
    EXPECT_EQ(rs_ports[0].rx_count, 0);
    EXPECT_EQ(rs_getc(0), -1);
}

}  // namespace
