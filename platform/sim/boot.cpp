// Start-up of the simulated PC for the host monitor: runs before main, as a
// PC's BIOS and DOS run before a program.
//
// Settings (of the machine, not of the monitor):
//   SIMPC_COM1  what is behind COM1: "pty" (default: a fresh pseudo-terminal,
//               announced on standard error as "COM1: /dev/pts/N"), "none"
//               (no COM1: the BIOS table lists none), or the path of a
//               serial device or pty to use.
//   SIMPC_COM2  the same for COM2; default "none".
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "platform/sim/hostline.h"
#include "platform/sim/machine.h"
#include "platform/sim/simconsole.h"

namespace {

sim::HostLine *attach(const char *setting, const char *fallback, const char *name)
{
    const char *what = getenv(setting);
    if (!what || !*what)
        what = fallback;
    if (strcmp(what, "none") == 0)
        return nullptr;
    sim::HostLine *line = strcmp(what, "pty") == 0 ? sim::open_pty_line() : sim::open_device_line(what);
    if (!line) {
        fprintf(stderr, "%s: cannot open %s: %s\n", name, what, strerror(errno));
        exit(2);
    }
    fprintf(stderr, "%s: %s\n", name, line->path.c_str());
    return line;
}

__attribute__((constructor)) void boot_pc()
{
    sim::HostLine *com1 = attach("SIMPC_COM1", "pty", "COM1");
    sim::HostLine *com2 = attach("SIMPC_COM2", "none", "COM2");
    sim::Config config;
    config.bios_com[0] = com1 ? config.uarts[0].base : 0;
    config.bios_com[1] = com2 ? config.uarts[1].base : 0;
    sim::reset(config);
    sim::machine().line[0] = com1;
    sim::machine().line[1] = com2;
    sim::console_host(0);
    sim::install_stdout();
}

}  // namespace
