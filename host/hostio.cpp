#include "host/hostio.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <chrono>

#include "host/keys.h"
#include "host/signals.h"

namespace host {

namespace {

using Clock = std::chrono::steady_clock;

// A write that has waited this long for its descriptor is held: the keys
// typed meanwhile are read at each of its rounds.
constexpr auto HELD = std::chrono::milliseconds(10);
// While the program writes, a timer cuts a write that waits short this
// often (SIGRTMIN as SI_TIMER, which the signals' handler lets pass), so
// that it reads the keys: a write that a pipe or a terminal nobody reads
// holds in the kernel would see no key otherwise.
constexpr long KEY_LOOK_NS = 50 * 1000 * 1000;

timer_t key_look;
bool key_look_made, key_look_armed;

void arm_key_look(long ns)
{
    if (!key_look_made) {
        struct sigevent at_tick = {};
        at_tick.sigev_notify = SIGEV_SIGNAL;
        at_tick.sigev_signo = SIGRTMIN;
        key_look_made = timer_create(CLOCK_MONOTONIC, &at_tick, &key_look) == 0;
        if (!key_look_made)
            return;
    }
    struct itimerspec every = {{0, ns}, {0, ns}};
    if (timer_settime(key_look, 0, &every, nullptr) == 0)
        key_look_armed = ns != 0;
}

// What a descriptor writes to, so that the descriptors of one reader share
// its account: a terminal by its device (its own descriptors and one
// opened as /dev/tty), anything else by its node.
struct Reader {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const Reader &o) const { return dev == o.dev && ino == o.ino; }
};

Reader reader_of(int fd)
{
    Reader r;
    unsigned tty = 0;
    struct stat st;
    if (ioctl(fd, TIOCGDEV, &tty) == 0)
        r.dev = tty;
    else if (fstat(fd, &st) == 0)
        r = {st.st_dev, st.st_ino};
    return r;
}

// When the key that ends the program was first seen by a write, and, from
// then on, when each reader last took bytes (the way out writes to a few:
// standard output and error, the terminal; a reader beyond them shares the
// last place).
Clock::time_point end_key_seen;
struct Taken {
    Reader reader;
    Clock::time_point at;
};
Taken taken[4];
unsigned readers;

Taken &account(const Reader &r)
{
    for (unsigned i = 0; i < readers; i++)
        if (taken[i].reader == r)
            return taken[i];
    if (readers < 4)
        taken[readers++] = {r, Clock::time_point()};
    return taken[readers - 1];
}

// The write in progress: when it began, how much of it had gone at its
// last round, and (once the key that ends the program is typed) its
// reader's account.
struct Progress {
    Clock::time_point began;
    size_t went = 0;
    int fd = -1;
    Taken *account = nullptr;
};
Progress current;

void took_bytes(Clock::time_point now)
{
    if (current.account)
        current.account->at = now;
}

// Once the key that ends the program has been typed, a write waits for its
// reader only while that reader takes bytes: what is left of the way out's
// bound (WAY_OUT_MS) since it last took some (or since the key was seen), else -1: as long
// as it takes.
int end_key_wait_ms(Clock::time_point now)
{
    if (!end_key_typed())
        return -1;
    if (end_key_seen == Clock::time_point())
        end_key_seen = now;
    if (!current.account)
        current.account = &account(reader_of(current.fd));
    Clock::time_point from = std::max(current.account->at, end_key_seen);
    auto left = way_out_limit_ms() - std::chrono::duration_cast<std::chrono::milliseconds>(now - from).count();
    return left > 0 ? (int)left : 0;
}

// Before each round of a write: a stop that a signal asked for is taken,
// the keys typed while the write is held are read into the machine's
// keyboard, then how long the write may still wait.
int round_allowance(size_t went)
{
    Clock::time_point now = Clock::now();
    if (went > current.went) {
        current.went = went;
        took_bytes(now);
    }
    signals_in_write();
    if (keys_fd() >= 0 && now - current.began >= HELD)
        keys_read();
    if (keys_fd() >= 0 && !key_look_armed && !way_out_fault(WayOutFault::NoTick))
        arm_key_look(KEY_LOOK_NS);
    int way_out = way_out_wait_ms();
    int end_key = end_key_wait_ms(now);
    return way_out < 0 ? end_key : end_key < 0 ? way_out : std::min(way_out, end_key);
}

}  // namespace

sim::FdWrite host_write_all(int fd, const char *p, size_t n)
{
    Progress outer = current;  // a stop taken in another write writes the terminal's resets
    current = Progress();
    current.began = Clock::now();
    current.fd = fd;
    sim::FdWrite w = sim::fd_write_all(fd, p, n, round_allowance);
    if (w.went > current.went)  // taken in its last round, which no allowance was asked after
        took_bytes(Clock::now());
    current = outer;
    return w;
}

void host_writes_idle()
{
    if (key_look_armed)
        arm_key_look(0);
}

}  // namespace host
