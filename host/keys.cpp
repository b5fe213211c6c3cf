// Host keys are bytes from a file descriptor; a key whose escape sequence
// begins with ESC (arrows, function keys) or ESC with another byte (Alt)
// is delivered as two values, 0 and the sequence's final byte, as a DOS
// key service delivers keys without a character code, so it never reads
// as Esc.
#include "host/keys.h"

#include <errno.h>
#include <poll.h>
#include <stdint.h>
#include <unistd.h>

#include <chrono>
#include <deque>

#include "platform/sim/keyboard.h"

namespace host {

namespace {

constexpr int ESCAPE_FOLLOW_MS = 30;  // bytes of one key's escape sequence come closer than this
constexpr uint8_t ESC = 0x1B;
// While the program takes no keys (held in a write), the keys read into
// the machine's keyboard stop at this many: what comes after stays in the
// host's input, as a terminal keeps what nobody reads, and the memory
// stays flat whatever standard input pours in.
constexpr size_t KEYS_HELD = 4096;

int key_fd = -1;
std::deque<uint8_t> raw_keys;  // bytes from the host keyboard, not yet keys
bool esc_typed;

void read_host_keys(int wait_ms)
{
    if (key_fd < 0)
        return;
    // A timer's signal may cut the wait short (host/hostio.h): a sequence's
    // next byte is waited for all the same, for the time that is left.
    struct pollfd pf = {key_fd, POLLIN, 0};
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    int ready;
    while ((ready = poll(&pf, 1, wait_ms)) < 0 && errno == EINTR) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        wait_ms = left.count() > 0 ? (int)left.count() : 0;
    }
    if (ready <= 0)
        return;
    uint8_t buf[64];
    ssize_t n = read(key_fd, buf, sizeof buf);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        key_fd = -1;  // end of input: no more keys
        return;
    }
    for (ssize_t i = 0; i < n; i++)
        raw_keys.push_back(buf[i]);
}

// Turns raw bytes into keys. An escape sequence (ESC [ ... final or ESC O x)
// or ESC with another byte (Alt) becomes 0 and its last byte; ESC alone is Esc.
void parse_host_keys()
{
    while (!raw_keys.empty()) {
        if (raw_keys.front() != ESC) {
            sim::keyboard_put(raw_keys.front());
            raw_keys.pop_front();
            continue;
        }
        if (raw_keys.size() == 1)
            read_host_keys(ESCAPE_FOLLOW_MS);
        if (raw_keys.size() == 1 || raw_keys[1] == ESC) {
            esc_typed = true;
            sim::keyboard_put(ESC);
            raw_keys.pop_front();
            continue;
        }
        size_t end = 1;  // index of the sequence's last byte
        if (raw_keys[1] == '[' || raw_keys[1] == 'O') {
            for (;;) {
                size_t i = 2;
                if (raw_keys[1] == '[')
                    while (i < raw_keys.size() && !(raw_keys[i] >= 0x40 && raw_keys[i] <= 0x7E))
                        i++;
                if (i < raw_keys.size()) {
                    end = i;
                    break;
                }
                size_t before = raw_keys.size();
                read_host_keys(ESCAPE_FOLLOW_MS);
                if (raw_keys.size() == before) {
                    end = raw_keys.size() - 1;  // cut short: take what came
                    break;
                }
            }
        }
        sim::keyboard_put(0);
        sim::keyboard_put(raw_keys[end]);
        raw_keys.erase(raw_keys.begin(), raw_keys.begin() + (long)end + 1);
    }
}

}  // namespace

void keys_from(int fd)
{
    key_fd = fd;
    raw_keys.clear();
    esc_typed = false;
}

int keys_fd()
{
    return key_fd;
}

void keys_read()
{
    if (sim::keyboard_waiting() >= KEYS_HELD)
        return;
    read_host_keys(0);
    parse_host_keys();
}

bool end_key_typed()
{
    return esc_typed;
}

}  // namespace host
