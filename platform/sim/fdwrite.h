// Writing a whole buffer to one of the host's descriptors: what the
// simulated PC writes to the process's descriptors 1 and 2 when nobody
// gives it a console end, and every write of the Linux program that drives
// it (standard output and error, the terminal's title and resets, the
// screen's clear).
#ifndef PLATFORM_SIM_FDWRITE_H
#define PLATFORM_SIM_FDWRITE_H

#include <stddef.h>

namespace sim {

// How the write of a whole buffer ended. When not all of it went, either
// the write that stopped it says why (`error`: its errno; 0 when it took
// nothing and gave no error), or the time for waiting ran out before the
// descriptor took the rest (`held_up`).
struct FdWrite {
    size_t went = 0;
    bool whole = false;
    int error = 0;
    bool held_up = false;
};

// How long a write may still wait for its descriptor, in ms: -1 for as
// long as it takes, 0 not at all. Asked before each round of the write,
// and again after a signal cut a wait short, with the bytes of the buffer
// that have gone so far (whoever gives it sees whether the descriptor
// took any since it was last asked): whoever gives it may do there what
// the signal asked (the host takes a stop of the job, and reads the keys
// typed meanwhile).
using WaitAllowance = int (*)(size_t went);

// Writes all `n` bytes of `p` to `fd`. A write that takes part of them is
// followed by one for the rest: on a regular file that next write fails
// with the cause (the disk full, the size limit), so that no cause is
// guessed from an errno left over. A descriptor that would block (another
// program may have set O_NONBLOCK on it) is waited for, and a write that a
// signal interrupts is tried again. It stops at the first write that fails
// or takes nothing, and once `allowance` (null: none) gives no more time:
// before each write the descriptor must take one within the time it
// gives.
FdWrite fd_write_all(int fd, const char *p, size_t n, WaitAllowance allowance = nullptr);

}  // namespace sim

#endif
