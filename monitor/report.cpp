// The report at the end of a run. Its lines go to standard error, which
// stays on the console when standard output goes to a file: a capture that
// is not complete must not pass for one when the status is 0.
#include <stddef.h>
#include <stdint.h>

#include "monitor/report.h"
#include "platform/ending.h"
#include "serial/rs232.h"

namespace {

constexpr int16_t REPORT_PORT = 0;

// A console of 80 columns that is given a character in its last column
// moves the cursor to the next row at once, and the line's CR LF then
// leaves an empty row: so no line is wider than 79.
constexpr size_t SCREEN_COLUMNS = 79;

// In a line's text, the place of its next number, by the kind of number,
// with the most columns each kind can take.
constexpr char COUNT_MARK = '\1';  // a count of the driver: 0 to 65534, or 65535+
constexpr size_t COUNT_COLUMNS = 6;
constexpr char SUM_MARK = '\2';  // the sum of the lost bytes: at most 65535 + 65536 + 65535
constexpr size_t SUM_COLUMNS = 6;
constexpr uint32_t SUM_TOP = 999999;
constexpr char LONG_MARK = '\3';  // any 32-bit count
constexpr size_t LONG_COLUMNS = 10;
constexpr char WORDS_MARK = '\4';  // the words given with the line
constexpr size_t WORDS_COLUMNS = STDOUT_LOSS_CAUSE_COLUMNS;

// A count of the driver at or past 65535 is shown as 65535+: "65535 or
// more". The ring-full count stops at 65535, and an error counter that
// wrapped is only known to have passed it.
constexpr uint32_t COUNT_TOP = 65535;

// The lines. The loss is exact only while no overrun is in it: an overrun
// report stands for one or more bytes that the UART overwrote, and the
// driver counts reports, not bytes.
enum Line { LOST_RING_FULL, LOST_AT_LEAST, LINE_ERRORS, NOT_WRITTEN, LINE_COUNT };
constexpr const char *LINES[LINE_COUNT] = {
    "MONITOR: \2 bytes lost with the ring full\r\n",
    "MONITOR: at least \2 bytes lost: \1 with the ring full, \1 overruns\r\n",
    "MONITOR: \1 framing, \1 parity errors\r\n",
    "MONITOR: \3 bytes not written: \4\r\n",
};

constexpr bool is_mark(char c)
{
    return c == COUNT_MARK || c == SUM_MARK || c == LONG_MARK;
}

// The columns of `text` at its widest numbers, its CR LF not counted.
constexpr size_t widest(const char *text)
{
    size_t columns = 0;
    for (; *text; text++) {
        if (*text == COUNT_MARK)
            columns += COUNT_COLUMNS;
        else if (*text == SUM_MARK)
            columns += SUM_COLUMNS;
        else if (*text == LONG_MARK)
            columns += LONG_COLUMNS;
        else if (*text == WORDS_MARK)
            columns += WORDS_COLUMNS;
        else if (*text != '\r' && *text != '\n')
            columns++;
    }
    return columns;
}

constexpr size_t widest_line()
{
    size_t most = 0;
    for (const char *text : LINES)
        most = widest(text) > most ? widest(text) : most;
    return most;
}

static_assert(widest_line() <= SCREEN_COLUMNS, "a line of the report is wider than the screen");

// `value` in decimal at `at`; returns the end.
char *put_decimal(char *at, uint32_t value)
{
    if (value >= 10)
        at = put_decimal(at, value / 10);
    *at = (char)('0' + value % 10);
    return at + 1;
}

// Writes line `which` to standard error, each number's mark in it replaced
// by the next of `numbers` (the runtime's printf knows no %u), and the
// words' mark by at most WORDS_COLUMNS characters of `words`. The first line
// said starts on a row of its own: the last byte shown may have left the
// cursor inside a line of the capture.
void say(Line which, const uint32_t *numbers, const char *words = "")
{
    static bool said;
    char line[2 + widest_line() + 2];  // the first line's CR LF, the widest line, its CR LF
    char *at = line;
    if (!said) {
        said = true;
        *at++ = '\r';
        *at++ = '\n';
    }
    for (const char *text = LINES[which]; *text; text++) {
        if (*text == WORDS_MARK) {
            for (size_t n = 0; n < WORDS_COLUMNS && words[n]; n++)
                *at++ = words[n];
            continue;
        }
        if (!is_mark(*text)) {
            *at++ = *text;
            continue;
        }
        uint32_t value = *numbers++;
        if (*text == COUNT_MARK && value >= COUNT_TOP) {
            at = put_decimal(at, COUNT_TOP);
            *at++ = '+';
        } else {
            at = put_decimal(at, *text == SUM_MARK && value > SUM_TOP ? SUM_TOP : value);
        }
    }
    error_write(line, (uint16_t)(at - line));
}

// The least that a wrapping error counter stands for.
uint32_t at_least(uint16_t count, uint8_t wrapped)
{
    return wrapped ? 65536u + count : count;
}

}  // namespace

void report_losses(void)
{
    uint32_t not_written = stdout_not_written();  // what standard output held goes out first
    const PortRecord &p = rs_ports[REPORT_PORT];
    uint32_t overruns = at_least(p.overrun_errors, p.overrun_wrapped);
    uint32_t lost = p.rx_dropped + overruns;
    if (overruns || p.rx_dropped == COUNT_TOP) {
        const uint32_t numbers[] = {lost, p.rx_dropped, overruns};
        say(LOST_AT_LEAST, numbers);
    } else if (lost) {
        say(LOST_RING_FULL, &lost);
    }
    uint32_t framing = at_least(p.framing_errors, p.framing_wrapped);
    uint32_t parity = at_least(p.parity_errors, p.parity_wrapped);
    if (framing | parity) {
        const uint32_t numbers[] = {framing, parity};
        say(LINE_ERRORS, numbers);
    }
    if (not_written)
        say(NOT_WRITTEN, &not_written, stdout_loss_cause());
}
