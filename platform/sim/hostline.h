// The host's end of a simulated serial line: a pseudo-terminal created for
// the run, or a serial device (or pty) named by the user. It knows nothing
// of the UART at the other end: the machine carries bytes and settings
// between the two (see host_poll in machine.h). On a real device the
// UART's divisor and line control become the termios speed and format,
// MCR's DTR and RTS drive the device's lines, and the device's CTS, DSR,
// DCD and RI are read back as MSR bits.
#ifndef PLATFORM_SIM_HOSTLINE_H
#define PLATFORM_SIM_HOSTLINE_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace sim {

// What the UART has programmed, as its registers hold it.
struct LineSettings {
    uint16_t divisor;
    uint8_t lcr;
    uint8_t mcr;
};

struct HostLine {
    int fd = -1;
    int keep_fd = -1;        // a pty's slave, held open so that reads never see a hang-up
    bool device = false;     // a tty with modem lines and a speed
    std::string path;        // what a user opens (pty slave) or what was opened

    // Gives a device the speed, format and DTR/RTS of `s`; a pty has none.
    // Nothing changes while DLAB is set: the divisor is being written.
    void configure(const LineSettings &s);
    // The device's modem inputs as MSR bits; false when there is no device.
    bool modem_inputs(uint8_t *msr);
    // Queues bytes for the host and writes what the host takes now.
    void send(const std::vector<uint8_t> &bytes);
    // Up to `n` bytes that the host has sent, without waiting; their count.
    size_t receive(uint8_t *buf, size_t n);

    // Makes `at` a symbolic link to `path`, a fixed name for a pty whose
    // number changes from run to run. The name is held by a lock on
    // `at`.lock for as long as the process lives, so that a link left by a
    // run that died is replaced and a live run's link is left alone. Only a
    // symbolic link of our own is ever replaced; the link is never
    // followed. nullptr when made, else why not.
    const char *make_link(const std::string &at);
    // Removes the link made; safe in a signal handler.
    void remove_link();

  private:
    std::vector<uint8_t> pending_out;
    std::string link_path;   // empty: no link
    int link_lock = -1;
    bool configured = false;
    LineSettings applied = {};
};

// nullptr and errno set when it cannot be had.
HostLine *open_pty_line();
HostLine *open_device_line(const char *path);

}  // namespace sim

#endif
