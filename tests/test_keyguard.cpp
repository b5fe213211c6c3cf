// The key-reassignment guard: byte streams in through the monitor's own
// drain pass, console bytes out, judged by the ways consoles read
// ESC [ ... p; and the pass's short paths held to the guard's rules in
// full.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "monitor/drain.h"
#include "monitor/keyguard.h"
#include "tests/named_case.h"
#include "tests/printable.h"
#include "tests/sim_fixture.h"

namespace {

constexpr char ESC = '\x1b';

// Standard output, from construction to taken(), collected in memory.
class Captured {
  public:
    Captured() : out_(open_memstream(&buf_, &len_)), saved_(stdout) { stdout = out_; }
    ~Captured()
    {
        if (out_)
            taken();
    }
    std::string taken()
    {
        fflush(out_);
        stdout = saved_;
        std::string shown(buf_, len_);
        fclose(out_);
        free(buf_);
        out_ = nullptr;
        return shown;
    }

  private:
    char *buf_ = nullptr;
    size_t len_ = 0;
    FILE *out_;
    FILE *saved_;
};

// A fresh machine, driver and guard, as at program start.
void fresh_start()
{
    zero_driver_state();
    sim::reset(sim::Config());
    memset(&keyguard, 0, sizeof keyguard);
}

// `bytes` arrive in the ring of the monitor's port, as the receive
// interrupt puts them there.
void arrive(const std::string &bytes)
{
    PortRecord &p = rs_ports[0];
    for (char c : bytes) {
        p.rx_buf[p.rx_in++ & RS_RING_MASK] = (uint8_t)c;
        p.rx_count++;
    }
}

// Runs the monitor's drain pass over the bytes, a ring's worth at a time,
// until the ring is empty; returns what it wrote. `passes` counts them.
std::string drained(const std::string &in, size_t *passes = nullptr)
{
    fresh_start();
    Captured out;
    size_t n = 0;
    for (size_t at = 0; at < in.size(); at += RS_RING_SIZE) {
        arrive(in.substr(at, RS_RING_SIZE));
        while (rs_ports[0].rx_count) {
            drain_pass();
            n++;
        }
    }
    if (passes)
        *passes = n;
    return out.taken();
}

// Feeds the bytes (those of value 0 left out, as the monitor leaves them)
// to a fresh guard's state machine alone, without the short paths.
std::string in_full(const std::string &in)
{
    fresh_start();
    Captured out;
    for (char c : in)
        if (c)
            keyguard_show_in_full((uint8_t)c);
    return out.taken();
}

std::string guarded(const std::string &in)
{
    return drained(in);
}

// How a console may read ESC [ parameters final: outside a quoted string a
// byte from 0x40 to 0x7E ends the sequence; a string ends at the quote
// that opened it.
struct Reading {
    const char *name;
    bool restarts_at_esc;  // else an ESC in the parameters is one more byte
    bool knows_single_quote;
};

const Reading READINGS[] = {
    {"restarts at ESC, \" only", true, false},
    {"no restart, \" and '", false, true},
    {"restarts at ESC, \" and '", true, true},
    {"no restart, \" only", false, false},
};

// Whether a console reading the stream this way would reassign a key.
bool reassigns(const std::string &s, const Reading &r)
{
    enum { TEXT, ESCAPE, PARAMS } at = TEXT;
    char quote = 0;
    for (char c : s) {
        if (c == ESC && (at == TEXT || r.restarts_at_esc)) {
            at = ESCAPE;
            continue;
        }
        if (at == ESCAPE) {
            at = c == '[' ? PARAMS : TEXT;
            quote = 0;
        } else if (at == PARAMS) {
            if (quote) {
                if (c == quote)
                    quote = 0;
            } else if (c == '"' || (r.knows_single_quote && c == '\'')) {
                quote = c;
            } else if (c >= 0x40 && c <= 0x7E) {
                if (c == 'p')
                    return true;
                at = TEXT;
            }
        }
    }
    return false;
}

// The readings under which a console would reassign a key, by name.
std::string reassigning_readings(const std::string &s)
{
    std::string names;
    for (const Reading &r : READINGS)
        if (reassigns(s, r))
            names += std::string(names.empty() ? "" : "; ") + r.name;
    return names;
}

bool is_subsequence(const std::string &part, const std::string &whole)
{
    size_t i = 0;
    for (size_t j = 0; i < part.size() && j < whole.size(); j++)
        if (part[i] == whole[j])
            i++;
    return i == part.size();
}

struct GuardCase : NamedCase {
    std::string in, out;
};

class Guard : public ::testing::TestWithParam<GuardCase> {};

TEST_P(Guard, ShowsWhatNoConsoleTakesForAReassignment)
{
    std::string out = guarded(GetParam().in);
    EXPECT_EQ(printable(out), printable(GetParam().out));
    EXPECT_EQ(reassigning_readings(out), "");
}

const std::string ECHO = "\"ECHO x > X.TXT\"";
const std::string ONES_61 = std::string(61, '1');
const std::string ONES_62 = std::string(62, '1');
const std::string X_70 = std::string(70, 'x');

INSTANTIATE_TEST_SUITE_P(
    Streams, Guard,
    ::testing::Values(
        // ESC inside a held sequence: what is held is dropped, holding starts again.
        GuardCase{"esc_inside_parameters", "\x1b[\x1b[107;" + ECHO + ";13p", ""},
        GuardCase{"esc_inside_single_quotes", "\x1b['\x1b[106;" + ECHO + ";13p'm", "'m"},
        GuardCase{"esc_inside_double_quotes_then_colour", "\x1b[\"abc\x1b[1mX", "\x1b[1mX"},
        GuardCase{"esc_after_readings_parted", "\x1b['x\x1b[1m", "\x1b[1m"},
        GuardCase{"second_esc_drops_the_first", "\x1b\x1b[1p[1p", "[1p"},
        GuardCase{"esc_esc_other", "\x1b\x1bX", "\x1bX"},
        // Quotes.
        GuardCase{"dont_in_double_quotes_reassigns", "\x1b[0;68;\"don't\";13pA", "A"},
        GuardCase{"dont_in_double_quotes_colour", "\x1b[\"don't\"mA", "\x1b[\"don't\"mA"},
        GuardCase{"single_quoted_command", "\x1b['x';13pok", "ok"},
        GuardCase{"p_final_only_without_single_quotes", "\x1b['p'mA", "A"},
        GuardCase{"p_final_only_with_single_quotes", "\x1b['\"'p\"mA", "A"},
        GuardCase{"readings_part_without_p", "\x1b['a'mZ", "Z"},
        // ~ is a final byte as much as a letter: here it ends one reading alone.
        GuardCase{"tilde_ends_one_reading_only", "\x1b['~'mZ", "Z"},
        GuardCase{"quoted_final_bytes", "\x1b[\"m;p\"m", "\x1b[\"m;p\"m"},
        GuardCase{"quotes_in_text", "don't \"p\" 'p'", "don't \"p\" 'p'"},
        // Other sequences and text pass whole and in order.
        GuardCase{"tilde_ends_then_p_is_text", "\x1b[2~p", "\x1b[2~p"},
        GuardCase{"colour", "\x1b[1;31mred\x1b[0m", "\x1b[1;31mred\x1b[0m"},
        GuardCase{"cursor", "\x1b[10;20H\x1b[2J\x1b[>5h\x1b[sp", "\x1b[10;20H\x1b[2J\x1b[>5h\x1b[sp"},
        GuardCase{"esc_then_other", "\x1b""7x\x1b(B\x1b""8\x1b", "\x1b""7x\x1b(B\x1b""8"},  // the lone last ESC stays held
        GuardCase{"numeric_reassignment_between_text", "A\x1b[65;66pB", "AB"},
        GuardCase{"controls_and_high_bytes_in_parameters", "\x1b[1\r\xff;2H", "\x1b[1\r\xff;2H"},
        // The bound: 64 bytes pass, a sequence that reaches 64 held bytes is dropped.
        GuardCase{"longest_held", "\x1b[" + ONES_61 + "m", "\x1b[" + ONES_61 + "m"},
        GuardCase{"one_too_long", "\x1b[" + ONES_62 + "m", "m"},
        GuardCase{"overlong_quote", "\x1b[\"" + X_70 + "\"p", X_70.substr(61) + "\"p"},
        GuardCase{"overlong_then_reassignment", "\x1b[" + ONES_62 + "\x1b[1p", ""}),
    ::testing::PrintToStringParamName());

// The hostile rows are reassignments to some console, so the table shows the fault.
TEST(Guard, HostileRowsReassignUnguarded)
{
    for (const std::string &in : {"\x1b[\x1b[107;" + ECHO + ";13p", "\x1b['\x1b[106;" + ECHO + ";13p'm",
                                  std::string("\x1b['p'm"), std::string("\x1b['\"'p\"m"),
                                  std::string("\x1b\x1b[1p[1p")})
        EXPECT_NE(reassigning_readings(in), "") << printable(in);
}

// Random streams over the bytes that matter: no reading finds a
// reassignment in what is shown, which is the input less some bytes, and
// a stream without ESC is shown unchanged.
TEST(Guard, RandomStreamsReassignNothing)
{
    static const char ALPHABET[] = "\x1b[\"';13pm~x";
    std::mt19937 rng(20240601);
    int checked = 0;
    for (int n = 0; n < 20000; n++) {
        std::string in = rng() % 2 ? "\x1b[" : "";
        for (size_t len = 1 + rng() % 24; len > 0; len--)
            in += ALPHABET[rng() % (sizeof ALPHABET - 1)];
        std::string out = guarded(in);
        std::string found = reassigning_readings(out);
        ASSERT_EQ(found, "") << "in: " << printable(in) << "\nout: " << printable(out);
        ASSERT_TRUE(is_subsequence(out, in)) << "in: " << printable(in) << "\nout: " << printable(out);
        if (in.find(ESC) == std::string::npos) {
            ASSERT_EQ(out, in);
        }
        checked += found.empty() && in != out;
    }
    EXPECT_GT(checked, 1000);  // plenty of streams had something dropped
}

// Random mixes of text and sequences every console reads alike come out
// unchanged.
TEST(Guard, RandomHarmlessStreamsPassUnchanged)
{
    static const char *const PIECES[] = {
        "x", "p", "'", "\"", "[", ";", "~", "\x1b[1;31m", "\x1b[2J", "\x1b[>5h", "\x1b[2~", "\x1b[\"a'p\"m", "\x1bX", "\x1b(",
    };
    std::mt19937 rng(7);
    for (int n = 0; n < 5000; n++) {
        std::string in;
        for (size_t len = 1 + rng() % 12; len > 0; len--)
            in += PIECES[rng() % (sizeof PIECES / sizeof PIECES[0])];
        ASSERT_EQ(printable(guarded(in)), printable(in));
    }
}

}  // namespace

// The program's way (the drain pass between sequences, keyguard_step's
// held parameter byte) against the guard's state machine alone, on random
// streams of every byte value and of the fragments the short paths take or
// must refuse: the same output, and the guard in the same state after.
TEST(Guard, ShortPathsShowWhatTheStateMachineAloneShows)
{
    static const char *const FRAGMENTS[] = {
        "\x1b", "\x1b[", "[", "0", "9", ";", "?", ">", ":", "/", "@", "\"", "'", "p", "m", "~", "Z", "\x7f", "\n",
        "\x1b[1;31m", "\x1b[0m", "\x1b[2~", "\x1b[\"a'p\"m", "\x1b['x';13p",
    };
    std::mt19937 rng(22);
    size_t total = 0;
    for (int n = 0; n < 100; n++) {
        std::string in;
        while (in.size() < 3000) {
            switch (rng() % 4) {
            case 0:  // any byte value
                in += (char)(rng() % 256);
                break;
            case 1:  // a run of parameter bytes, now and then past the longest held
                in += std::string(1 + rng() % 70, (char)('0' + rng() % 16));
                break;
            default:
                in += FRAGMENTS[rng() % (sizeof FRAGMENTS / sizeof FRAGMENTS[0])];
            }
        }
        total += in.size();
        std::string full = in_full(in);
        Keyguard after_full = keyguard;
        std::string program = drained(in);
        ASSERT_EQ(printable(program), printable(full)) << "stream " << n;
        ASSERT_EQ(keyguard.state, after_full.state) << "stream " << n;
        ASSERT_EQ(keyguard.held_len, after_full.held_len) << "stream " << n;
        ASSERT_EQ(std::string((char *)keyguard.held, keyguard.held_len),
                  std::string((char *)after_full.held, after_full.held_len)) << "stream " << n;
    }
    EXPECT_GE(total, 300000u);
}
