#include "host/link.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace host {

const char *link_make(ComLink &link, const std::string &at, const std::string &path)
{
    std::string lock_path = at + ".lock";
    int lock = open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lock < 0)
        return strerror(errno);
    struct stat st;
    const char *why = nullptr;
    if (fstat(lock, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != getuid())
        why = "its lock file is not ours";
    else if (flock(lock, LOCK_EX | LOCK_NB) != 0)
        why = "another run holds it";
    else if (lstat(at.c_str(), &st) == 0 && (!S_ISLNK(st.st_mode) || st.st_uid != getuid()))
        why = "something that is not our link is there";
    else if (unlink(at.c_str()) != 0 && errno != ENOENT)
        why = strerror(errno);
    else if (symlink(path.c_str(), at.c_str()) != 0)
        why = strerror(errno);
    if (why) {
        close(lock);
        return why;
    }
    if (lstat(at.c_str(), &st) == 0) {
        link.dev = st.st_dev;
        link.ino = st.st_ino;
    }
    link.path = at;
    link.target = path;
    link.lock = lock;  // held until the process ends
    return nullptr;
}

void link_remove(ComLink &link)
{
    if (link.path.empty())
        return;
    // The user may have put something else there while the run went on: a
    // link the user made in its place can get the inode number just freed
    // (ext4 gives it again), so what it points to must be the pty as well.
    struct stat st;
    char target[256];
    ssize_t n = readlink(link.path.c_str(), target, sizeof target);
    if (lstat(link.path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && st.st_dev == link.dev &&
        st.st_ino == link.ino && n == (ssize_t)link.target.size() && memcmp(target, link.target.data(), (size_t)n) == 0)
        unlink(link.path.c_str());
    link.path.clear();
}

}  // namespace host
