// Who else has a terminal device open: the processes that hold it, found
// in /proc, and the terminal the program itself runs on.
#ifndef HOST_HOLDERS_H
#define HOST_HOLDERS_H

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace host {

using Holders = std::vector<std::pair<pid_t, std::string>>;  // pid and name

// Every other process that has the terminal device `rdev` open, by pid. A
// process whose descriptors this user may not read (another user's) is not
// seen: `*unseen` says whether there was one.
Holders holders_of(dev_t rdev, bool *unseen = nullptr);

// What follows "is taken: " for a terminal device that is busy
// (`exclusive`: its open was refused because it is in exclusive mode).
std::string taken_because(const Holders &who, bool unseen, const char *path, bool exclusive);

// Whether `fd` is the terminal that the program runs on: its standard
// descriptors' or its controlling terminal.
bool own_terminal(int fd);

}  // namespace host

#endif
