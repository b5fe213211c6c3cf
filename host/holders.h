// Who else has a terminal device open: the processes that hold it, found
// in /proc, and the terminal the program itself runs on.
#ifndef HOST_HOLDERS_H
#define HOST_HOLDERS_H

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace host {

using Holders = std::vector<std::pair<pid_t, std::string>>;  // pid and name

// What a look through /proc could not see into: nothing; another user's
// processes (their descriptors are theirs to read, and root's are in
// every system); or some processes at all, once the program had no
// descriptor left for the look (ulimit -n).
enum class Unseen { nothing, others, out_of_descriptors };

// Every other process that has the terminal device `device` (as fstat
// gives it) open, by pid: through any node of it, wherever that lies, or
// through /dev/tty when it is the process's controlling terminal. The
// holder of a pty's master is the line's far end, not a second reader,
// and is not counted even when it holds the slave too (as a program that
// makes pty pairs does); a master is the pty's when both its number and
// its devpts instance are. A process that could not be looked into is
// not seen: `*unseen` says whether there was one, and why.
Holders holders_of(const struct stat &device, Unseen *unseen = nullptr);

// What follows "is taken: " for a terminal device that is busy
// (`exclusive`: its open was refused because it is in exclusive mode).
// Names and the path come escaped (host/escape.h): ready for the terminal.
std::string taken_because(const Holders &who, Unseen unseen, const char *path, bool exclusive);

// What follows the path for a device that no process was seen to hold
// while some could not be looked into: that it may be shared all the
// same, and how to find out; empty when every process was seen. Escaped
// as taken_because's.
std::string maybe_shared(Unseen unseen, const char *path);

// Whether the device number `rdev` is a pty's slave (Unix98 ptys: majors
// 136 to 143).
bool pty_slave(dev_t rdev);

// Whether `fd` is the terminal that the program runs on: its standard
// descriptors' or its controlling terminal.
bool own_terminal(int fd);

}  // namespace host

#endif
