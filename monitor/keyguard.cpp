#include "monitor/keyguard.h"

#include <stdio.h>

static constexpr uint8_t ESC = KEYGUARD_ESC_BYTE;
static constexpr uint8_t REASSIGN_KEY = 'p';
// The sum of what read_on gives for the two readings once both have ended.
static constexpr uint8_t BOTH_ENDED = 2;

Keyguard keyguard;

// Moves one reading on by byte; true once it has ended. single_quote is '
// for the reading that knows it and " for the other, which makes the
// second test a repeat of the first. Out of line, so that one copy serves
// both readings: MONITOR.COM stays small, and this is not the plain path.
__attribute__((noinline)) static bool read_on(uint8_t *reading, uint8_t byte, uint8_t single_quote)
{
    uint8_t r = *reading;
    if (r == KEYGUARD_ENDED)
        return true;
    if (r != 0) {
        if (byte == r)
            *reading = 0;
    } else if (byte == '"' || byte == single_quote) {
        *reading = byte;
    } else if (byte >= 0x40 && byte <= 0x7E) {
        *reading = KEYGUARD_ENDED;
        return true;
    }
    return false;
}

// Every case of keyguard_step; out of line, so that the common case
// below stays apart from it.
__attribute__((noinline)) static void step(uint8_t byte)
{
    uint8_t state = keyguard.state;
    if (byte == ESC) {
        // A console that starts again at ESC has forgotten what is held,
        // one that does not has never seen it: drop it, hold from here.
        keyguard.held_len = 0;
        state = KEYGUARD_ESC;
    } else if (state == KEYGUARD_ESC) {
        state = byte == '[' ? KEYGUARD_CSI : KEYGUARD_PASS;
        keyguard.dquote_reading = 0;
        keyguard.quotes_reading = 0;
    } else {
        uint8_t ended;
        if ((keyguard.dquote_reading | keyguard.quotes_reading) == 0 && byte != '"' && byte != '\'') {
            // Outside a string, at no quote, the two readings are one: a
            // final byte ends both (and neither reading is looked at again
            // before the next ESC [ starts them afresh). Nearly every byte
            // of a colour or cursor sequence comes this way.
            ended = byte >= 0x40 && byte <= 0x7E ? BOTH_ENDED : 0;
        } else {
            ended = read_on(&keyguard.dquote_reading, byte, '"');
            ended += read_on(&keyguard.quotes_reading, byte, '\'');
        }
        if (ended == BOTH_ENDED) {
            // Both readings have ended: the sequence goes out whole if
            // they ended together here and it reassigns no key.
            if (state == KEYGUARD_DROP || byte == REASSIGN_KEY) {
                keyguard.held_len = 0;
                keyguard.state = KEYGUARD_PASS;
                return;
            }
            state = KEYGUARD_PASS;
        } else if (ended) {
            state = KEYGUARD_DROP;
        }
    }
    // Room for the final byte: a sequence is dropped as soon as its held
    // bytes reach KEYGUARD_HOLD_MAX.
    uint8_t len = keyguard.held_len;
    keyguard.held[len++] = byte;
    if (state == KEYGUARD_PASS) {
        // At least the byte just held; walked by pointer to its end, so
        // that the loop keeps no index to widen on every byte (a painted
        // screen shows every sequence this way).
        const uint8_t *b = keyguard.held;
        const uint8_t *end = b + len;
        do
            printf("%c", *b);
        while (++b != end);
        len = 0;
    } else if (len == KEYGUARD_HOLD_MAX) {
        len = 0;
        state = KEYGUARD_PASS;
    }
    keyguard.held_len = len;
    keyguard.state = state;
}

void keyguard_step(uint8_t byte)
{
    // A digit, ';' or another byte from 0x30 to 0x3F outside a string:
    // nearly every byte of a colour or cursor sequence. Neither reading
    // moves and the byte is held, as step would hold it (the sequence,
    // with this byte, is still below KEYGUARD_HOLD_MAX held bytes).
    uint8_t len = keyguard.held_len;
    if (keyguard.state == KEYGUARD_CSI && (uint8_t)(byte - 0x30) < 0x10 &&
        (keyguard.dquote_reading | keyguard.quotes_reading) == 0 && len < KEYGUARD_HOLD_MAX - 1) {
        keyguard.held[len] = byte;
        keyguard.held_len = len + 1;
        return;
    }
    step(byte);
}

void keyguard_show_in_full(uint8_t byte)
{
    if (keyguard.state == KEYGUARD_PASS && byte != ESC)
        printf("%c", byte);
    else
        step(byte);
}
