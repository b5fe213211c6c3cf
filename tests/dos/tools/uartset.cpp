// Test-only: leaves COM1's UART and the 8259 the way an earlier program
// might have left them. The command tail is a list of settings, each
// NAME=HEX, applied in the order given:
//   fcr=C7   writes FCR (a 16550's FIFOs on, trigger level 14)
//   lcr=1A   writes LCR
//   dl=0030  writes the divisor latch (DLAB set around it, LCR kept)
//   ier=00   writes IER
//   mcr=08   writes MCR
//   imr=E0   writes the 8259's mask register
// Prints "set" when every setting was understood, else the first one that
// was not, and ends with status 1.
#include <stdint.h>
#include <stdio.h>

#include "platform/hw.h"
#include "platform/pcregs.h"
#include "tests/dos/tools/tail.h"

namespace {

bool same(const char *a, const char *b, uint8_t n)
{
    for (uint8_t i = 0; i < n; i++)
        if (a[i] != b[i] || b[i] == 0)
            return false;
    return b[n] == 0;
}

bool apply(uint16_t base, const char *name, uint8_t name_len, uint16_t value)
{
    if (same(name, "fcr", name_len)) {
        hw_outb(base + UART_FCR, (uint8_t)value);
    } else if (same(name, "lcr", name_len)) {
        hw_outb(base + UART_LCR, (uint8_t)value);
    } else if (same(name, "dl", name_len)) {
        hw_cli();  // DLAB hides RBR and IER from anything that interrupts
        uint8_t lcr = hw_inb(base + UART_LCR);
        hw_outb(base + UART_LCR, lcr | LCR_DLAB);
        hw_outb(base + UART_DLM, (uint8_t)(value >> 8));
        hw_outb(base + UART_DLL, (uint8_t)value);
        hw_outb(base + UART_LCR, lcr);
        hw_sti();
    } else if (same(name, "ier", name_len)) {
        hw_outb(base + UART_IER, (uint8_t)value);
    } else if (same(name, "mcr", name_len)) {
        hw_outb(base + UART_MCR, (uint8_t)value);
    } else if (same(name, "imr", name_len)) {
        hw_outb(PIC1_IMR, (uint8_t)value);
    } else {
        return false;
    }
    return true;
}

}  // namespace

int main(void)
{
    const char *tail = tail_text();
    uint8_t length = tail_length();
    uint16_t base = hw_bios_word(BDA_COM_TABLE);
    if (base == 0) {
        printf("no COM1\n");
        return 1;
    }
    uint8_t i = 0;
    while (i < length) {
        while (i < length && tail[i] == ' ')
            i++;
        if (i == length || tail[i] == '\r')
            break;
        uint8_t start = i;
        while (i < length && tail[i] != '=' && tail[i] != ' ')
            i++;
        uint8_t name_len = (uint8_t)(i - start);
        bool ok = i < length && tail[i] == '=';
        uint16_t value = 0;
        uint8_t digits = 0;
        for (i++; ok && i < length && hex_digit(tail[i]) >= 0; i++, digits++)
            value = (uint16_t)(value << 4 | hex_digit(tail[i]));
        if (!ok || digits == 0 || !apply(base, tail + start, name_len, value)) {
            printf("not understood: ");
            for (uint8_t k = start; k < i && k < length; k++)
                printf("%c", tail[k]);
            printf("\n");
            return 1;
        }
    }
    printf("set\n");
    return 0;
}
