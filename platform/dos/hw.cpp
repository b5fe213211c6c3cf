// The parts of the hardware interface that go through DOS and the BIOS data
// area. None of them is on the receive path.
#include "platform/dos/dos.h"
#include "platform/hw.h"

static constexpr uint16_t BDA_SEGMENT = 0x0040;

uint32_t hw_getvect(uint8_t number)
{
    uint16_t segment, offset;
    // int 21h AH=35h: ES:BX = the vector.
    __asm__ volatile("pushw %%es\n\tint $0x21\n\tmovw %%es, %0\n\tpopw %%es"
                     : "=d"(segment), "=b"(offset)
                     : "a"((uint16_t)(DOS_GET_VECTOR << 8 | number))
                     : "cc", "memory");
    return (uint32_t)segment << 16 | offset;
}

void hw_setvect(uint8_t number, uint32_t handler)
{
    // int 21h AH=25h: the vector = DS:DX.
    __asm__ volatile("pushw %%ds\n\tmovw %w1, %%ds\n\tint $0x21\n\tpopw %%ds"
                     :
                     : "a"((uint16_t)(DOS_SET_VECTOR << 8 | number)), "b"((uint16_t)(handler >> 16)), "d"((uint16_t)handler)
                     : "cc", "memory");
}

uint16_t hw_bios_word(uint16_t offset)
{
    return dos_far_word(BDA_SEGMENT, offset);
}

uint32_t hw_isr_address(void (*entry)(void))
{
    uint16_t segment;
    __asm__("movw %%cs, %0" : "=r"(segment));
    return (uint32_t)segment << 16 | (uint16_t)(uintptr_t)entry;
}
