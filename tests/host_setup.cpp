// What a host-binary test sets up around the monitor (tests/host_setup.h).
#include "tests/host_setup.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <pty.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>

#include "tests/host_child.h"

using Clock = std::chrono::steady_clock;

const char *const A_FILE = "a file of the test's";

const std::string HEADER = "\x1b[>5hnow open rs232c port\r\nsucceed to open rs232c port\r\n";

Device::Device()
{
    char name[128];
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0)
        abort();
    path = name;
    struct termios t;
    tcgetattr(slave, &t);
    cfmakeraw(&t);
    cfsetspeed(&t, B9600);
    tcsetattr(slave, TCSANOW, &t);
    close(slave);
    slave = -1;
    fcntl(master, F_SETFL, O_NONBLOCK);
}

Device::~Device()
{
    if (master >= 0)
        close(master);
    if (slave >= 0)
        close(slave);
}

bool Device::wait_opened(int ms) const
{
    auto until = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        struct termios t;
        if (tcgetattr(master, &t) == 0 && cfgetospeed(&t) == B115200)
            return true;
        if (Clock::now() > until)
            return false;
        usleep(5000);
    }
}

int Device::exclusive() const
{
    return ::exclusive(path);
}

pid_t Device::reader() const
{
    struct stat dev;
    if (stat(path.c_str(), &dev) != 0)
        return -1;
    pid_t found = -1;
    DIR *proc = opendir("/proc");
    while (struct dirent *e = proc ? readdir(proc) : nullptr) {
        pid_t pid = atoi(e->d_name);
        std::string fds = std::string("/proc/") + e->d_name + "/fd";
        DIR *dir = pid > 0 && pid != getpid() ? opendir(fds.c_str()) : nullptr;
        while (struct dirent *f = dir && found < 0 ? readdir(dir) : nullptr) {
            struct stat st;
            if (fstatat(dirfd(dir), f->d_name, &st, 0) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == dev.st_rdev)
                found = pid;
        }
        if (dir)
            closedir(dir);
    }
    if (proc)
        closedir(proc);
    return found;
}

bool Device::deliver(const std::string &bytes, int ms) const
{
    pid_t monitor = reader();
    long long before = monitor > 0 ? bytes_read(monitor) : -1;
    if (before < 0 || write(master, bytes.data(), bytes.size()) != (ssize_t)bytes.size())
        return false;
    return wait_read(monitor, before, bytes.size(), ms) && wait_asleep(monitor, ms);
}

std::string Device::sent() const
{
    std::string s;
    char buf[256];
    for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;)
        s.append(buf, (size_t)n);
    return s;
}

int exclusive(const std::string &path)
{
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return errno == EBUSY ? 1 : -1;
    int on = -1;
    if (ioctl(fd, TIOCGEXCL, &on) != 0)
        on = -1;
    close(fd);
    return on;
}

TempFile::TempFile(const char *stem, const std::string &content)
{
    snprintf(path, sizeof path, "/tmp/monitor-%s-XXXXXX", stem);
    int fd = mkstemp(path);
    made = fd >= 0 && write(fd, content.data(), content.size()) == (ssize_t)content.size();
    if (fd >= 0)
        close(fd);
}

TempFile::~TempFile()
{
    unlink(path);
}

TempDir::TempDir(mode_t mode)
{
    char d[] = "/tmp/monitor-scratch-XXXXXX";
    if (!mkdtemp(d) || chmod(d, mode) != 0)
        abort();
    path = d;
}

TempDir::~TempDir()
{
    nftw(path.c_str(), [](const char *p, const struct stat *, int, struct FTW *) { return remove(p); }, 16,
         FTW_DEPTH | FTW_PHYS);
}

bool wait_exists(const std::string &path)
{
    struct stat st;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5); lstat(path.c_str(), &st) != 0;
         usleep(1000))
        if (std::chrono::steady_clock::now() > until)
            return false;
    return true;
}

std::string file_content(const char *path)
{
    std::string s;
    int fd = open(path, O_RDONLY);
    char buf[4096];
    for (ssize_t n; fd >= 0 && (n = read(fd, buf, sizeof buf)) > 0;)
        s.append(buf, (size_t)n);
    if (fd >= 0)
        close(fd);
    return s;
}

std::string printable_pattern(size_t n, int seed)
{
    std::string s;
    for (size_t i = 0; i < n; i++)
        s += (char)('!' + (i * 7 + seed) % 90);
    return s;
}

Child start_on(const Device &com1, const char *out, const TempFile *file, Start how)
{
    how.com1 = com1.path.c_str();
    how.out = out == A_FILE ? file->path : out;
    return start(how);
}
