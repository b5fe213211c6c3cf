// COMn's link: a symbolic link with a name that does not change from run
// to run, to a pty whose number does.
#ifndef HOST_LINK_H
#define HOST_LINK_H

#include <sys/types.h>

#include <string>

namespace host {

struct ComLink {
    std::string path;    // empty: no link
    std::string target;  // what it points to
    int lock = -1;
    dev_t dev = 0;       // the link as made, told from whatever may replace it
    ino_t ino = 0;
};

// Makes `at` a symbolic link to `path`. The name is held by a lock on
// `at`.lock for as long as the process lives, so that a link left by a run
// that died is replaced and a live run's link is left alone. Only a
// symbolic link of our own is ever replaced; the link is never followed.
// nullptr when made, else why not.
const char *link_make(ComLink &link, const std::string &at, const std::string &path);

// Removes the link made, if it is still that link: the same inode, and
// pointing to its target (a file or another link put in its place is left
// alone).
void link_remove(ComLink &link);

}  // namespace host

#endif
