// The simulated PC's keyboard buffer, between the keyboard (scripted keys,
// or keys that whoever drives the machine puts in) and the console's key
// test and key read.
#ifndef PLATFORM_SIM_KEYBOARD_H
#define PLATFORM_SIM_KEYBOARD_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "platform/sim/simconsole.h"

namespace sim {

// Scripted keys, each typed at its time on the virtual clock; the buffer
// starts empty.
void keyboard_script(const std::vector<Key> &keys);

// A key typed now, as a DOS key service gives it (a key without a
// character code is two: 0, then its code).
void keyboard_put(uint8_t code);

// Whether a key is in the buffer; scripted keys whose time has come are
// moved into it first.
bool keyboard_has_key();

// When the next scripted key is typed; NEVER when none is to come.
uint64_t keyboard_next_ns();

// Takes the oldest key from the buffer; 0 when there is none.
uint8_t keyboard_take();

// How many keys the buffer holds (scripted keys whose time has not come
// are not in it).
size_t keyboard_waiting();

}  // namespace sim

#endif
