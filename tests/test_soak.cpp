// A long stream through the simulated PC, taken as the monitor takes it,
// with a character completing at every n-th boundary of the program: every
// interrupts-off section and every step between two of them is met by an
// interrupt many thousands of times over.
#include <stddef.h>

#include <algorithm>

#include "tests/sim_fixture.h"

namespace {

constexpr size_t SOAK_BYTES = 1u << 20;

// Every byte value 4096 times. Each block of 256 is a permutation of all
// values, shifted by the block number, so a lost, repeated or swapped
// block shows as well as a lost byte.
uint8_t soak_byte(size_t i)
{
    return (uint8_t)(i * 167 + (i >> 8));
}

class SoakTest : public SimTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(SoakTest, MebibyteOfEveryByteValueArrivesExactAndInOrder)
{
    ASSERT_EQ(rs_open(0, LCR_8N1, 115200), 0);
    PortRecord &p = rs_ports[0];
    m().inject_period = GetParam();

    // The line is paced: characters wait on it until a forced completion
    // brings them in, and the next block is put on the line only when the
    // last one is in and the ring has room for a whole block more. The
    // ring never fills, so every byte must arrive.
    constexpr size_t BLOCK = 256;
    uint8_t block[BLOCK];
    size_t on_line = 0, got = 0, first_wrong = SIZE_MAX;
    uint16_t max_waiting = 0;
    uint64_t give_up = m().now_ns + SOAK_BYTES * 50000ull;
    while (got < SOAK_BYTES && m().now_ns < give_up) {
        if (on_line < SOAK_BYTES && com1().line_in.empty() && p.rx_count <= RS_RING_SIZE / 2) {
            for (size_t i = 0; i < BLOCK; i++)
                block[i] = soak_byte(on_line + i);
            sim::line_send(0, block, BLOCK, 0, sim::NEVER / 2);
            on_line += BLOCK;
        }
        max_waiting = std::max(max_waiting, (uint16_t)p.rx_count);
        int16_t c = rs_getc(0);
        if (c < 0) {
            if (on_line == SOAK_BYTES && com1().line_in.empty() && !(com1().lsr & LSR_DR))
                break;  // all sent, nothing waiting: no more bytes can come
            sim::spend(sim::KEY_TEST_NS);
            continue;
        }
        if (c != soak_byte(got) && first_wrong == SIZE_MAX)
            first_wrong = got;
        got++;
    }

    EXPECT_EQ(got, SOAK_BYTES);
    
    EXPECT_EQ(first_wrong, SIZE_MAX) << "first wrong byte at " << first_wrong;
    ASSERT_LT(max_waiting, RS_RING_SIZE) << "the ring filled: the pacing does not do what it says";
    EXPECT_EQ(rs_getc(0), -1);
    EXPECT_EQ(p.rx_count, 0);
    EXPECT_EQ(p.rx_in, (uint16_t)SOAK_BYTES);
    EXPECT_EQ(p.rx_out, p.rx_in);
    EXPECT_EQ(p.parity_errors, 0);
    EXPECT_EQ(p.overrun_errors, 0);
    EXPECT_EQ(p.framing_errors, 0);
    EXPECT_EQ(com1().bytes_overrun, 0u);
    EXPECT_GE(m().interrupts_taken, SOAK_BYTES);
}

// One case per period, so that CTest runs them side by side.
INSTANTIATE_TEST_SUITE_P(Periods, SoakTest, ::testing::Values(1u, 2u, 3u, 7u),
                         [](const ::testing::TestParamInfo<uint32_t> &i) {
                             return "every_" + std::to_string(i.param) + "_boundaries";
                         });

}  // namespace
