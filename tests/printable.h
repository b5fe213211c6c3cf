// Bytes as a test's failure message shows them: printable ASCII as it is,
// every other byte (and the backslash) as \xHH.
#ifndef TESTS_PRINTABLE_H
#define TESTS_PRINTABLE_H

#include <stdio.h>

#include <string>

inline std::string printable(const std::string &s)
{
    std::string o;
    for (unsigned char c : s) {
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            o += (char)c;
        } else {
            char b[8];
            snprintf(b, sizeof b, "\\x%02X", c);
            o += b;
        }
    }
    return o;
}

#endif
