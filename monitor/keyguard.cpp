#include "monitor/keyguard.h"

static constexpr uint8_t ESC = 0x1B;
static constexpr uint8_t REASSIGN_KEY = 'p';

Keyguard keyguard;

static void hold(uint8_t byte)
{
    keyguard.held[keyguard.held_len++] = byte;
    if (keyguard.held_len == KEYGUARD_HOLD_MAX) {
        // Too long to tell: drop it. The console never saw its ESC, so
        // whatever follows is plain text to it.
        keyguard.held_len = 0;
        keyguard.state = KEYGUARD_PASS;
    }
}

static void release_held(void)
{
    for (uint8_t i = 0; i < keyguard.held_len; i++)
        printf("%c", keyguard.held[i]);
    keyguard.held_len = 0;
    keyguard.state = KEYGUARD_PASS;
}

void keyguard_step(uint8_t byte)
{
    switch (keyguard.state) {
    case KEYGUARD_PASS:  // byte is ESC
        keyguard.held_len = 0;
        keyguard.state = KEYGUARD_ESC;
        hold(byte);
        break;
    case KEYGUARD_ESC:
        if (byte == '[') {
            keyguard.state = KEYGUARD_CSI;
            hold(byte);
        } else {
            release_held();
            keyguard_show(byte);
        }
        break;
    case KEYGUARD_CSI:
        if (byte >= 0x40 && byte <= 0x7E) {
            // The final byte: it decides.
            if (byte == REASSIGN_KEY) {
                keyguard.held_len = 0;
                keyguard.state = KEYGUARD_PASS;
            } else {
                release_held();
                printf("%c", byte);
            }
        } else {
            if (byte == '"' || byte == '\'') {
                keyguard.quote = byte;
                keyguard.state = KEYGUARD_QUOTE;
            }
            hold(byte);
        }
        break;
    case KEYGUARD_QUOTE:
        if (byte == keyguard.quote)
            keyguard.state = KEYGUARD_CSI;
        hold(byte);
        break;
    }
}
