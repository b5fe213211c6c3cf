// Text that comes from outside the program (a process's name, a path the
// user or another program chose) as it may reach the terminal: only as
// text. Such bytes may hold a terminal's control sequences (ESC, an 8-bit
// CSI, BEL that ends a title): shown as they are they would retitle,
// clear or reprogram the user's terminal.
#ifndef HOST_ESCAPE_H
#define HOST_ESCAPE_H

#include <string>

namespace host {

// `text` with every byte that is not printable ASCII (the C0 controls,
// DEL and every byte from 0x80 up, which some terminals take as C1
// controls), the backslash and each character of `also`, written as \xHH:
// what is shown can be read back to the bytes exactly. Printable ASCII
// text comes out unchanged.
std::string escaped(const std::string &text, const char *also = "");

}  // namespace host

#endif
