// The Linux program of the host monitor: its main boots the simulated PC,
// as a PC's BIOS and DOS start before a program, then runs the monitor on
// it (its entry, monitor_main).
//
// Settings (of the machine, not of the monitor):
//   SIMPC_COM1       what is behind COM1: "pty" (default: a fresh
//                    pseudo-terminal, announced on standard error as
//                    "COM1: /dev/pts/N"), "none" (no COM1: the BIOS table
//                    lists none), or the path of a serial device, pty or
//                    file. A terminal device is held for this run alone;
//                    one that another program has open, or the terminal
//                    the program runs on, is refused (exit status 2).
//   SIMPC_COM1_LINK  for a fresh pty, a symbolic link to it whose name does
//                    not change from run to run, or "none". By default
//                    $XDG_RUNTIME_DIR/simpc-com1, or /tmp/simpc-UID/com1
//                    (in $TMPDIR if set) when there is no private runtime
//                    directory. Removed at exit.
//   SIMPC_COM2, SIMPC_COM2_LINK  the same for COM2; default "none".
//   SIMPC_SIGNAL_IN_WRITE  a fault for tests: a signal raised inside a
//                    write of standard output (host/console.cpp).
//   SIMPC_WAY_OUT_FAULTS  faults for tests: a guard of the way out taken
//                    away (host/signals.h).
//
// The terminal's title is set to what is announced, so that the pty's name
// is still in sight after the monitor clears the screen.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "host/console.h"
#include "host/escape.h"
#include "host/hostio.h"
#include "host/line.h"
#include "host/link.h"
#include "host/signals.h"
#include "host/terminal.h"
#include "platform/sim/machine.h"
#include "platform/sim/simconsole.h"

int monitor_main(void);

namespace {

// Standard input, output and error that the program was started without
// are opened on /dev/null before anything else is opened: otherwise COM1's
// descriptor would take the lowest free number, and its bytes would be
// read as keys, or the screen's text and the announcements would be sent
// out on the line.
void fill_standard_descriptors()
{
    for (int fd = 0; fd <= 2; fd++)
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF)
            open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);  // the lowest free number: fd
}

// A directory that only this user owns and may enter: a link in it cannot
// be put there or swapped by anyone else.
bool private_directory(const std::string &dir)
{
    struct stat st;
    return lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == getuid() &&
           (st.st_mode & 077) == 0;
}

// Where COMn's link goes by default; empty when there is no safe place.
std::string default_link(int n)
{
    const char *runtime = getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime && private_directory(runtime))
        return std::string(runtime) + "/simpc-com" + std::to_string(n);
    const char *tmp = getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/simpc-" + std::to_string(getuid());
    mkdir(dir.c_str(), 0700);  // or it is there already, and checked next
    if (!private_directory(dir))
        return "";
    return dir + "/com" + std::to_string(n);
}

const char *setting(const std::string &name, const char *fallback)
{
    const char *value = getenv(name.c_str());
    return value && *value ? value : fallback;
}

// The lines as they are opened, and their links, for power_off: a run
// refused at COM2 still removes COM1's link.
host::HostLine *attached[2];
host::ComLink links[2];

// Whether `path` names the terminal device that `line` is on (a named
// terminal, or a fresh pty's slave); /dev/null for both lines is no fault.
bool same_device(const char *path, const host::HostLine *line)
{
    struct stat a, b;
    return line && (line->device || line->keep_fd >= 0) && stat(path, &a) == 0 &&
           stat(line->path.c_str(), &b) == 0 && S_ISCHR(a.st_mode) && S_ISCHR(b.st_mode) && a.st_rdev == b.st_rdev;
}

// A line on standard error, through the bounded write: a stop that the
// terminal asks for (a write from the background with TOSTOP) is taken in
// it, and the line goes out when the job goes on, not lost to the stop.
void say(const std::string &text)
{
    std::string line = text + "\n";
    host::host_write_all(2, line.data(), line.size());
}

// Opens what is behind COMn (1 or 2), announces it, and links a fresh pty.
host::HostLine *attach(int n, const char *fallback, std::string *title)
{
    std::string name = "COM" + std::to_string(n);
    const char *what = setting("SIMPC_" + name, fallback);
    if (strcmp(what, "none") == 0)
        return nullptr;
    bool pty = strcmp(what, "pty") == 0;
    std::string shown = host::escaped(what);  // a path of the user's: any bytes
    if (n == 2 && !pty && same_device(what, attached[0])) {
        say(name + ": " + shown + " is COM1's as well: both ports name one device");
        exit(2);
    }
    std::string taken;
    host::HostLine *line = pty ? host::open_pty_line() : host::open_device_line(what, &taken);
    if (!line && errno == EBUSY) {
        say(name + ": " + shown + " " + (taken.empty() ? "is taken: another program has it open" : taken));
        exit(2);
    }
    if (!line) {
        std::string why = strerror(errno);
        say(name + ": cannot open " + shown + ": " + why);
        exit(2);
    }
    attached[n - 1] = line;
    line->name = name;
    shown = host::escaped(line->path);
    say(name + ": " + shown);
    if (!line->doubt.empty())
        say(name + ": " + shown + " " + line->doubt);
    *title += (title->empty() ? "" : "  ") + name + ": " + shown;
    if (!pty)
        return line;
    std::string link = setting("SIMPC_" + name + "_LINK", "");
    if (link.empty())
        link = default_link(n);
    if (link == "none")
        return line;
    const char *why = link.empty() ? "no private directory for it" : host::link_make(links[n - 1], link, line->path);
    if (why)
        say(name + " link: none (" + host::escaped(link) + (link.empty() ? "" : ": ") + why + ")");
    else
        say(name + " link: " + host::escaped(link));
    return line;
}

// Bytes read from a line's device that never reached the program: the
// way out lets the machine receive what it had taken (kbhit,
// signals_at_safe_point), so this is said only when the program could not
// take them in time.
void say_never_received()
{
    for (int i = 0; i < 2; i++) {
        size_t n = attached[i] ? sim::bytes_never_received(i) : 0;
        if (!n)
            continue;
        host::console_say(attached[i]->name + ": " + std::to_string(n) + " bytes read from " +
                          host::escaped(attached[i]->path) + " never reached the program");
    }
}

// Every way out of the program passes here: what never reached the program
// is said, the links go, the devices are let go, the terminal is put back.
void power_off()
{
    say_never_received();
    for (host::ComLink &link : links)
        host::link_remove(link);
    for (host::HostLine *line : attached)
        if (line)
            line->release();
    host::restore_terminal();
}

// The PC's start: its lines and devices, the terminal, the signals, its
// console; then the BIOS table that the program finds.
void boot_pc()
{
    // An output error changes nothing in the run's course, as on DOS, from
    // the first announcement on: a pipe whose reader has gone or a file
    // over the size limit must not end the process with COM1's link left
    // or the terminal raw (the write fails or comes back short).
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
    sigaction(SIGXFSZ, &ignore, nullptr);
    // The terminal's mode is kept, and the clean-up is in place, before
    // anything it must undo: a device named for a line may be the
    // terminal itself, and a refusal at COM2 comes after COM1's link.
    host::terminal_save(0);
    atexit(power_off);
    host::signals_catch(power_off);
    std::string title;
    host::HostLine *com1 = attach(1, "pty", &title);
    host::HostLine *com2 = attach(2, "none", &title);
    sim::Config config;
    config.bios_com[0] = com1 ? config.uarts[0].base : 0;
    config.bios_com[1] = com2 ? config.uarts[1].base : 0;
    sim::reset(config);
    sim::machine().line[0] = com1;
    sim::machine().line[1] = com2;
    host::console_start(0, attached);
    if (!title.empty())
        host::console_title(title.c_str());
    sim::install_stdout();
}

}  // namespace

int main()
{
    fill_standard_descriptors();
    boot_pc();
    return monitor_main();
}
