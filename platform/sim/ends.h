// What the simulated PC reaches outside itself: the far ends of its serial
// lines, and its console (screen, keyboard, the DOS handles 1 and 2). The
// program that drives the machine (the Linux program, or a test) hands it
// these ends; the machine calls them and knows nothing else of the host.
// A machine without a console end writes its handles 1 and 2 to the
// process's descriptors 1 and 2 and has no keyboard but scripted keys.
#ifndef PLATFORM_SIM_ENDS_H
#define PLATFORM_SIM_ENDS_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace sim {

// What the UART has programmed, as its registers hold it.
struct LineSettings {
    uint16_t divisor;
    uint8_t lcr;
    uint8_t mcr;
};

// The far end of a COM port's cable. The machine carries bytes and
// settings through it from its own clock (see carry_lines in machine.h).
class LineEnd {
  public:
    // The UART's divisor, line control and modem control, at every carry.
    virtual void configure(const LineSettings &s) = 0;
    // The modem inputs the far end gives, as MSR bits.
    virtual uint8_t modem_inputs() = 0;
    // What the UART has sent since the last carry.
    virtual void send(const std::vector<uint8_t> &bytes) = 0;
    // Up to `n` bytes that the far end has sent, without waiting; their count.
    virtual size_t receive(uint8_t *buf, size_t n) = 0;
    // How soon, in ms of the host's time, the far end must be carried
    // again although the host has brought nothing (a line that has ended
    // and is looked at again later, modem lines that only a look can
    // tell), or -1: only what the host brings (a byte, room for bytes to
    // go) can change anything, and the machine may wait for it without a
    // bound. Default: -1.
    virtual int look_again_ms() { return -1; }

  protected:
    ~LineEnd() = default;
};

// The PC's console as the host gives it. Any member may be null: the
// default stands in for it.
struct ConsoleEnd {
    // One DOS write to standard output: how many of the `n` bytes the
    // device or file took; fewer once it takes no more (a file whose disk
    // is full, a pipe whose reader has gone, a write the host cut short to
    // end the run). A file is not written again after that; a console is
    // (a terminal that refused a background job may take the next write),
    // and what it did not take is counted with what a file lost. Default:
    // the process's descriptor 1.
    uint16_t (*write_out)(const char *data, uint16_t n);
    // Why standard output took no more, as the rest of a sentence that
    // begins "N bytes not written: ". Default: "the disk is full".
    const char *(*out_loss_cause)();
    // A write to standard error (DOS handle 2). Default: descriptor 2.
    void (*write_err)(const char *data, uint16_t n);
    // Whether standard output is the console (a character device), not a
    // file.
    bool out_is_console;
    // The screen is cleared. Default: nothing.
    void (*clear_screen)();
    // Keys the host has for the keyboard go into it (keyboard_put), without
    // waiting. Default: nothing.
    void (*read_keys)();
    // Nothing is happening on the machine: wait up to `ms` (-1: for as
    // long as it takes) for the host to bring a key or a line's byte, or
    // to take what a line has to send; keys that it brings go into the
    // keyboard (as read_keys). Default: no wait.
    void (*wait)(int ms);
    // The program is between two of its operations (at each key test),
    // with standard output's stream whole: no block is in a write. Here
    // the host may end the run, and then does not return. Default:
    // nothing.
    void (*at_safe_point)();
};

}  // namespace sim

#endif
