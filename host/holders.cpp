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

// A pty's index within its devpts instance. The kernel numbers the
// slaves on the minors of major 136, 2^20 of them (pts/256 is 136:256, not
// 137:0), and keeps the majors after it for more. Each instance (a
// container's) numbers its ptys from 0: the instance, which is the file
// system the slave's node is on, tells two of the same number apart.
int pty_index(dev_t rdev)
{
    return (int)((major(rdev) - 136) << 20 | minor(rdev));
}

// The terminal device behind a descriptor, however it was named (/dev/tty
// names the controlling terminal, /dev/stdin a descriptor); 0 if none.
unsigned terminal_device(int fd)
{
    unsigned dev = 0;
    return isatty(fd) && ioctl(fd, TIOCGDEV, &dev) == 0 ? dev : 0;
}

// The file `name` under the directory `dir` (one of /proc's), as a
// string, its start only unless `whole`; empty if it cannot be read.
std::string read_proc(int dir, const char *name, bool whole = false)
{
    int fd = openat(dir, name, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "";
    std::string text;
    char buf[1024];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0 && (text.append(buf, (size_t)n), whole))
        ;
    close(fd);
    return text;
}

// Notes why a look into /proc failed with `error`: a process that has
// just ended is no one; a descriptor that could not be had leaves some
// processes unseen, whoever they were; anything else (EACCES) keeps
// another user's process out of sight.
void note_unseen(Unseen *unseen, int error)
{
    if (!unseen || error == ENOENT || error == ESRCH)
        return;
    if (error == EMFILE || error == ENFILE)
        *unseen = Unseen::out_of_descriptors;
    else if (*unseen == Unseen::nothing)
        *unseen = Unseen::others;
}

// The controlling terminal of the process whose /proc directory is `dir`,
// as a device number (the seventh field of its stat, after the name in
// parentheses, which may hold anything); 0 if none.
dev_t controlling_terminal(int dir, Unseen *unseen)
{
    std::string stat = read_proc(dir, "stat");
    if (stat.empty())
        note_unseen(unseen, errno);
    size_t name_end = stat.rfind(')');
    int tty = 0;
    if (name_end == std::string::npos ||
        sscanf(stat.c_str() + name_end + 1, " %*c %*d %*d %*d %d", &tty) != 1)
        return 0;
    return (dev_t)(unsigned)tty;
}

// The number after `key` (a line of an fdinfo file); -1 if none.
int fdinfo_field(const std::string &info, const char *key)
{
    size_t at = info.find(key);
    return at == std::string::npos ? -1 : atoi(info.c_str() + at + strlen(key));
}

// A mount point as /proc's mountinfo gives it, its space, tab, line feed
// and backslash written as \ooo.
std::string unescaped_mount_point(const char *field)
{
    std::string path;
    for (const char *c = field; *c; c++) {
        if (c[0] == '\\' && c[1] >= '0' && c[1] <= '3' && c[2] >= '0' && c[2] <= '7' && c[3] >= '0' &&
            c[3] <= '7') {
            path += (char)((c[1] - '0') * 64 + (c[2] - '0') * 8 + (c[3] - '0'));
            c += 3;
        } else {
            path += *c;
        }
    }
    return path;
}

// The devpts instance (its device number) of the pty whose master is the
// descriptor `fd` of the process whose /proc directory is `dir`; 0 when
// it cannot be told. `mount` is the mount that the master was opened
// through (its fdinfo's mnt_id). Opened in a devpts file system (its
// ptmx), the master is that instance's. Opened through a ptmx node
// elsewhere (/dev/ptmx on devtmpfs, a node made with mknod), it is the
// instance mounted at "pts" beside the node, as the kernel found it at the
// open: the top one there in the process's own mount table. All of it is
// read from /proc: no file system is asked.
dev_t master_instance(int dir, const char *fd, int mount, Unseen *unseen)
{
    std::string table = read_proc(dir, "mountinfo", true);
    if (table.empty())
        note_unseen(unseen, errno);
    char link[4096];
    ssize_t n = readlinkat(dir, (std::string("fd/") + fd).c_str(), link, sizeof link - 1);
    std::string node = n > 0 ? std::string(link, (size_t)n) : "";
    std::string beside = node.substr(0, node.rfind('/') + 1) + "pts";
    dev_t opened_in = 0, at_beside = 0;
    bool opened_in_devpts = false;
    int top_beside = -1;  // the mount id of the devpts at `beside` that no other there is mounted over
    // Each line: id, parent id, major:minor, root, mount point, options,
    // optional fields, "-", the file system's type, ...; one mounted over
    // another at the same point has that one as its parent.
    for (size_t at = 0, end; at < table.size(); at = end + 1) {
        end = table.find('\n', at);
        if (end == std::string::npos)
            end = table.size();
        std::string line = table.substr(at, end - at);
        int id = 0, parent = 0;
        unsigned maj = 0, min = 0;
        char point[4096];
        size_t dash = line.find(" - ");
        if (dash == std::string::npos ||
            sscanf(line.c_str(), "%d %d %u:%u %*s %4095s", &id, &parent, &maj, &min, point) != 5)
            continue;
        bool devpts = line.compare(dash + 3, 7, "devpts ") == 0;
        if (id == mount) {
            opened_in = makedev(maj, min);
            opened_in_devpts = devpts;
        }
        if (devpts && !node.empty() && unescaped_mount_point(point) == beside &&
            (top_beside < 0 || parent == top_beside)) {
            top_beside = id;
            at_beside = makedev(maj, min);
        }
    }
    return opened_in_devpts ? opened_in : at_beside;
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
// descriptor, one that reads it, or the master of the device's pty,
// which makes it the line's far end whatever else it holds. Each
// descriptor is looked at by the open file that /proc links to, not by
// its path: a node can be anywhere (made with mknod, a container's), and
// /dev/tty names none. AT_STATX_DONT_SYNC, and a mask without times, ask
// a network or FUSE file system for the attributes it has cached, so that
// a server or a FUSE daemon that no longer answers cannot hold the look
// up; the device number of a character device is in every inode's cache.
Hold hold_of(int dir, const struct stat &device, Unseen *unseen)
{
    int fds = openat(dir, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *list = fds >= 0 ? fdopendir(fds) : nullptr;
    if (!list) {
        note_unseen(unseen, errno);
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
            ctty = controlling_terminal(dir, unseen);
            ctty_known = true;
        }
        if (slave && rdev == PTY_MULTIPLEXER) {
            std::string info = read_proc(dir, (std::string("fdinfo/") + f->d_name).c_str());
            if (info.empty())
                note_unseen(unseen, errno);
            if (fdinfo_field(info, "\ntty-index:") == pty_index(device.st_rdev) &&
                master_instance(dir, f->d_name, fdinfo_field(info, "\nmnt_id:"), unseen) == device.st_dev) {
                hold = Hold::far_end;
                break;
            }
        }
        if ((rdev == device.st_rdev && (!slave || fs == device.st_dev)) ||
            (rdev == CONTROLLING_TTY && ctty == device.st_rdev))
            hold = Hold::reader;
    }
    closedir(list);
    return hold;
}

}  // namespace

bool pty_slave(dev_t rdev)
{
    return major(rdev) >= 136 && major(rdev) <= 143;
}

Holders holders_of(const struct stat &device, Unseen *unseen)
{
    Holders found;
    if (unseen)
        *unseen = Unseen::nothing;
    DIR *proc = opendir("/proc");
    if (!proc) {
        note_unseen(unseen, errno == ENOENT ? EACCES : errno);  // no /proc: nobody can be seen
        return found;
    }
    // /proc mounted with hidepid lists only this user's processes: with
    // init's gone from it, others are there unseen.
    if (faccessat(dirfd(proc), "1", F_OK, 0) != 0)
        note_unseen(unseen, errno == ENOENT ? EACCES : errno);
    pid_t self = getpid();
    while (struct dirent *e = readdir(proc)) {
        char *end = nullptr;
        long pid = strtol(e->d_name, &end, 10);
        if (*e->d_name < '1' || *e->d_name > '9' || *end || pid == self)
            continue;
        int dir = openat(dirfd(proc), e->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0) {
            note_unseen(unseen, errno);  // ENOENT: it has just ended
            continue;
        }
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
// only when every process could be looked at (`unseen` nothing): a
// program of another user's that holds the device is not seen, and
// clearing the mode would let a second reader share its line; then both
// are said as possible, and nothing is cleared. The command names the
// path as a Python bytes literal, in which the escapes (quotes among
// them, which would end the literal or the shell's quoting) stand for the
// path's own bytes.
std::string taken_because(const Holders &who, Unseen unseen, const char *path, bool exclusive)
{
    if (who.empty() && exclusive && unseen == Unseen::others)
        return "a program that this user cannot see may have it open, or an earlier run left it in exclusive mode";
    if (who.empty() && exclusive && unseen == Unseen::out_of_descriptors)
        return "it is in exclusive mode, and the look for the program that has it open ran out of file "
               "descriptors (ulimit -n): with more the monitor can tell";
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

// A program that the look did not see may read the device too, and take
// some of its bytes: a getty or a modem prober of root's, say, which the
// user cannot stop. That is no reason to refuse the device (to a user who
// is not root every system has processes it cannot look into), but it is
// said, with how to find out: root's fuser sees every process. The path
// goes in the command in the shell's single quotes, when it is text that
// they can hold as it is.
std::string maybe_shared(Unseen unseen, const char *path)
{
    if (unseen == Unseen::out_of_descriptors)
        return "may be shared: the look for other programs that have it open ran out of file descriptors "
               "(ulimit -n); with more the monitor can tell";
    if (unseen != Unseen::others)
        return "";
    std::string said = "may be shared: a program that this user cannot see (another user's, a getty of "
                       "root's) may have it open and take some of its bytes; root can tell";
    if (escaped(path) != path)
        return said + " with fuser -v";
    std::string quoted;
    for (const char *c = path; *c; c++)
        quoted += *c == '\'' ? std::string("'\\''") : std::string(1, *c);
    return said + ": fuser -v '" + quoted + "'";
}

// Whether `fd` is the terminal that the program runs on: its standard
// descriptors' or its controlling terminal. Read as a line, its keys would
// be taken for line bytes and Esc could not end the run.
bool own_terminal(int fd)
{
    unsigned dev = terminal_device(fd);
    struct stat line;
    if (dev == 0 || fstat(fd, &line) != 0)
        return false;
    // The controlling terminal, however the line was named: TIOCGSID
    // answers only for the caller's own.
    pid_t session;
    if (ioctl(fd, TIOCGSID, &session) == 0)
        return true;
    for (int std_fd = 0; std_fd <= 2; std_fd++) {
        struct stat st;
        if (terminal_device(std_fd) != dev || fstat(std_fd, &st) != 0)
            continue;
        if (st.st_rdev == CONTROLLING_TTY)
            continue;  // the controlling terminal, looked at above
        // TIOCGDEV gives a tty's number alone, and every devpts instance
        // numbers its ptys from 0: two nodes of one pty number are one
        // terminal only when they lie on one file system.
        if (pty_slave(line.st_rdev) && st.st_rdev == line.st_rdev && st.st_dev != line.st_dev)
            continue;
        return true;
    }
    return false;
}

}  // namespace host
