#include "host/holders.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace host {

namespace {

// The terminal device behind a descriptor, however it was named (/dev/tty
// names the controlling terminal, /dev/stdin a descriptor); 0 if none.
unsigned terminal_device(int fd)
{
    unsigned dev = 0;
    return isatty(fd) && ioctl(fd, TIOCGDEV, &dev) == 0 ? dev : 0;
}

}  // namespace

// Every other process that has the terminal device `rdev` open, by pid. A
// process whose descriptors this user may not read (another user's) is not
// seen: `*unseen` says whether there was one.
Holders holders_of(dev_t rdev, bool *unseen)
{
    Holders found;
    if (unseen)
        *unseen = false;
    DIR *proc = opendir("/proc");
    if (!proc)
        return found;
    pid_t self = getpid();
    while (struct dirent *e = readdir(proc)) {
        char *end = nullptr;
        long pid = strtol(e->d_name, &end, 10);
        if (*e->d_name < '1' || *e->d_name > '9' || *end || pid == self)
            continue;
        std::string fds = std::string("/proc/") + e->d_name + "/fd";
        DIR *dir = opendir(fds.c_str());
        if (!dir) {
            if (unseen && errno != ENOENT)  // not one that has just ended
                *unseen = true;
            continue;
        }
        bool holds = false;
        while (struct dirent *f = readdir(dir)) {
            // Only what was opened under /dev is looked at: a stat of a file
            // on a network or FUSE mount that has hung would hang here too.
            char target[5];
            struct stat st;
            if (f->d_name[0] != '.' && readlinkat(dirfd(dir), f->d_name, target, sizeof target) == (ssize_t)sizeof target &&
                memcmp(target, "/dev/", sizeof target) == 0 && fstatat(dirfd(dir), f->d_name, &st, 0) == 0 &&
                S_ISCHR(st.st_mode) && st.st_rdev == rdev) {
                holds = true;
                break;
            }
        }
        closedir(dir);
        if (!holds)
            continue;
        std::string name = "?";
        FILE *comm = fopen((std::string("/proc/") + e->d_name + "/comm").c_str(), "re");
        char buf[64];
        if (comm && fgets(buf, sizeof buf, comm)) {
            buf[strcspn(buf, "\n")] = 0;
            name = buf;
        }
        if (comm)
            fclose(comm);
        found.push_back({(pid_t)pid, name});
    }
    closedir(proc);
    std::sort(found.begin(), found.end());
    return found;
}

// What follows "is taken: " for a terminal device that is busy. A device
// in exclusive mode that no process holds was left so by a run that could
// not give it up (one killed by SIGKILL, the pty's master still open
// elsewhere): only root may open it now, and clear the mode. That is said
// only when every process could be looked at (`unseen` false): a program
// of another user's that holds the device is not seen, and clearing the
// mode would let a second reader share its line; then both are said as
// possible, and nothing is cleared.
std::string taken_because(const Holders &who, bool unseen, const char *path, bool exclusive)
{
    if (who.empty() && unseen)
        return "a program that this user cannot see may have it open, or an earlier run left it in exclusive mode";
    if (who.empty() && exclusive)
        return std::string("no program has it open, but an earlier run left it in exclusive mode; as root, "
                           "clear it with: python3 -c 'import os,fcntl,termios; fcntl.ioctl(os.open(\"") +
               path + "\", os.O_RDWR|os.O_NOCTTY|os.O_NONBLOCK), termios.TIOCNXCL)'";
    if (who.empty())
        return "another program has it open";
    std::string said;
    for (const auto &[pid, name] : who)
        said += (said.empty() ? "" : ", ") + name + " (pid " + std::to_string(pid) + ")";
    return said + (who.size() == 1 ? " has it open" : " have it open");
}

// Whether `fd` is the terminal that the program runs on: its standard
// descriptors' or its controlling terminal. Read as a line, its keys would
// be taken for line bytes and Esc could not end the run.
bool own_terminal(int fd)
{
    unsigned dev = terminal_device(fd);
    if (dev == 0)
        return false;
    for (int std_fd = 0; std_fd <= 2; std_fd++)
        if (terminal_device(std_fd) == dev)
            return true;
    int tty = open("/dev/tty", O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    bool same = tty >= 0 && terminal_device(tty) == dev;
    if (tty >= 0)
        close(tty);
    return same;
}

}  // namespace host
