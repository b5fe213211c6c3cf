#include "host/escape.h"

#include <string.h>

namespace host {

std::string escaped(const std::string &text, const char *also)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string shown;
    for (unsigned char c : text) {
        if (c >= 0x20 && c < 0x7F && c != '\\' && !strchr(also, c)) {
            shown += (char)c;
        } else {
            shown += "\\x";
            shown += hex[c >> 4];
            shown += hex[c & 15];
        }
    }
    return shown;
}

}  // namespace host
