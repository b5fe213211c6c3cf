// rs_service under random register values: thousands of interrupts, each
// with a random sequence of IIR reports and random LSR, RBR and MSR values,
// on a record whose rings start anywhere (empty, full, at the index wrap).
#include <string.h>

#include "tests/sim_fixture.h"

namespace {

// A fixed seed: a failure names its run, and the run comes back the same.
struct Rng {
    uint64_t state;
    uint32_t next()
    {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return (uint32_t)(state >> 33);
    }
    uint32_t below(uint32_t n) { return next() % n; }
    uint8_t byte() { return (uint8_t)next(); }
};

constexpr int RUNS = 4000;
constexpr uint16_t BASES[2] = {0x3F8, 0x2F8};

// A count from 0 to `limit`, often at an edge of the ring.
uint16_t random_count(Rng &rng, uint16_t limit)
{
    switch (rng.below(4)) {
    case 0: return 0;
    case 1: return (uint16_t)(limit - rng.below(3));
    default: return (uint16_t)rng.below(limit + 1u);
    }
}

// An index anywhere, often just before the wrap from 65535 to 0.
uint16_t random_index(Rng &rng)
{
    return rng.below(2) ? (uint16_t)(65535 - rng.below(8)) : (uint16_t)rng.next();
}

// One interrupt's worth of UART answers, scripted at `base`; what the
// record should show once it has been served.
struct Script {
    std::vector<uint8_t> received;  // RBR values, in order
    std::vector<uint8_t> lsrs;      // LSR values read with them
    unsigned thr_reports = 0;
    size_t reads = 0;  // answers scripted, of all four registers
};

Script script_interrupt(Rng &rng, uint16_t base)
{
    static const uint8_t reports[] = {IIR_MODEM_STATUS, IIR_THR_EMPTY, IIR_RX_DATA, IIR_LINE_STATUS};
    Script s;
    unsigned n = rng.below(16);
    for (unsigned i = 0; i < n; i++) {
        uint8_t iir = reports[rng.below(4)];
        sim::script_reads(base + UART_IIR, {iir});
        s.reads++;
        if (iir == IIR_MODEM_STATUS) {
            sim::script_reads(base + UART_MSR, {rng.byte()});
            s.reads++;
        } else if (iir == IIR_THR_EMPTY) {
            s.thr_reports++;
        } else {
            uint8_t lsr = rng.byte(), rbr = rng.byte();
            sim::script_reads(base + UART_LSR, {lsr});
            sim::script_reads(base + UART_RBR, {rbr});
            s.lsrs.push_back(lsr);
            s.received.push_back(rbr);
            s.reads += 2;
        }
    }
    // The report that ends the pass: 1, any other odd value, or a value
    // above 6 as a 16550 with FIFOs on gives.
    uint8_t last;
    do
        last = rng.byte();
    while (last == 0 || last == 2 || last == 4 || last == 6);
    sim::script_reads(base + UART_IIR, {last});
    s.reads++;
    return s;
}

unsigned count_lsr_bit(const std::vector<uint8_t> &lsrs, uint8_t bit)
{
    unsigned n = 0;
    for (uint8_t v : lsrs)
        n += (v & bit) != 0;
    return n;
}

class ServiceFuzzTest : public SimTest {
  protected:
    // Both records full of random bytes, the one served with rings that
    // hold their invariant.
    void randomise(Rng &rng, int k)
    {
        for (PortRecord &r : rs_ports) {
            uint8_t *bytes = (uint8_t *)&r;
            for (size_t i = 0; i < sizeof r; i++)
                bytes[i] = rng.byte();
        }
        PortRecord &p = rs_ports[k];
        p.base = BASES[k];
        p.rx_out = random_index(rng);
        p.rx_count = random_count(rng, RS_RING_SIZE);
        p.rx_in = (uint16_t)(p.rx_out + p.rx_count);
        p.tx_out = random_index(rng);
        p.tx_count = random_count(rng, RS_TX_LIMIT);
        p.tx_in = (uint16_t)(p.tx_out + p.tx_count);
    }
};

TEST_F(ServiceFuzzTest, RandomRegisterValuesKeepTheRingsAndTouchOnlyTheRecord)
{
    Rng rng{20240611};
    static PortRecord before[2], want[2];
    for (int run = 0; run < RUNS && !HasFailure(); run++) {
        SCOPED_TRACE("run " + std::to_string(run));
        int k = (int)rng.below(2);
        uint16_t base = BASES[k];
        randomise(rng, k);
        m().scripted_reads.clear();
        Script s = script_interrupt(rng, base);
        memcpy(before, rs_ports, sizeof before);

        m().iflag = false;
        start_trace();
        rs_service(&rs_ports[k]);
        std::vector<sim::Access> t = take_trace();

        // Entered and left with interrupts off, on for the pass, and one
        // end-of-interrupt at the very end.
        EXPECT_FALSE(m().iflag);
        ASSERT_GE(t.size(), 3u);
        EXPECT_EQ(t.front(), Sti());
        EXPECT_EQ(t[t.size() - 2], Cli());
        EXPECT_EQ(t.back(), Eoi());
        EXPECT_EQ(std::count(t.begin(), t.end(), Eoi()), 1);
        EXPECT_EQ(std::count(t.begin(), t.end(), Cli()), 1);
        EXPECT_EQ(std::count(t.begin(), t.end(), Sti()), 1);
        // Every scripted answer was read, none beyond: each report was
        // served with the reads that belong to it, and the last ended the pass.
        for (const auto &q : m().scripted_reads)
            EXPECT_TRUE(q.second.empty()) << "port 0x" << std::hex << q.first;
        EXPECT_EQ((size_t)std::count_if(t.begin(), t.end(), [](const sim::Access &a) { return a.op == sim::Op::In; }),
                  s.reads);

        // The only writes: THR, one byte per THR-empty report while bytes
        // were queued, in ring order, and the EOI.
        const PortRecord &b = before[k];
        std::vector<uint8_t> thr;
        for (const sim::Access &a : t) {
            if (a.op == sim::Op::In) {
                EXPECT_TRUE(a.port == base + UART_IIR || a.port == base + UART_LSR || a.port == base + UART_RBR ||
                            a.port == base + UART_MSR)
                    << a;
            } else if (a.op == sim::Op::Out) {
                if (a.port == base + UART_THR)
                    thr.push_back((uint8_t)a.value);
                else
                    EXPECT_EQ(a, Eoi());
            }
        }
        unsigned sent = std::min<unsigned>(s.thr_reports, b.tx_count);
        ASSERT_EQ(thr.size(), sent);
        for (unsigned i = 0; i < sent; i++)
            EXPECT_EQ(thr[i], b.tx_buf[(b.tx_out + i) & RS_RING_MASK]) << "byte " << i;

        // The ring invariant.
        const PortRecord &p = rs_ports[k];
        EXPECT_LE(p.rx_count, RS_RING_SIZE);
        EXPECT_EQ(p.rx_count, (uint16_t)(p.rx_in - p.rx_out));
        EXPECT_LE(p.tx_count, RS_TX_LIMIT);
        EXPECT_EQ(p.tx_count, (uint16_t)(p.tx_in - p.tx_out));

        // What the served record should hold: bytes stored while there was
        // room, the others counted as dropped up to 65535, every error bit
        // counted, the bytes sent taken from the ring. Everything else in both records, byte for byte, as before.
        memcpy(want, before, sizeof want);
        PortRecord &w = want[k];
        unsigned room = RS_RING_SIZE - b.rx_count;
        unsigned stored = std::min<unsigned>((unsigned)s.received.size(), room);
        for (unsigned i = 0; i < stored; i++)
            w.rx_buf[(b.rx_in + i) & RS_RING_MASK] = s.received[i];
        w.rx_in = (uint16_t)(b.rx_in + stored);
        w.rx_count = (uint16_t)(b.rx_count + stored);
        w.rx_dropped = (uint16_t)std::min<unsigned>(UINT16_MAX, b.rx_dropped + s.received.size() - stored);
        w.tx_out = (uint16_t)(b.tx_out + sent);
        w.tx_count = (uint16_t)(b.tx_count - sent);
        // Each error counter wraps; its companion keeps that it did.
        auto count_errors = [&](uint16_t &count, uint8_t &wrapped, uint8_t bit) {
            unsigned sum = count + count_lsr_bit(s.lsrs, bit);
            count = (uint16_t)sum;
            if (sum > UINT16_MAX)
                wrapped = 1;
        };
        count_errors(w.parity_errors, w.parity_wrapped, LSR_PE);
        count_errors(w.overrun_errors, w.overrun_wrapped, LSR_OE);
        count_errors(w.framing_errors, w.framing_wrapped, LSR_FE);
        EXPECT_EQ(memcmp(&want[k], &rs_ports[k], sizeof(PortRecord)), 0) << "served record";
        EXPECT_EQ(memcmp(&want[k ^ 1], &rs_ports[k ^ 1], sizeof(PortRecord)), 0) << "other record";
    }
}

}  // namespace
