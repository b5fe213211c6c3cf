// Test-only: sends a known block through the driver's transmit queue. It
// opens port 0, queues the block with rs_putc, keeps the queue moving with
// rs_rx_pending until it is empty and the transmitter idle, closes the port
// and ends.
#include <stdint.h>
#include <stdio.h>

#include "platform/hw.h"
#include "platform/pcregs.h"
#include "serial/rs232.h"

static constexpr uint16_t BLOCK_BYTES = 4096;

// The same pattern the test expects: every byte value, 0xFF among them.
static uint8_t pattern(uint16_t i)
{
    return (uint8_t)(i * 7 + (i >> 8));
}

int main(void)
{
    if (rs_open(0, LCR_8N1, 115200) < 0) {
        printf("no port\n");
        return 1;
    }
    for (uint16_t i = 0; i < BLOCK_BYTES;) {
        if (rs_putc(0, pattern(i)) == 0)
            i++;
        else
            rs_rx_pending(0);
    }
    while (rs_ports[0].tx_count != 0)
        rs_rx_pending(0);
    while (!(hw_inb(rs_ports[0].base + UART_LSR) & LSR_TEMT))
        ;
    rs_close(0);
    printf("sent\n");
    return 0;
}
