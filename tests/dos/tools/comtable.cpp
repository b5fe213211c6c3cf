// Test-only: writes the BIOS data area's table of serial ports, as a
// machine whose BIOS lists a port that has no UART behind it would have
// it. The command tail is one or two hexadecimal addresses, for COM1 and
// then COM2; for example `COMTABLE 3F8` lists COM1 at 3F8h. Prints
// "listed" when the addresses were understood, else "not understood" and
// ends with status 1. The table is not put back: the test's machine ends
// with the run.
#include <stdint.h>
#include <stdio.h>

#include "platform/pcregs.h"
#include "tests/dos/tools/tail.h"

namespace {

constexpr uint16_t BDA_SEGMENT = 0x0040;

void write_bios_word(uint16_t offset, uint16_t word)
{
    __asm__ volatile("pushw %%es\n\tmovw %w0, %%es\n\tmovw %w1, %%es:(%w2)\n\tpopw %%es"
                     :
                     : "r"(BDA_SEGMENT), "r"(word), "b"(offset)
                     : "memory");
}

}  // namespace

int main(void)
{
    const char *tail = tail_text();
    uint8_t length = tail_length();
    uint16_t addresses[2];
    uint8_t count = 0, i = 0;
    while (i < length && count < 2) {
        while (i < length && tail[i] == ' ')
            i++;
        if (i == length || tail[i] == '\r')
            break;
        uint16_t value = 0;
        uint8_t digits = 0;
        for (; i < length && hex_digit(tail[i]) >= 0; i++, digits++)
            value = (uint16_t)(value << 4 | hex_digit(tail[i]));
        if (digits == 0 || (i < length && tail[i] != ' ' && tail[i] != '\r')) {
            printf("not understood\n");
            return 1;
        }
        addresses[count++] = value;
    }
    if (count == 0) {
        printf("not understood\n");
        return 1;
    }
    for (uint8_t k = 0; k < count; k++)
        write_bios_word(BDA_COM_TABLE + 2 * k, addresses[k]);
    printf("listed\n");
    return 0;
}
