#include "host/holders.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>

#include "host/escape.h"

namespace host {

namespace {

// Device numbers that stand for another device than themselves: /dev/tty
// is the opener's controlling terminal, and each open of /dev/ptmx makes a
// new pty and is its master.
const dev_t CONTROLLING_TTY = makedev(5, 0);
const dev_t PTY_MULTIPLEXER = makedev(5, 2);

// A pty's slave (Unix98 ptys: majors 136 to 143). It opens only through
// its own devpts instance, and each instance (a container's) numbers its
// ptys from 0: the instance, which is the file system the node is on,
// tells two of the same number apart.
bool pty_slave(dev_t rdev)
{
    return major(rdev) >= 136 && major(rdev) <= 143;
}

int pty_index(dev_t rdev)
{
    return (int)((major(rdev) - 136) * 256 + minor(rdev));
}

// The terminal device behind a descriptor, however it was named (/dev/tty
// names the controlling terminal, /dev/stdin a descriptor); 0 if none.
unsigned terminal_device(int fd)
{
    unsigned dev = 0;
    return isatty(fd) && ioctl(fd, TIOCGDEV, &dev) == 0 ? dev : 0;
}

// The start of the file `name` under the directory `dir` (one of /proc's),
// as a string; empty if it cannot be read.
std::string read_proc(int dir, const char *name)
{
    int fd = openat(dir, name, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "";
    char buf[1024];
    ssize_t n = read(fd, buf, sizeof buf);
    close(fd);
    return n > 0 ? std::string(buf, (size_t)n) : "";
}

// The controlling terminal of the process whose /proc directory is `dir`,
// as a device number (the seventh field of its stat, after the name in
// parentheses, which may hold anything); 0 if none.
dev_t controlling_terminal(int dir)
{
    std::string stat = read_proc(dir, "stat");
    size_t name_end = stat.rfind(')');
    int tty = 0;
    if (name_end == std::string::npos ||
        sscanf(stat.c_str() + name_end + 1, " %*c %*d %*d %*d %d", &tty) != 1)
        return 0;
    return (dev_t)(unsigned)tty;
}

// The index of the pty whose master descriptor `fd` is, from its
// fdinfo's tty-index line; -1 if it says none.
int master_index(int dir, const char *fd)
{
    std::string info = read_proc(dir, (std::string("fdinfo/") + fd).c_str());
    size_t at = info.find("\ntty-index:");
    return at == std::string::npos ? -1 : atoi(info.c_str() + at + sizeof "\ntty-index:" - 1);
}

// The process's name as it set it (up to 15 bytes, any but NUL: a line
// feed among them); "?" if it cannot be read.
std::string process_name(int dir)
{
    std::string name = read_proc(dir, "comm");
    if (!name.empty() && name.back() == '\n')
        name.pop_back();
    return name.empty() ? "?" : name;
}

enum class Hold { none, reader, far_end };

// What the process whose /proc directory is `dir` has of `device`: no
// descriptor, one that reads it, or a pty's master, which makes it the
// line's far end whatever else it holds. Each descriptor is looked at by
// the open file that /proc links to, not by its path: a node can be
// anywhere (made with mknod, a container's), and /dev/tty names none.
// AT_STATX_DONT_SYNC, and a mask without times, ask a network or FUSE
// file system for the attributes it has cached, so that a server or a
// FUSE daemon that no longer answers cannot hold the look up; the device
// number of a character device is in every inode's cache.
Hold hold_of(int dir, const struct stat &device, bool *unseen)
{
    int fds = openat(dir, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *list = fds >= 0 ? fdopendir(fds) : nullptr;
    if (!list) {
        if (unseen && errno != ENOENT)  // not one that has just ended
            *unseen = true;
        if (fds >= 0)
            close(fds);
        return Hold::none;
    }
    bool slave = pty_slave(device.st_rdev);
    Hold hold = Hold::none;
    dev_t ctty = 0;
    bool ctty_known = false;
    while (struct dirent *f = readdir(list)) {
        struct statx sx;
        if (f->d_name[0] == '.' ||
            statx(fds, f->d_name, AT_STATX_DONT_SYNC | AT_NO_AUTOMOUNT, STATX_TYPE, &sx) != 0 ||
            !S_ISCHR(sx.stx_mode))
            continue;
        dev_t rdev = makedev(sx.stx_rdev_major, sx.stx_rdev_minor);
        dev_t fs = makedev(sx.stx_dev_major, sx.stx_dev_minor);
        if (rdev == CONTROLLING_TTY && !ctty_known) {
            ctty = controlling_terminal(dir);
            ctty_known = true;
        }
        if (slave && rdev == PTY_MULTIPLEXER && master_index(dir, f->d_name) == pty_index(device.st_rdev)) {
            hold = Hold::far_end;
            break;
        }
        if ((rdev == device.st_rdev && (!slave || fs == device.st_dev)) ||
            (rdev == CONTROLLING_TTY && ctty == device.st_rdev))
            hold = Hold::reader;
    }
    closedir(list);
    return hold;
}

}  // namespace

Holders holders_of(const struct stat &device, bool *unseen)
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
        int dir = openat(dirfd(proc), e->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0)
            continue;  // it has just ended
        if (hold_of(dir, device, unseen) == Hold::reader)
            found.push_back({(pid_t)pid, process_name(dir)});
        close(dir);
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
// possible, and nothing is cleared. The command names the path as a
// Python bytes literal, in which the escapes (quotes among them, which
// would end the literal or the shell's quoting) stand for the path's own
// bytes.
std::string taken_because(const Holders &who, bool unseen, const char *path, bool exclusive)
{
    if (who.empty() && unseen)
        return "a program that this user cannot see may have it open, or an earlier run left it in exclusive mode";
    if (who.empty() && exclusive)
        return "no program has it open, but an earlier run left it in exclusive mode; as root, "
               "clear it with: python3 -c 'import os,fcntl,termios; fcntl.ioctl(os.open(b\"" +
               escaped(path, "\"'") + "\", os.O_RDWR|os.O_NOCTTY|os.O_NONBLOCK), termios.TIOCNXCL)'";
    if (who.empty())
        return "another program has it open";
    std::string said;
    for (const auto &[pid, name] : who)
        said += (said.empty() ? "" : ", ") + escaped(name) + " (pid " + std::to_string(pid) + ")";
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
