// The host's end of a simulated serial line: a pseudo-terminal created for
// the run, or a serial device (or pty) named by the user. Bytes read from
// it arrive on the UART's receive line at the programmed bit rate; bytes
// the UART sends are written to it. On a real device the divisor and line
// control become the termios speed and format, MCR's DTR and RTS drive the
// device's lines, and CTS, DSR, DCD and RI come back into MSR.
#ifndef PLATFORM_SIM_HOSTLINE_H
#define PLATFORM_SIM_HOSTLINE_H

#include <stdint.h>

#include <string>
#include <vector>

namespace sim {

struct Uart;

struct HostLine {
    int fd = -1;
    int keep_fd = -1;        // a pty's slave, held open so that reads never see a hang-up
    bool device = false;     // a tty with modem lines and a speed
    std::string path;        // what a user opens (pty slave) or what was opened
    std::vector<uint8_t> pending_out;
    bool configured = false;
    uint8_t applied_lcr = 0, applied_dll = 0, applied_dlm = 0, applied_mcr = 0;
};

// nullptr and errno set when it cannot be had.
HostLine *open_pty_line();
HostLine *open_device_line(const char *path);

// Moves bytes between the host and the UART, and applies the UART's
// settings to a device.
void pump_line(Uart &uart);

}  // namespace sim

#endif
