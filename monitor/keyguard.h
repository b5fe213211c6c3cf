// What the monitor hands to the console. Every received byte from 1 to 255
// goes out unchanged through printf("%c"), with one exception: an ANSI
// console (ANSI.SYS and its kin) reassigns a keyboard key when it is sent
// ESC [ parameters ... p, and the parameters may hold a quoted string that
// the key then types, a command at the DOS prompt among them. The serial
// line is outside input, so such sequences are held back whole.
//
// Consoles differ in how they read ESC [ ... : some start a new sequence
// at every ESC, others take an ESC inside the parameters as one more byte;
// some know only " as a quote, others " and ' (a string ends at the quote
// that opened it). The guard reads each held sequence both ways at once:
// with " alone and with " and ', outside a string a byte from 0x40 to 0x7E
// being the final byte.
//
// What reaches the console, in the order received and unchanged:
// - every byte outside a sequence;
// - ESC and the byte after it, when that byte is neither [ nor ESC;
// - an ESC [ sequence whose two readings end at the same final byte, that
//   byte not p.
// Nothing else does: a sequence ending in p by either reading, or whose
// readings end at different bytes, is dropped whole, up to where the later
// reading ends; an ESC drops whatever is held and starts holding anew; a
// sequence that reaches KEYGUARD_HOLD_MAX held bytes before its end is
// dropped.
// So every ESC the console is given is followed by a byte that ends its
// sequence, or by [ and parameters free of ESC whose final byte is not p
// by either reading, and the console is between sequences whenever the
// guard holds nothing. No reading of the output, starting again at ESC or
// not, with " alone or with " and ', finds a key reassignment in it.
#ifndef MONITOR_KEYGUARD_H
#define MONITOR_KEYGUARD_H

#include <stdint.h>

// The longest ESC [ sequence that is held; one that grows longer is
// dropped whole, since it could still end in a reassignment. The console
// never saw its ESC, so whatever follows is text to it.
constexpr uint8_t KEYGUARD_HOLD_MAX = 64;

// The byte that starts every sequence.
constexpr uint8_t KEYGUARD_ESC_BYTE = 0x1B;

enum KeyguardState : uint8_t {
    KEYGUARD_PASS,  // outside any sequence
    KEYGUARD_ESC,   // an ESC is held
    KEYGUARD_CSI,   // ESC [ and parameters are held; neither reading has ended
    KEYGUARD_DROP,  // one reading has ended before the other: dropped when both have
};

// A reading is how one kind of console parses the parameters; the guard
// follows both kinds at once. Its value: 0 outside a string, the quote that
// opened the string inside one, KEYGUARD_ENDED after the final byte.
constexpr uint8_t KEYGUARD_ENDED = 1;

struct Keyguard {
    uint8_t state;
    uint8_t dquote_reading;  // knows only " as a quote
    uint8_t quotes_reading;  // knows " and '
    uint8_t held_len;
    uint8_t held[KEYGUARD_HOLD_MAX];
};

extern Keyguard keyguard;

// Everything but the plain pass-through.
// Kept out of line: it is the rare path, and compiled into the receive
// loop it would cost the plain path registers and spills.
__attribute__((noinline, cold)) void keyguard_step(uint8_t byte);

// An ESC [ sequence, or an ESC, is held: the next byte goes to
// keyguard_step whatever it is.
static inline bool keyguard_holding(void)
{
    return keyguard.state != KEYGUARD_PASS;
}

// The guard's rules in full for one received byte (1 to 255): written to
// the console or held, by the state machine alone. The program goes a
// shorter way (the drain pass between sequences, keyguard_step's held
// parameter byte); the tests hold that way to this one.
void keyguard_show_in_full(uint8_t byte);

#endif
