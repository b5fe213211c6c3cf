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

// Every other process that has the terminal device `device` (as fstat
// gives it) open, by pid: through any node of it, wherever that lies, or
// through /dev/tty when it is the process's controlling terminal. The
// holder of a pty's master is the line's far end, not a second reader,
// and is not counted even when it holds the slave too (as a program that
// makes pty pairs does). A process whose descriptors this user may not
// read (another user's) is not seen: `*unseen` says whether there was one.
Holders holders_of(const struct stat &device, bool *unseen = nullptr);

// What follows "is taken: " for a terminal device that is busy
// (`exclusive`: its open was refused because it is in exclusive mode).
// Names and the path come escaped (host/escape.h): ready for the terminal.
std::string taken_because(const Holders &who, bool unseen, const char *path, bool exclusive);

// Whether `fd` is the terminal that the program runs on: its standard
// descriptors' or its controlling terminal.
bool own_terminal(int fd);

}  // namespace host

#endif
