// Test-only: writes one line to standard output with the state a serial
// program must leave behind: the IRQ3 and IRQ4 vectors, the BIOS's
// Ctrl+Break vector (int 1Bh), the 8259's mask register, and COM1's IER,
// LCR, MCR and divisor latch. Nothing is read that a read would change
// (IIR, LSR, RBR, MSR), and LCR is put back as found. int 24h is not
// shown: this program's own runtime has taken it, and DOS puts it back
// from the PSP at every exit. For example:
//   vec0b=F0001060 vec0c=F0001060 vec1b=F000FF53 imr=B8 ier=00 lcr=03 mcr=03 dl=0001
#include <stdint.h>
#include <stdio.h>

#include "platform/hw.h"
#include "platform/pcregs.h"

namespace {

constexpr uint8_t BREAK_KEY_VECTOR = 0x1B;

char line[128];
uint8_t used;

void text(const char *s)
{
    while (*s)
        line[used++] = *s++;
}

void hex(uint32_t value, uint8_t digits)
{
    while (digits--)
        line[used++] = "0123456789ABCDEF"[(value >> (4 * digits)) & 0xF];
}

void field(const char *name, uint32_t value, uint8_t digits)
{
    if (used)
        line[used++] = ' ';
    text(name);
    line[used++] = '=';
    hex(value, digits);
}

}  // namespace

int main(void)
{
    field("vec0b", hw_getvect(IRQ3_VECTOR), 8);
    field("vec0c", hw_getvect(IRQ4_VECTOR), 8);
    field("vec1b", hw_getvect(BREAK_KEY_VECTOR), 8);
    field("imr", hw_inb(PIC1_IMR), 2);
    uint16_t base = hw_bios_word(BDA_COM_TABLE);
    if (base != 0) {
        hw_cli();  // DLAB hides RBR and IER from anything that interrupts
        uint8_t lcr = hw_inb(base + UART_LCR);
        uint8_t ier = hw_inb(base + UART_IER);
        uint8_t mcr = hw_inb(base + UART_MCR);
        hw_outb(base + UART_LCR, lcr | LCR_DLAB);
        uint16_t divisor = (uint16_t)(hw_inb(base + UART_DLM) << 8 | hw_inb(base + UART_DLL));
        hw_outb(base + UART_LCR, lcr);
        hw_sti();
        field("ier", ier, 2);
        field("lcr", lcr, 2);
        field("mcr", mcr, 2);
        field("dl", divisor, 4);
    }
    line[used] = 0;
    puts(line);
    return 0;
}
