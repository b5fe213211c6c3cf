// The simulated PC's console: its keyboard, its display, and standard
// output as the monitor's platform defines it (a text stream: LF goes out
// as CR LF; unbuffered on a terminal, in blocks of 512 bytes to a file).
//
// The keyboard is either scripted (tests: each key becomes available at a
// chosen time on the virtual clock) or a host file descriptor, put in raw
// mode when it is a terminal and restored on every way out. A host key
// whose escape sequence begins with ESC (arrows, function keys) is
// delivered as two values, 0 and the sequence's final byte, as a DOS key
// service delivers keys without a character code, so it never reads as Esc.
#ifndef PLATFORM_SIM_SIMCONSOLE_H
#define PLATFORM_SIM_SIMCONSOLE_H

#include <stdint.h>

#include <stddef.h>

#include <vector>

namespace sim {

struct Key {
    uint64_t at_ns;  // typed at this time
    uint8_t code;
};

void console_scripted(const std::vector<Key> &keys);
void console_host(int key_fd);

// Makes stdout the PC's standard output, written to file descriptor 1:
// unbuffered when it is the console (a character device), in blocks of 512
// bytes when it is a file. By default a terminal counts as the console.
// When a write to a file comes back short the disk is full: that write and
// everything after it are dropped without another write to the host file.
enum class StdoutKind { Detect, Console, File };
void install_stdout(StdoutKind kind = StdoutKind::Detect);

// What one console write costs on the virtual clock (a slow screen makes
// received bytes pile up in the ring).
void set_output_call_cost(uint64_t ns);

// How many times clrscr ran, and how many output bytes had been written
// before the first time and whether Ctrl-C was ignored by then.
struct ScreenLog {
    int clears = 0;
    uint64_t output_before_first_clear = 0;
    bool sigint_ignored_at_first_clear = false;
    uint64_t output_bytes = 0;        // everything the program wrote, dropped output included
    std::vector<size_t> write_sizes;  // of each DOS write, before LF becomes CR LF
};
ScreenLog &screen_log();

// Sets the host terminal's title (when there is a terminal); it outlives
// every clear of the screen. The title it had is put back by restore_terminal.
void console_title(const char *text);

// Puts the host terminal back as it was: its mode and its title. Whoever
// starts the host console runs this on every way out (exit and signals);
// it is safe in a signal handler.
void restore_terminal();

}  // namespace sim

#endif
