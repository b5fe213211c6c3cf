// The key-reassignment guard on its own: byte streams in, console bytes
// out, judged by the ways consoles read ESC [ ... p.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "monitor/keyguard.h"
#include "tests/printable.h"

namespace {

constexpr char ESC = '\x1b';

// Feeds the bytes to a fresh guard and returns what it wrote.
std::string guarded(const std::string &in)
{
    memset(&keyguard, 0, sizeof keyguard);
    char *buf = nullptr;
    size_t len = 0;
    FILE *out = open_memstream(&buf, &len);
    FILE *saved = stdout;
    stdout = out;
    for (char c : in)
        keyguard_show((uint8_t)c);
    fflush(out);
    stdout = saved;
    std::string shown(buf, len);
    fclose(out);
    free(buf);
    return shown;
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

struct GuardCase {
    const char *name;
    std::string in, out;
};

void PrintTo(const GuardCase &c, std::ostream *os)
{
    *os << c.name;
}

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
    [](const ::testing::TestParamInfo<GuardCase> &i) { return std::string(i.param.name); });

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
