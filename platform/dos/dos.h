// What the source files of the DOS runtime (and the DOS test tools) share:
// the DOS calls they make, the names of their function codes and bits, and
// a read of memory outside the program's own segment.
#ifndef PLATFORM_DOS_DOS_H
#define PLATFORM_DOS_DOS_H

#include <stdint.h>

// int 21h functions (AH).
constexpr uint8_t DOS_SET_VECTOR = 0x25;
constexpr uint8_t DOS_BREAK_CHECK = 0x33;
constexpr uint8_t DOS_GET_VECTOR = 0x35;
constexpr uint8_t DOS_CLOSE = 0x3E;
constexpr uint8_t DOS_WRITE = 0x40;
constexpr uint8_t DOS_IOCTL = 0x44;
constexpr uint8_t DOS_DUPLICATE = 0x45;
constexpr uint8_t DOS_EXIT = 0x4C;
constexpr uint8_t DOS_COMMIT = 0x68;  // DOS 3.3 and later

// The error code (AX, carry set) of a function this DOS does not know.
constexpr uint16_t DOS_ERROR_INVALID_FUNCTION = 0x0001;

// IOCTL (AH=44h) subfunctions in AL, and the device information word.
constexpr uint8_t IOCTL_GET_DEVICE_INFO = 0x00;
constexpr uint8_t IOCTL_SET_DEVICE_INFO = 0x01;
constexpr uint16_t DEVICE_INFO_CONSOLE = 0x0003;  // the console's input or output device
constexpr uint16_t DEVICE_INFO_RAW = 0x0020;   // binary mode: no ^Z stop, no ^C check, no expansion
constexpr uint16_t DEVICE_INFO_CHAR = 0x0080;  // a character device, not a file
constexpr uint16_t DEVICE_INFO_SETTABLE = 0x00FF;  // the set call takes the low byte only

// The word at segment:offset. ES is borrowed for the read and put back,
// since the compiler takes it to be the program's segment.
inline uint16_t dos_far_word(uint16_t segment, uint16_t offset)
{
    uint16_t word;
    __asm__ volatile("pushw %%es\n\tmovw %w1, %%es\n\tmovw %%es:(%w2), %w0\n\tpopw %%es"
                     : "=r"(word)
                     : "r"(segment), "b"(offset)
                     : "memory");
    return word;
}

// int 21h AH=33h: BREAK's state (subfunction 00h), or sets it to `state`
// (01h); gives DL, the state.
constexpr uint8_t BREAK_CHECK_GET = 0x00;
constexpr uint8_t BREAK_CHECK_SET = 0x01;
inline uint8_t dos_break_check(uint8_t subfunction, uint8_t state)
{
    uint16_t dx = state;
    __asm__ volatile("int $0x21" : "+d"(dx) : "a"((uint16_t)(DOS_BREAK_CHECK << 8 | subfunction)) : "cc");
    return (uint8_t)dx;
}

constexpr uint16_t STDOUT_HANDLE = 1;
constexpr uint16_t STDERR_HANDLE = 2;

// Sets up standard output; at exit writes out what waits and undoes what
// it changed.
void dos_stdout_init(void);
void dos_stdout_exit(void);

#endif
