// What the monitor hands to the console. Every received byte from 1 to 255
// goes out unchanged through printf("%c"), with one exception: an ANSI
// console (ANSI.SYS and its kin) reassigns a keyboard key when it is sent
// ESC [ parameters ... p, and the parameters may hold a quoted string that
// the key then types, a command at the DOS prompt among them. The serial
// line is outside input, so such sequences are held back whole. Bytes of
// an ESC [ sequence wait until its final byte shows what it is; every
// other sequence is then written as it came.
#ifndef MONITOR_KEYGUARD_H
#define MONITOR_KEYGUARD_H

#include <stdint.h>
#include <stdio.h>

// The longest ESC [ sequence that is held; one that grows longer is
// dropped whole, since it could still end in a reassignment.
constexpr uint8_t KEYGUARD_HOLD_MAX = 64;

enum KeyguardState : uint8_t {
    KEYGUARD_PASS,   // outside any sequence
    KEYGUARD_ESC,    // an ESC is held
    KEYGUARD_CSI,    // ESC [ and parameters are held
    KEYGUARD_QUOTE,  // inside a quoted string of the parameters
};

struct Keyguard {
    uint8_t state;
    uint8_t quote;  // the quote character that ends the string
    uint8_t held_len;
    uint8_t held[KEYGUARD_HOLD_MAX];
};

extern Keyguard keyguard;

// Everything but the plain pass-through.
void keyguard_step(uint8_t byte);

// Writes one received byte (1 to 255) to the console, or holds it.
static inline void keyguard_show(uint8_t byte)
{
    if (keyguard.state == KEYGUARD_PASS && byte != 0x1B)
        printf("%c", byte);
    else
        keyguard_step(byte);
}

#endif
