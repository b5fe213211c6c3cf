// Receive-only serial monitor: shows every byte that arrives on the first
// serial port, bytes of value 0 excepted, until Esc is pressed.
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "monitor/drain.h"
#include "monitor/keyguard.h"
#include "platform/console.h"
#include "serial/rs232.h"

static constexpr int16_t MONITOR_PORT = 0;
static constexpr uint8_t MONITOR_LINE_CONTROL = 0x03;  // 8 data bits, no parity, 1 stop bit
static constexpr uint32_t MONITOR_BIT_RATE = 115200;
static constexpr int16_t END_KEY = 27;  // Esc
static constexpr int16_t EXTENDED_KEY = 0;  // the first of a key's two values

// What each byte does is the guard's (keyguard_show_in_full); the pass
// keeps in which of its two loops it is what the guard would test its
// state for on every byte, so that between sequences a byte above ESC
// costs one test on its way to the stream. Built for speed, the rest of the
// program for size; out of line, so that the two stay apart.
__attribute__((noinline, optimize("O2"))) void drain_pass(void)
{
    uint16_t left = RS_RING_SIZE;
    int16_t received;
    for (;;) {
        // The guard holds a sequence: every byte goes to it.
        while (keyguard_holding()) {
            if ((received = rs_getc(MONITOR_PORT)) <= 0)
                return;
            keyguard_step((uint8_t)received);
            if (--left == 0)
                return;
        }
        // Between sequences: only an ESC goes to the guard. A byte above
        // ESC is none of the three that need a look (0, ESC, LF), and
        // most bytes are such.
        for (;;) {
            received = rs_getc(MONITOR_PORT);
            if (received > KEYGUARD_ESC_BYTE) {
                printf("%c", received);
            } else {
                if (received <= 0)
                    return;
                if (received == KEYGUARD_ESC_BYTE)
                    break;
                printf("%c", received);
            }
            if (--left == 0)
                return;
        }
        keyguard_step(KEYGUARD_ESC_BYTE);
        if (--left == 0)
            return;
    }
}

// In a text given to say, the place of the next number, and of the words.
static constexpr char NUMBER_MARK = '\1';
static constexpr char WORDS_MARK = '\2';

// `value` in decimal at `at`; returns the end.
static char *put_decimal(char *at, uint32_t value)
{
    if (value >= 10)
        at = put_decimal(at, value / 10);
    *at = (char)('0' + value % 10);
    return at + 1;
}

// Writes `text` to standard error, each NUMBER_MARK in it replaced by the
// next of `numbers` in decimal and WORDS_MARK by `words`. The runtime's
// printf knows no %u. The first text said starts on a line of its own: the
// last byte shown may have left the cursor inside a line of the capture.
static void say(const char *text, const uint32_t *numbers, const char *words = "")
{
    static bool said;
    char line[128];
    char *at = line;
    if (!said) {
        said = true;
        *at++ = '\r';
        *at++ = '\n';
    }
    for (; *text; text++) {
        if (*text == NUMBER_MARK)
            at = put_decimal(at, *numbers++);
        else if (*text == WORDS_MARK)
            for (const char *w = words; *w;)
                *at++ = *w++;
        else
            *at++ = *text;
    }
    error_write(line, (uint16_t)(at - line));
}

// What the capture lost, on standard error, which stays on the console
// when standard output goes to a file: a capture that is not complete must
// not pass for one when the status is 0. Not a word when nothing was lost.
// The driver's counters are read once, with the port closed (or, where a
// signal ends the program, from the machine's handler, which nothing
// interrupts).
static void report_losses(void)
{
    uint32_t not_written = stdout_not_written();  // what standard output held goes out first
    const PortRecord &p = rs_ports[MONITOR_PORT];
    if (p.rx_dropped | p.overrun_errors | p.framing_errors | p.parity_errors) {
        const uint32_t counts[] = {(uint32_t)p.rx_dropped + p.overrun_errors, p.rx_dropped, p.overrun_errors,
                                   p.framing_errors, p.parity_errors};
        say("MONITOR: \1 bytes lost (\1 with the ring full, \1 overrun); \1 framing, \1 parity errors\r\n",
            counts);
    }
    if (not_written)
        say("MONITOR: \1 bytes not written: \2\r\n", &not_written, stdout_loss_cause());
}

int main(void)
{
    // Once the port is open its vector leads into this program: Esc must
    // be the only way out, so that rs_close always runs.
    signal(SIGINT, SIG_IGN);
    at_signal_end(report_losses);
    clrscr();
    // The cursor off on consoles that know the sequence, and the first
    // message, in one text: the program's messages all end in a newline,
    // so that the compiler makes each of them a puts and MONITOR.COM needs
    // no printf beyond its "%c".
    printf("\x1b[>5h"
           "now open rs232c port\n");
    if (rs_open(MONITOR_PORT, MONITOR_LINE_CONTROL, MONITOR_BIT_RATE) < 0) {
        printf("Can't open rs232c port\n");
        exit(1);
    }
    printf("succeed to open rs232c port\n");

    for (;;) {
        // What the last drain pass gave standard output (at first, the
        // messages) goes out now, before the key test: on the console that
        // is one write a pass; a file still gets whole blocks only.
        fflush(stdout);
        if (kbhit()) {
            int16_t key = (int16_t)getch();
            if (key == END_KEY)
                break;
            // A key without a character code comes as 0 and then its code,
            // which is no character: Alt+] gives 0 and 27, and is not Esc.
            if (key == EXTENDED_KEY && kbhit())
                (void)getch();
        }
        drain_pass();
    }
    rs_close(MONITOR_PORT);
    report_losses();
    return 0;
}
