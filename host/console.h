// The simulated PC's console on the host: standard output and error on
// the process's descriptors 1 and 2, the screen's clear on the terminal,
// keys from the host's keyboard, and the wait for the host when the
// machine has nothing to do.
#ifndef HOST_CONSOLE_H
#define HOST_CONSOLE_H

#include <string>

#include "host/line.h"

namespace host {

// Attaches the machine's console to the host: keys from `key_fd` (its
// terminal, if it is one, in raw mode), and the machine's waits on that
// and on the lines' descriptors.
void console_start(int key_fd, HostLine *const lines[2]);

// The machine waits up to `ms` (-1: with no bound) for a key, a line's
// byte, room for a line's bytes to go, or a signal that ends the run
// (what the console's key test does when nothing else is to be done);
// keys that come go into the machine's keyboard.
void wait_for_host(int ms);

// Says `text`, one line, on standard error while the run goes on (a line
// that hung up, or is back). On the terminal that shows standard output
// as well it starts on a line of its own, after the capture's last bytes;
// on a terminal in raw mode it ends in CR LF, where a bare LF would only
// move down.
void console_say(const std::string &text);

}  // namespace host

#endif
