// The monitor's drain pass (monitor/drain.h), in a file of its own: the
// DOS build gives this file its own flags, for speed.
#include <stdint.h>
#include <stdio.h>

#include "monitor/drain.h"
#include "monitor/keyguard.h"
#include "serial/rs232.h"

// What each byte does is the guard's (keyguard_show_in_full); the pass
// keeps in which of its two loops it is what the guard would test its
// state for on every byte, so that between sequences a byte above ESC
// costs one test on its way to the stream. This file is built for speed
// (its flags in platform/dos/dos.mk), the rest of the program for size; out
// of line, so that the two stay apart.
__attribute__((noinline)) void drain_pass(void)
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
