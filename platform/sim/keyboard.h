// The simulated PC's keyboard buffer, between the keyboard (scripted keys
// or the host's key bytes) and the console's key test and key read.
#ifndef PLATFORM_SIM_KEYBOARD_H
#define PLATFORM_SIM_KEYBOARD_H

#include <stdint.h>

#include <vector>

#include "platform/sim/simconsole.h"

namespace sim {

void keyboard_script(const std::vector<Key> &keys);
void keyboard_host(int fd);
bool keyboard_is_host();
int keyboard_host_fd();  // -1 once the host's input has ended

// Whether a key is in the buffer; scripted keys whose time has come are
// moved into it first.
bool keyboard_has_key();

// Reads what the host keyboard has sent, without waiting, and turns it
// into keys.
void keyboard_read_host();

// Takes the oldest key from the buffer; 0 when there is none.
uint8_t keyboard_take();

}  // namespace sim

#endif
