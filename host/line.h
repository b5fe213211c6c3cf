// The host's end of a simulated serial line: a pseudo-terminal created for
// the run, or a serial device (or pty) named by the user. It knows nothing
// of the UART at the other end: the machine carries bytes and settings
// between the two (see carry_lines in platform/sim/machine.h). On a real device the
// UART's divisor and line control become the termios speed and format,
// MCR's DTR and RTS drive the device's lines, and the device's CTS, DSR,
// DCD and RI are read back as MSR bits.
//
// A line can end: a file read to its end (or /dev/null), or a device whose
// far end went away (a USB adapter pulled, a pty's master closed). An
// ended line is not read again at once: it is looked at once a second, so
// that the program's wait on the host does not spin on a descriptor that
// reads as ready forever. A device that went away is said so once on
// standard error and closed; a serial device is opened again by its path
// when it is back, while a pty's slave is not (its number goes to the next
// pty made, someone else's).
#ifndef HOST_LINE_H
#define HOST_LINE_H

#include <stddef.h>
#include <poll.h>
#include <stdint.h>
#include <sys/types.h>
#include <termios.h>

#include <string>
#include <vector>

#include "platform/sim/ends.h"

namespace host {

using sim::LineSettings;

// How often a device's modem lines are looked at while the machine waits.
constexpr int MODEM_LOOK_MS = 100;

struct HostLine final : sim::LineEnd {
    int fd = -1;
    int keep_fd = -1;        // a pty's slave, held open so that reads never see a hang-up
    bool device = false;     // a tty with modem lines and a speed
    bool reopens = false;    // a named serial device, opened again by its path when it is back
    std::string path;        // what a user opens (pty slave) or what was opened
    std::string name;        // the line's name in reports ("COM1")
    bool ended = false;      // at end of file or hung up: looked at once a second
    // Why the device may be shared although no other program was seen to
    // hold it (host/holders.h maybe_shared), to be said; empty if not.
    std::string doubt;
    // A named device's settings as its first open found them, put back by
    // release(); not a fresh pty's, which is nobody else's.
    bool termios_found = false;
    struct termios found_termios = {};
    // A tty that cannot report modem lines (a pty: TIOCMGET fails with
    // ENOTTY or EINVAL) is not asked again until it is opened again.
    bool no_modem_lines = false;
    uint64_t modem_status_asks = 0;  // TIOCMGET calls made, for tests to count

    // Gives a device the speed, format and DTR/RTS of `s`; a pty has none.
    // Nothing changes while DLAB is set: the divisor is being written.
    void configure(const LineSettings &s) override;
    // The modem inputs as MSR bits: a device's own CTS, DSR, DCD and RI;
    // on a line without modem lines (a pty, a file) the far end is taken
    // to be ready (CTS, DSR and DCD on), as on a three-wire cable; none
    // once the line has ended. A device is asked at every carry; one that
    // has answered that it has no modem lines, never again.
    uint8_t modem_inputs() override;
    // Queues bytes for the host and writes what the host takes now.
    void send(const std::vector<uint8_t> &bytes) override;
    // Up to `n` bytes that the host has sent, without waiting; their count.
    // Finds out that the line has ended, and whether it is back.
    size_t receive(uint8_t *buf, size_t n) override;
    // An ended line when its next look is due (not a pty that hung up,
    // which is never opened again); a device with modem lines every
    // MODEM_LOOK_MS, as a change of them makes its descriptor ready for
    // nothing; else -1: the descriptor tells all.
    int look_again_ms() override;
    // Whether the machine may wait for this line's descriptor: not once it
    // has ended, as it would read as ready for ever.
    bool pollable() const { return fd >= 0 && !ended; }
    // What the machine waits for on it: bytes to read, and room to write
    // while the UART's bytes wait for the host to take them.
    short poll_events() const { return pending_out.empty() ? POLLIN : POLLIN | POLLOUT; }

    // Puts a named device's settings back as they were found at its open
    // (its speed, format and modes are another program's to use after) and
    // gives up the exclusive hold on it, as the process ends.
    void release();

  private:
    bool reopen();
    void end();

    std::vector<uint8_t> pending_out;
    uint64_t next_look_ns = 0;
    bool configured = false;
    LineSettings applied = {};
};

// nullptr and errno set when it cannot be had. A named terminal device is
// opened for this process alone, as serial programs do: one that another
// process has open (or takes after), or that is the program's own
// terminal, is refused with EBUSY, and `*taken` (if given) says why as
// the rest of a sentence that begins with the path: "is taken: cat (pid
// 4242) has it open".
HostLine *open_pty_line();
HostLine *open_device_line(const char *path, std::string *taken = nullptr);

}  // namespace host

#endif
