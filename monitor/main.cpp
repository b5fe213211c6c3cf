// Receive-only serial monitor: shows every byte that arrives on the first
// serial port, bytes of value 0 excepted, until Esc is pressed.
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "monitor/drain.h"
#include "monitor/report.h"
#include "platform/console.h"
#include "platform/ending.h"
#include "platform/pcregs.h"
#include "serial/rs232.h"

static constexpr uint8_t MONITOR_LINE_CONTROL = LCR_8N1;
static constexpr uint32_t MONITOR_BIT_RATE = 115200;
static constexpr int16_t END_KEY = 27;  // Esc
static constexpr int16_t EXTENDED_KEY = 0;  // the first of a key's two values

// The end of a run that opened the port, whichever way it comes: Esc, or
// on the simulated PC a signal that ends the program (at its next key
// test). What the ring still holds came before the end, and is the
// capture's as much as what was shown: with the port closed nothing more
// comes in, so it goes out whole, through the same passes, before the last
// block of standard output and the report. A 0 ends a pass, not the ring.
static void end_run(void)
{
    rs_close(MONITOR_PORT);
    while (rs_ports[MONITOR_PORT].rx_count)
        drain_pass();
    report_losses();
}

int main(void)
{
    // Once the port is open its vector leads into this program: Esc must
    // be the only way out, so that rs_close always runs.
    signal(SIGINT, SIG_IGN);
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
    at_signal_end(end_run);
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
    end_run();
    return 0;
}
