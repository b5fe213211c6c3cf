// The host monitor as a child of a test: started on a fresh terminal of its
// own, read through that terminal and its error stream, and waited for by
// what it shows or does, never by the clock.
//
// A Child owns its process: when it goes out of scope, however the test
// ends (a pass, a failed ASSERT, a skip), a process not yet reaped is
// killed with SIGKILL and reaped by its pid, and the Child's descriptors
// are closed. No test leaves a process behind. A test that forks a helper
// of its own (a program that holds a device) puts its pid in a Child of
// its own for the same end.
//
//   Child c = start(nullptr);                       // COM1 a fresh pty
//   ASSERT_TRUE(wait_for(c, "succeed to open rs232c port\r\n")) << c.errors;
//   type(c, "\x1b");
//   EXPECT_EQ(wait_exit(c), 0);                     // reaps; what it wrote is read
//
// start(com1, out, env) sets what most tests need; start(Start) the rest:
// standard input, standard error, the pipe's size, typed-ahead keys, the
// terminal's output stopped, a descriptor closed, a file size limit, a
// limit of open descriptors, another user, a privilege. Every wait gives up after its `ms`; wait_exit
// then kills the child. The waits read the terminal and the error stream
// as they wait, except wait_exit(c, ms, false), for a child held in a
// write that a read would let go.
#ifndef TESTS_HOST_CHILD_H
#define TESTS_HOST_CHILD_H

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <termios.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

struct Child {
    pid_t pid = -1;
    int term = -1;        // the terminal's master side: what the user sees and types
    int term_slave = -1;  // held to read the terminal's mode after the run
    int err = -1;         // the read end of the child's standard error
    int err_fill = -1;    // Err::FillPipe: the write end of that pipe, for the test to fill
    int out = -1;         // the read end of UNREAD_PIPE
    std::string seen;     // everything the terminal showed
    std::string errors;   // everything the child wrote on standard error
    struct termios mode_before = {};
    bool reaped = false;  // the pid is no longer the child's: never signal it again
    int status = 0;       // waitpid's, once reaped
    std::string copy_dir; // a copy of the binary, for another user; removed at the end

    Child() = default;
    Child(Child &&other) noexcept;
    Child &operator=(Child &&other) = delete;
    Child(const Child &) = delete;
    ~Child();
};

// Where the monitor's standard output goes when it is not the terminal.
extern const char *const CLOSED_PIPE;
extern const char *const UNREAD_PIPE;  // of Start::out_pipe_size bytes

// Where the monitor's standard error goes.
enum class Err {
    Read,      // a pipe that the waits read into Child::errors
    AsOut,     // where standard output goes
    FillPipe,  // a pipe of FILL_PIPE_SIZE bytes, which the test fills through Child::err_fill
    Terminal,  // the terminal, wherever standard output goes: what it says is in Child::seen
};
constexpr int FILL_PIPE_SIZE = 4096;  // one page

// Settings given to the monitor: a null value unsets the variable, and
// OWN_TERMINAL stands for the path of the terminal the monitor runs on.
using Env = std::vector<std::pair<std::string, const char *>>;
extern const char *const OWN_TERMINAL;

// How start() runs the monitor: on a fresh terminal of its own (its
// controlling tty), with SIMPC_COM1 set to `com1` (unset when null), COM2
// none and no link to COM1 unless `env` asks for one. The monitor inherits
// no descriptor of the test's but those named here.
struct Start {
    const char *com1 = nullptr;
    const char *out = nullptr;          // standard output: null the terminal, else a file, CLOSED_PIPE or UNREAD_PIPE
    int out_pipe_size = 4096;           // UNREAD_PIPE's size, a whole number of pages
    bool out_socket = false;            // CLOSED_PIPE or UNREAD_PIPE a stream socket pair instead
    // How a file for `out` is opened: `1<file` is O_RDONLY, `>>file` adds
    // O_APPEND to the file as it is.
    int out_flags = O_WRONLY | O_CREAT | O_TRUNC;
    bool out_nonblocking = false;       // the pipe's O_NONBLOCK set, as another program on it may set it
    const char *in = nullptr;           // standard input: null the terminal, else a file
    Err err = Err::Read;
    Env env;                            // set after the SIMPC_ settings above: it may change them
    const char *typed_ahead = nullptr;  // typed on the terminal before the monitor starts
    // The terminal's output stopped (as by Ctrl+S) when the monitor starts:
    // its first write there (the title) waits until tcflow(term_slave, TCOON).
    bool output_stopped = false;
    int closed_fd = -1;                 // 0, 1 or 2: closed when the monitor starts
    rlim_t file_limit = 0;              // not 0: the largest file the monitor may write (RLIMIT_FSIZE)
    rlim_t open_files = 0;              // not 0: how many descriptors the monitor may have open (RLIMIT_NOFILE)
    // Even when the test runs as root, the monitor lacks the privilege that
    // opens a terminal in exclusive mode (CAP_SYS_ADMIN); it exits 126 if
    // that cannot be given up.
    bool unprivileged = false;
    // Not 0: the monitor runs as that user and group, for a test that runs
    // as root, from a copy of the binary in a folder of its own under /tmp
    // that the user can reach wherever the build lies; it exits 127 when
    // that user cannot run it, 126 when it cannot become that user (with
    // `keeps_admin`, one that keeps CAP_SYS_ADMIN).
    uid_t as_user = 0;
    bool keeps_admin = false;
    // The terminal is only the monitor's standard descriptors' (those that
    // `in` and `out` leave on it), not its controlling terminal.
    bool no_controlling_terminal = false;
};

Child start(const Start &how);
Child start(const char *com1, const char *out = nullptr, const Env &env = {});

// Reads the terminal and the error stream until `want` has shown on the
// one (on_errors false) or the other, or `ms` have passed.
bool wait_for(Child &c, const std::string &want, bool on_errors = false, int ms = 5000);

// Reads the terminal and the error stream for `ms`, whatever comes: for a
// test that measures over a time, or keeps the terminal from filling while
// it waits on something else.
void pump(Child &c, int ms);

// The rest of the line that begins with `what` on the error stream; empty
// when no such line came within 5 s.
std::string announced(Child &c, const std::string &what);

// What wait_exit gives for a process that a signal ended; exit statuses
// are 0 to 255.
constexpr int killed_by(int sig)
{
    return 256 + sig;
}

// Waits for the child to end and reaps it; then reads what it left on the
// terminal and the error stream (all of it: the process has made its last
// write). The exit status, killed_by(the signal), or -1 when the time ran
// out (the child is then killed and reaped). `reading` false: reads
// nothing, while it waits or after.
int wait_exit(Child &c, int ms = 5000, bool reading = true);

// wait_exit's bound for a run whose way out an output holds up: the way
// out gives up on it within a fraction of a second, and a loaded machine
// may take far longer to let the test see the end.
constexpr int EXIT_LIMIT_MS = 10000;
// What a test allows for the way out at a signal: its bound is 150 ms
// (host/signals.h); the ending, and the test's reading of it, take their
// own time on a loaded machine; a bound ten times as long would not pass.
constexpr double WAY_OUT_LIMIT_MS = 1000;

// Whether the child still runs (one that has ended is reaped).
bool running(Child &c);

// Types `keys` on the child's terminal.
void type(const Child &c, const std::string &keys);

// Whether the terminal has the mode it had before the child started.
bool mode_restored(const Child &c);

// How many bytes the process has read so far (all its reads: keys, the
// line), or -1.
long long bytes_read(pid_t pid);

// Waits until the process has read `n` bytes more than `before`.
bool wait_read(pid_t pid, long long before, size_t n, int ms = 5000);

// Whether the process sleeps in the system call `call` (SYS_poll,
// SYS_write, from <sys/syscall.h>), with `fd` as its first argument when
// `fd` is not -1 (/proc/PID/syscall: the call's number and first argument;
// /proc/PID/stat: its state). A process that sleeps elsewhere, in a write
// that a full pipe holds or a page brought in, is not taken for one that
// waits in `call`.
bool asleep_in(pid_t pid, long call, int fd = -1);

// Whether the process sleeps in a poll (asleep_in), and then how many
// descriptors it watches and its time limit in ms (-1: none), its second
// and third arguments as /proc/PID/syscall shows them.
bool asleep_in_poll(pid_t pid, unsigned long *watched, int *limit_ms);

// Whether the process is asleep in its wait for the host within `ms`. The
// monitor waits there (in poll) only in its key test, and only while no key
// waits, the lines are idle and no interrupt has come since the last key
// test: every key it read has been taken, and every byte the line brought
// is out of the ring. Held in a write of its output, it is not idle.
bool wait_asleep(pid_t pid, int ms = 5000);

// Writes bytes into `line`, a descriptor of the far end of the monitor's
// COM1 that does not block, a chunk at a time, each once the last is read,
// until the monitor sleeps in a write of its standard output (a pipe or a
// terminal that nobody reads, full): true then, false after 10 s. With
// `nonblocking` (standard output's open file does not block), held means
// asleep in a poll of one descriptor without a time limit. Each chunk is
// `chunk`.
bool feed_until_held(int line, pid_t monitor, bool nonblocking = false,
                     const std::string &chunk = std::string(1024, 'f'));

// The path the monitor announced for COM1 (its fresh pty, or the device
// it was given); empty when none came within 5 s.
std::string com1_path(Child &c);

// The share of a core that the process uses over `ms` while its terminal
// and error stream are read.
double cpu_share(Child &c, int ms);

// A line that has ended reads as ready for ever; the monitor must not spin
// on it (the idle figure itself is a benchmark's: bench/idle_cpu.py).
constexpr double SPINNING = 0.3;

// A shell for one job: the monitor in a process group of its own, in the
// foreground of its terminal. When the job stops, the shell takes the
// terminal back and tells the test; on the test's word it puts the job in
// the foreground again and continues it, as `fg` does, or continues it
// where it is, in the background, as `bg` does. The monitor's group is not
// orphaned, so that a stop signal stops it. When the JobShell goes, its
// word pipe closes: the shell kills the monitor, if it still runs, and
// ends, and is reaped.
struct JobShell {
    Child c;             // c.pid is the shell's
    pid_t monitor = -1;
    int events = -1;     // from the shell: 'S' stopped, 'C' continued, 'X' and the status at the end
    int commands = -1;   // to the shell: 'f' for fg, 'b' for bg

    // `stdout_file`: standard output goes there, not to the terminal.
    // `background`: the job starts in the background (`monitor &`), the
    // shell keeps the terminal. `tostop`: the terminal stops a background
    // job that writes to it. `stdin_file`: standard input comes from there.
    // `com1`: SIMPC_COM1 (unset when null). `errors_on_terminal`: standard
    // error is the terminal too, not a pipe that the waits read.
    explicit JobShell(const char *stdout_file = nullptr, bool background = false, bool tostop = false,
                      const char *stdin_file = nullptr, const char *com1 = nullptr, bool errors_on_terminal = false);
    ~JobShell();
};

// The monitor as a job that no shell looks after, in a process group of
// its own: in the background of its terminal (the session's leader keeps
// the foreground for its own group), or in its foreground. The monitor's
// parent has exited before the monitor starts, so that its group is
// orphaned (its parent is now the test, a subreaper while the job lives,
// in no session of the terminal's). There the kernel stops nothing: a stop
// signal's default action does nothing, and a write that TOSTOP would
// stop is refused (EIO). Standard input and output are the terminal,
// standard error a pipe that the waits read; COM1 a fresh pty, and its
// link `com1_link` (none when null). c.pid is the monitor's. When the
// OrphanedJob goes, the monitor is killed if it still runs, and the leader
// ends and is reaped.
struct OrphanedJob {
    Child c;
    Child leader;
    int leader_word = -1;  // the leader ends when it closes
    int was_subreaper = 0;

    OrphanedJob(bool foreground, bool tostop, const char *com1_link = nullptr);
    ~OrphanedJob();
};

// The shell's next word about the job, or 0 when none came in time; the
// terminal is read meanwhile, unless `reading` is false (a terminal that
// nobody reads).
char job_event(JobShell &j, int ms = 5000, bool reading = true);

// The monitor's end as the shell saw it (its wait status, past any word
// of a continue); then the shell is reaped, and all the monitor wrote has
// been read. -1 when no end came.
int job_end(JobShell &j);

// What a terminal program leaves as it found it, each as its own sequence:
// the main screen, attributes, G0 as ASCII and shifted in, mouse reporting
// off, the cursor shown, the whole screen as the scrolling region with the
// cursor kept where it is (setting the region homes it), autowrap on,
// insert mode off, the cursor keys and keypad as they send by default,
// bracketed paste and focus reports off. Whether every one of them came in
// seen[from, to) (to npos: the end).
::testing::AssertionResult modes_put_back(const std::string &seen, size_t from, size_t to);

#endif
