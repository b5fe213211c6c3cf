// The host monitor as a child of a test (tests/host_child.h).
#include "tests/host_child.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <linux/capability.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "tests/printable.h"

using Clock = std::chrono::steady_clock;

const char *const CLOSED_PIPE = "closed pipe";
const char *const UNREAD_PIPE = "pipe nobody reads";
const char *const OWN_TERMINAL = "own terminal";

namespace {

void close_fd(int &fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

int ms_left(Clock::time_point until)
{
    return (int)std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
}

// Waits up to `ms` for the terminal or the error stream to have something,
// and reads it. False when neither had anything.
bool read_some(Child &c, int ms)
{
    struct pollfd fds[2] = {{c.term, POLLIN, 0}, {c.err, POLLIN, 0}};
    if (poll(fds, 2, ms) <= 0)
        return false;
    char buf[4096];
    bool got = false;
    if (fds[0].revents & POLLIN) {
        ssize_t n = read(c.term, buf, sizeof buf);
        if (n > 0) {
            c.seen.append(buf, (size_t)n);
            got = true;
        }
    }
    if (fds[1].revents & (POLLIN | POLLHUP)) {
        ssize_t n = read(c.err, buf, sizeof buf);
        if (n > 0) {
            c.errors.append(buf, (size_t)n);
            got = true;
        } else if (ms > 0 && !(fds[0].revents & POLLIN)) {
            usleep(10000);  // the error stream has ended: poll would say so at once, again and again
        }
    }
    return got;
}

// A copy of the binary that `user` can run, in a folder of its own under
// /tmp; empty when it cannot be made.
std::string copy_for(uid_t user, std::string *dir)
{
    char made[] = "/tmp/monitor-bin-XXXXXX";
    if (!mkdtemp(made))
        return "";
    *dir = made;
    std::string copy = *dir + "/monitor";
    std::error_code failed;
    std::filesystem::copy_file(MONITOR_BINARY, copy, failed);
    // Modes given, not left to the umask.
    if (failed || chmod(made, 0755) != 0 || chmod(copy.c_str(), 0755) != 0 || chown(copy.c_str(), user, user) != 0)
        return "";
    return copy;
}

// Keeps CAP_SYS_ADMIN, effective and for the program it runs, once the
// process has become another user (PR_SET_KEEPCAPS kept it permitted).
bool keep_admin_after_setuid(void)
{
    struct __user_cap_header_struct head = {_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct caps[2] = {};
    caps[0].effective = caps[0].permitted = caps[0].inheritable = 1u << CAP_SYS_ADMIN;
    return syscall(SYS_capset, &head, caps) == 0 &&
           prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_SYS_ADMIN, 0, 0) == 0;
}

}  // namespace

Child::Child(Child &&o) noexcept
    : pid(o.pid), term(o.term), term_slave(o.term_slave), err(o.err), err_fill(o.err_fill), out(o.out),
      seen(std::move(o.seen)), errors(std::move(o.errors)), mode_before(o.mode_before), reaped(o.reaped),
      status(o.status), copy_dir(std::move(o.copy_dir))
{
    o.pid = o.term = o.term_slave = o.err = o.err_fill = o.out = -1;
    o.copy_dir.clear();
}

Child::~Child()
{
    if (pid > 0 && !reaped) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    close_fd(term);
    close_fd(term_slave);
    close_fd(err);
    close_fd(err_fill);
    close_fd(out);
    if (!copy_dir.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(copy_dir, ignored);
    }
}

Child start(const Start &how)
{
    Child c;
    std::string binary = MONITOR_BINARY;
    if (how.as_user != 0)
        binary = copy_for(how.as_user, &c.copy_dir);
    int err_pipe[2], out_pipe[2];
    if (openpty(&c.term, &c.term_slave, nullptr, nullptr, nullptr) != 0 || pipe(err_pipe) != 0 ||
        (how.out_socket ? socketpair(AF_UNIX, SOCK_STREAM, 0, out_pipe) : pipe(out_pipe)) != 0)
        abort();
    std::string own_terminal = ptsname(c.term);
    tcgetattr(c.term_slave, &c.mode_before);
    if (how.typed_ahead &&
        write(c.term, how.typed_ahead, strlen(how.typed_ahead)) != (ssize_t)strlen(how.typed_ahead))
        abort();
    if (how.output_stopped && tcflow(c.term_slave, TCOOFF) != 0)
        abort();
    if (how.err == Err::FillPipe && fcntl(err_pipe[0], F_SETPIPE_SZ, FILL_PIPE_SIZE) < 0)
        abort();
    c.pid = fork();
    if (c.pid == 0) {
        setsid();
        if (!how.no_controlling_terminal)
            ioctl(c.term_slave, TIOCSCTTY, 0);
        dup2(how.in ? open(how.in, O_RDONLY) : c.term_slave, 0);
        if (how.out == CLOSED_PIPE || how.out == UNREAD_PIPE) {
            close(out_pipe[0]);
            dup2(out_pipe[1], 1);
            if (how.out_nonblocking)
                fcntl(1, F_SETFL, O_NONBLOCK);
        } else if (how.out) {
            int f = open(how.out, how.out_flags, 0644);
            dup2(f, 1);
        } else {
            dup2(c.term_slave, 1);
        }
        dup2(how.err == Err::AsOut ? 1 : how.err == Err::Terminal ? c.term_slave : err_pipe[1], 2);
        close_range(3, ~0u, 0);
        if (how.closed_fd >= 0)
            close(how.closed_fd);
        if (how.com1)
            setenv("SIMPC_COM1", how.com1, 1);
        else
            unsetenv("SIMPC_COM1");
        unsetenv("SIMPC_COM2");
        setenv("SIMPC_COM1_LINK", "none", 1);
        for (const auto &[name, value] : how.env) {
            if (value == OWN_TERMINAL)
                setenv(name.c_str(), own_terminal.c_str(), 1);
            else if (value)
                setenv(name.c_str(), value, 1);
            else
                unsetenv(name.c_str());
        }
        struct rlimit limit = {how.file_limit, how.file_limit};
        if (how.file_limit && setrlimit(RLIMIT_FSIZE, &limit) != 0)
            _exit(126);
        struct rlimit files = {how.open_files, how.open_files};
        if (how.open_files && setrlimit(RLIMIT_NOFILE, &files) != 0)
            _exit(126);
        // Root keeps every capability across exec that its bounding set holds.
        if (how.unprivileged && geteuid() == 0 && prctl(PR_CAPBSET_DROP, CAP_SYS_ADMIN, 0, 0, 0) != 0)
            _exit(126);
        if (how.as_user != 0 &&
            ((how.keeps_admin && prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0) || setgroups(0, nullptr) != 0 ||
             setresgid(how.as_user, how.as_user, how.as_user) != 0 ||
             setresuid(how.as_user, how.as_user, how.as_user) != 0 || (how.keeps_admin && !keep_admin_after_setuid())))
            _exit(126);
        if (!binary.empty())
            execl(binary.c_str(), binary.c_str(), (char *)nullptr);
        _exit(127);
    }
    if (how.err == Err::FillPipe)
        c.err_fill = err_pipe[1];
    else
        close(err_pipe[1]);
    if (how.out == UNREAD_PIPE && (how.out_socket || fcntl(out_pipe[0], F_SETPIPE_SZ, how.out_pipe_size) >= 0))
        c.out = out_pipe[0];
    else
        close(out_pipe[0]);
    close(out_pipe[1]);
    c.err = err_pipe[0];
    return c;
}

Child start(const char *com1, const char *out, const Env &env)
{
    Start how;
    how.com1 = com1;
    how.out = out;
    how.env = env;
    return start(how);
}

bool wait_for(Child &c, const std::string &want, bool on_errors, int ms)
{
    auto until = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        const std::string &s = on_errors ? c.errors : c.seen;
        if (s.find(want) != std::string::npos)
            return true;
        int left = ms_left(until);
        if (left <= 0)
            return false;
        read_some(c, left);
    }
}

void pump(Child &c, int ms)
{
    auto until = Clock::now() + std::chrono::milliseconds(ms);
    for (int left = ms; left > 0; left = ms_left(until))
        read_some(c, left);
}

std::string announced(Child &c, const std::string &what)
{
    auto until = Clock::now() + std::chrono::milliseconds(5000);
    for (;;) {
        size_t at = c.errors.find(what);
        size_t end = at == std::string::npos ? at : c.errors.find('\n', at);
        if (end != std::string::npos)
            return c.errors.substr(at + what.size(), end - at - what.size());
        int left = ms_left(until);
        if (left <= 0)
            return "";
        read_some(c, left);
    }
}

int wait_exit(Child &c, int ms, bool reading)
{
    auto until = Clock::now() + std::chrono::milliseconds(ms);
    while (!c.reaped) {
        pid_t got = waitpid(c.pid, &c.status, WNOHANG);
        if (got == c.pid || (got < 0 && errno != EINTR)) {
            c.reaped = true;
            break;
        }
        int left = ms_left(until);
        if (left <= 0) {
            kill(c.pid, SIGKILL);
            waitpid(c.pid, nullptr, 0);
            c.reaped = true;
            return -1;
        }
        if (reading)
            read_some(c, left < 20 ? left : 20);
        else
            usleep(1000);
    }
    // Its last writes were made before it ended: what is there is all of
    // it. Without this read the end's output (the terminal put back) could
    // come after the last look, and a test would find it missing.
    while (reading && read_some(c, 0))
        ;
    return WIFEXITED(c.status) ? WEXITSTATUS(c.status) : killed_by(WTERMSIG(c.status));
}

bool running(Child &c)
{
    if (!c.reaped && waitpid(c.pid, &c.status, WNOHANG) != 0)
        c.reaped = true;
    return !c.reaped;
}

void type(const Child &c, const std::string &keys)
{
    ASSERT_EQ(write(c.term, keys.data(), keys.size()), (ssize_t)keys.size());
}

bool mode_restored(const Child &c)
{
    struct termios now;
    tcgetattr(c.term_slave, &now);
    return now.c_lflag == c.mode_before.c_lflag && now.c_iflag == c.mode_before.c_iflag &&
           now.c_oflag == c.mode_before.c_oflag;
}

long long bytes_read(pid_t pid)
{
    std::string path = "/proc/" + std::to_string(pid) + "/io";
    FILE *f = fopen(path.c_str(), "r");
    if (!f)
        return -1;
    long long n = -1;
    if (fscanf(f, "rchar: %lld", &n) != 1)
        n = -1;
    fclose(f);
    return n;
}

bool wait_read(pid_t pid, long long before, size_t n, int ms)
{
    for (auto until = Clock::now() + std::chrono::milliseconds(ms); Clock::now() < until; usleep(5000))
        if (bytes_read(pid) >= before + (long long)n)
            return true;
    return false;
}

bool asleep_in(pid_t pid, long call, int fd)
{
    std::string proc = "/proc/" + std::to_string(pid);
    long in = -1;
    unsigned long arg = 0;
    if (FILE *f = fopen((proc + "/syscall").c_str(), "r")) {
        if (fscanf(f, "%ld %lx", &in, &arg) != 2)
            in = -1;  // "running", or not in a call
        fclose(f);
    }
    char state = 0;
    if (FILE *f = fopen((proc + "/stat").c_str(), "r")) {
        if (fscanf(f, "%*d (%*[^)]) %c", &state) != 1)
            state = 0;
        fclose(f);
    }
    return in == call && (fd == -1 || arg == (unsigned long)fd) && state == 'S';
}

bool wait_asleep(pid_t pid, int ms)
{
    auto until = Clock::now() + std::chrono::milliseconds(ms);
    while (!asleep_in(pid, SYS_poll)) {
        if (Clock::now() > until)
            return false;
        usleep(1000);
    }
    return true;
}

bool asleep_in_poll(pid_t pid, unsigned long *watched, int *limit_ms)
{
    std::string proc = "/proc/" + std::to_string(pid);
    long in = -1;
    unsigned long fds = 0, nfds = 0, limit = 0;
    if (FILE *f = fopen((proc + "/syscall").c_str(), "r")) {
        if (fscanf(f, "%ld %lx %lx %lx", &in, &fds, &nfds, &limit) != 4)
            in = -1;
        fclose(f);
    }
    *watched = nfds;
    *limit_ms = (int)(uint32_t)limit;
    return in == SYS_poll && asleep_in(pid, SYS_poll);
}

namespace {

// Whether the process sleeps in a poll of one descriptor for ever: a
// write's wait for a descriptor that does not block, not the wait for the
// host, which watches several.
bool held_in_poll(pid_t pid)
{
    unsigned long watched = 0;
    int limit = 0;
    return asleep_in_poll(pid, &watched, &limit) && watched == 1 && limit == -1;
}

}  // namespace

bool feed_until_held(int line, pid_t monitor, bool nonblocking, const std::string &chunk)
{
    for (auto until = Clock::now() + std::chrono::seconds(10); Clock::now() < until;) {
        long long before = bytes_read(monitor);
        ssize_t n = write(line, chunk.data(), chunk.size());
        if (n < 0 && errno != EAGAIN)
            return false;
        for (auto chunk_until = Clock::now() + std::chrono::seconds(5); Clock::now() < chunk_until; usleep(1000)) {
            if (nonblocking ? held_in_poll(monitor) : asleep_in(monitor, SYS_write, 1))
                return true;
            if (n > 0 && bytes_read(monitor) >= before + n)
                break;
        }
    }
    return false;
}

std::string com1_path(Child &c)
{
    return announced(c, "COM1: ");
}

namespace {

// Processor time the process has used, in seconds.
double cpu_seconds(pid_t pid)
{
    std::string path = "/proc/" + std::to_string(pid) + "/stat";
    FILE *f = fopen(path.c_str(), "r");
    if (!f)
        return -1;
    char buf[1024] = {};
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    const char *p = strrchr(buf, ')');
    if (!p || n == 0)
        return -1;
    unsigned long utime = 0, stime = 0;
    // After the name: state, then ten fields, then utime and stime.
    if (sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2)
        return -1;
    return (double)(utime + stime) / (double)sysconf(_SC_CLK_TCK);
}

}  // namespace

double cpu_share(Child &c, int ms)
{
    double before = cpu_seconds(c.pid);
    auto start_time = Clock::now();
    pump(c, ms);
    double used = cpu_seconds(c.pid) - before;
    return used / std::chrono::duration<double>(Clock::now() - start_time).count();
}

JobShell::JobShell(const char *stdout_file, bool background, bool tostop, const char *stdin_file, const char *com1,
                   bool errors_on_terminal)
{
    JobShell &j = *this;
    int err_pipe[2], ev[2], cmd[2];
    if (openpty(&c.term, &c.term_slave, nullptr, nullptr, nullptr) != 0 || pipe(err_pipe) != 0 || pipe(ev) != 0 ||
        pipe(cmd) != 0)
        abort();
    if (tostop) {
        struct termios t;
        tcgetattr(c.term_slave, &t);
        t.c_lflag |= TOSTOP;
        tcsetattr(c.term_slave, TCSANOW, &t);
    }
    tcgetattr(c.term_slave, &c.mode_before);
    c.pid = fork();
    if (c.pid == 0) {
        close(c.term);
        close(err_pipe[0]);
        close(ev[0]);
        close(cmd[1]);
        setsid();
        ioctl(c.term_slave, TIOCSCTTY, 0);
        struct sigaction ttou = {};
        ttou.sa_handler = SIG_IGN;  // the shell hands the terminal on while in the background
        sigaction(SIGTTOU, &ttou, nullptr);
        pid_t mon = fork();
        if (mon == 0) {
            setpgid(0, 0);
            if (!background)
                tcsetpgrp(c.term_slave, getpid());
            ttou.sa_handler = SIG_DFL;
            sigaction(SIGTTOU, &ttou, nullptr);
            dup2(stdin_file ? open(stdin_file, O_RDONLY) : c.term_slave, 0);
            if (stdout_file)
                dup2(open(stdout_file, O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
            else
                dup2(c.term_slave, 1);
            dup2(errors_on_terminal ? c.term_slave : err_pipe[1], 2);
            close_range(3, ~0u, 0);
            if (com1)
                setenv("SIMPC_COM1", com1, 1);
            else
                unsetenv("SIMPC_COM1");
            unsetenv("SIMPC_COM2");
            setenv("SIMPC_COM1_LINK", "none", 1);
            execl(MONITOR_BINARY, MONITOR_BINARY, (char *)nullptr);
            _exit(127);
        }
        setpgid(mon, mon);
        if (write(ev[1], &mon, sizeof mon) != sizeof mon)
            _exit(1);
        // The job's changes and the test's words, whichever comes: a job
        // continued in the background may run on, or stop again.
        for (;;) {
            int st = 0;
            pid_t changed = waitpid(mon, &st, WUNTRACED | WCONTINUED | WNOHANG);
            if (changed < 0)
                _exit(1);
            if (changed == mon) {
                char e = WIFSTOPPED(st) ? 'S' : WIFCONTINUED(st) ? 'C' : 'X';
                if (write(ev[1], &e, 1) != 1)
                    _exit(1);
                if (e == 'X') {
                    if (write(ev[1], &st, sizeof st) != sizeof st)
                        _exit(1);
                    _exit(0);
                }
                if (e == 'S')
                    tcsetpgrp(c.term_slave, getpgrp());
                continue;
            }
            struct pollfd pf = {cmd[0], POLLIN, 0};
            if (poll(&pf, 1, 5) <= 0)
                continue;
            char word;
            if (read(cmd[0], &word, 1) != 1) {  // the test has gone
                kill(mon, SIGKILL);
                _exit(1);
            }
            if (word == 'f')
                tcsetpgrp(c.term_slave, mon);
            kill(-mon, SIGCONT);
        }
    }
    close(err_pipe[1]);
    close(ev[1]);
    close(cmd[0]);
    c.err = err_pipe[0];
    j.events = ev[0];
    j.commands = cmd[1];
    if (read(j.events, &j.monitor, sizeof j.monitor) != sizeof j.monitor)
        abort();
}

JobShell::~JobShell()
{
    close(commands);
    wait_exit(c);
    close(events);
}

char job_event(JobShell &j, int ms, bool reading)
{
    struct pollfd pf = {j.events, POLLIN, 0};
    char e = 0;
    auto until = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < until) {
        if (poll(&pf, 1, reading ? 0 : std::max(0, ms_left(until))) > 0 && read(j.events, &e, 1) == 1)
            return e;
        if (reading)
            pump(j.c, 10);  // the terminal kept read meanwhile
    }
    return 0;
}

int job_end(JobShell &j)
{
    char e;
    while ((e = job_event(j)) == 'C')
        ;
    int status = -1;
    if (e != 'X' || read(j.events, &status, sizeof status) != (ssize_t)sizeof status)
        return -1;
    wait_exit(j.c);
    return status;
}

OrphanedJob::OrphanedJob(bool foreground, bool tostop, const char *com1_link)
{
    int err_pipe[2], told[2], word[2], mid[2], go[2];
    if (openpty(&c.term, &c.term_slave, nullptr, nullptr, nullptr) != 0 || pipe(err_pipe) != 0 || pipe(told) != 0 ||
        pipe(word) != 0 || pipe(mid) != 0 || pipe(go) != 0)
        abort();
    struct termios t;
    tcgetattr(c.term_slave, &t);
    if (tostop)
        t.c_lflag |= TOSTOP;
    tcsetattr(c.term_slave, TCSANOW, &t);
    tcgetattr(c.term_slave, &c.mode_before);
    if (prctl(PR_GET_CHILD_SUBREAPER, &was_subreaper) != 0 || prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
        abort();
    leader.pid = fork();
    if (leader.pid == 0) {
        close(c.term);
        close(err_pipe[0]);
        close(word[1]);
        setsid();
        ioctl(c.term_slave, TIOCSCTTY, 0);  // the leader's group in the foreground
        pid_t parent = fork();
        if (parent == 0) {
            pid_t mon = fork();
            if (mon == 0) {
                setpgid(0, 0);
                // The monitor starts only once its parent is gone (while a
                // parent in the session lives, its group is not orphaned, and
                // a write to the terminal would stop it), and the leader has
                // given it the terminal's foreground where asked.
                close(go[1]);
                char started;
                if (read(go[0], &started, 1) != 1)
                    _exit(1);
                dup2(c.term_slave, 0);
                dup2(c.term_slave, 1);
                dup2(err_pipe[1], 2);
                close_range(3, ~0u, 0);
                unsetenv("SIMPC_COM1");
                unsetenv("SIMPC_COM2");
                setenv("SIMPC_COM1_LINK", com1_link ? com1_link : "none", 1);
                execl(MONITOR_BINARY, MONITOR_BINARY, (char *)nullptr);
                _exit(127);
            }
            setpgid(mon, mon);
            if (write(mid[1], &mon, sizeof mon) != sizeof mon)
                _exit(1);
            _exit(0);
        }
        // Once the parent is reaped, the monitor is the test's child.
        waitpid(parent, nullptr, 0);
        close(mid[1]);
        pid_t mon = -1;
        if (read(mid[0], &mon, sizeof mon) != sizeof mon)
            _exit(1);
        if (foreground)
            tcsetpgrp(c.term_slave, mon);
        if (write(go[1], "g", 1) != 1 || write(told[1], &mon, sizeof mon) != sizeof mon)
            _exit(1);
        char w;
        while (read(word[0], &w, 1) > 0)
            ;
        _exit(0);
    }
    close(err_pipe[1]);
    close(told[1]);
    close(word[0]);
    for (int fd : {mid[0], mid[1], go[0], go[1]})
        close(fd);
    c.err = err_pipe[0];
    leader_word = word[1];
    if (read(told[0], &c.pid, sizeof c.pid) != sizeof c.pid)
        abort();
    close(told[0]);
}

OrphanedJob::~OrphanedJob()
{
    if (!c.reaped) {
        kill(c.pid, SIGKILL);
        waitpid(c.pid, nullptr, 0);
        c.reaped = true;
    }
    close(leader_word);
    wait_exit(leader);
    prctl(PR_SET_CHILD_SUBREAPER, was_subreaper);
}

namespace {

const char *const MODES_PUT_BACK[] = {"\033[?1049l", "\033[0m",    "\033(B",     "\x0f",       "\033[?1000l",
                                      "\033[?1002l", "\033[?1003l", "\033[?1006l", "\033[?25h",  "\0337\033[r\0338",
                                      "\033[?7h",    "\033[4l",     "\033[?1l",    "\033>",      "\033[?2004l",
                                      "\033[?1004l"};

}  // namespace

::testing::AssertionResult modes_put_back(const std::string &seen, size_t from, size_t to)
{
    std::string part = seen.substr(from, to == std::string::npos ? to : to - from);
    for (const char *mode : MODES_PUT_BACK)
        if (part.find(mode) == std::string::npos)
            return ::testing::AssertionFailure() << printable(mode) << " not in " << printable(part);
    return ::testing::AssertionSuccess();
}
