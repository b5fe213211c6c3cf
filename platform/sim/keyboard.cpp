// The simulated PC's keyboard buffer. Scripted keys (tests) each become
// available at a chosen time on the virtual clock; keys put in from
// outside are available at once.
#include "platform/sim/keyboard.h"

#include <deque>

#include "platform/sim/machine.h"

namespace sim {

namespace {

std::deque<Key> script;   // scripted keys, by time
std::deque<uint8_t> keys;  // keys ready for the key read

}  // namespace

void keyboard_script(const std::vector<Key> &k)
{
    script.assign(k.begin(), k.end());
    keys.clear();
}

void keyboard_put(uint8_t code)
{
    keys.push_back(code);
}

bool keyboard_has_key()
{
    Machine &m = machine();
    while (!script.empty() && script.front().at_ns <= m.now_ns) {
        keys.push_back(script.front().code);
        script.pop_front();
    }
    return !keys.empty();
}

uint64_t keyboard_next_ns()
{
    return script.empty() ? NEVER : script.front().at_ns;
}

size_t keyboard_waiting()
{
    return keys.size();
}

uint8_t keyboard_take()
{
    if (keys.empty())
        return 0;
    uint8_t k = keys.front();
    keys.pop_front();
    return k;
}

}  // namespace sim
