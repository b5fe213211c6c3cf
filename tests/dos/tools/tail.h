// Test-only: what the tools share to read their command tail.
#ifndef TESTS_DOS_TOOLS_TAIL_H
#define TESTS_DOS_TOOLS_TAIL_H

#include <stdint.h>

// A .COM program's data segment is its PSP: the command tail's length is
// at 80h and its text follows.
constexpr uintptr_t COMMAND_TAIL = 0x80;

inline const char *tail_text(void)
{
    return (const char *)(COMMAND_TAIL + 1);
}

inline uint8_t tail_length(void)
{
    return *(const uint8_t *)COMMAND_TAIL;
}

// The value of a hexadecimal digit, or -1.
inline int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

#endif
