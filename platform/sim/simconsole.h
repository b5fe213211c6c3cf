// The simulated PC's console, as the machine's start-up and the tests set
// it up. Its source files, named as the DOS side names its own:
//   console.cpp   clrscr, kbhit and getch, and the screen log
//   keyboard.cpp  scripted keys, the host's key bytes and their translation
//                 into the values a DOS key service gives
//   stdout.cpp    standard output as a text stream (platform/textstream.h)
//   terminal.cpp  the host terminal's mode and title, put back on every way out
#ifndef PLATFORM_SIM_SIMCONSOLE_H
#define PLATFORM_SIM_SIMCONSOLE_H

#include <stdint.h>

#include <stddef.h>

#include <vector>

namespace sim {

// The keyboard. Either scripted (each key becomes available at a chosen
// time on the virtual clock; the screen log starts afresh) or a host file
// descriptor, whose terminal, if it is one, is put in raw mode.
struct Key {
    uint64_t at_ns;  // typed at this time
    uint8_t code;
};

void console_scripted(const std::vector<Key> &keys);
void console_host(int key_fd);

// Makes stdout the PC's standard output, written to file descriptor 1 as
// the text stream of platform/textstream.h: to the console (a character
// device) what collected goes out at each fflush(stdout), when 512 bytes wait,
// and at exit; to a file in blocks of 512 bytes and the rest at exit. By
// default a terminal counts as the console. When a write to a file comes
// back short the disk is full: everything after it is dropped without
// another write to the host file.
enum class StdoutKind { Detect, Console, File };
void install_stdout(StdoutKind kind = StdoutKind::Detect);

// Writes out what the console has been given; a file keeps its block
// (the program's fflush of stdout calls it).
void stdout_show();
// Writes out what standard output holds (at exit).
void stdout_flush();
// The same from a signal handler that ends the process: straight to the
// host, without the machine's clock or the screen log. Of a block whose
// write the signal cut short, only what the host had not taken yet.
void stdout_flush_at_signal();

// Runs the report that the program gave at_signal_end, if any (from a
// signal handler that ends the process, after stdout_flush_at_signal).
void report_at_signal_end();

// What one console write costs on the virtual clock (a slow screen makes
// received bytes pile up in the ring).
void set_output_call_cost(uint64_t ns);

// How many times clrscr ran, and how many output bytes had been written
// before the first time and whether Ctrl-C was ignored by then.
struct ScreenLog {
    int clears = 0;
    uint64_t output_before_first_clear = 0;
    bool sigint_ignored_at_first_clear = false;
    uint64_t output_bytes = 0;        // everything the program gave stdout (before CR LF), dropped output included
    std::vector<size_t> write_sizes;  // of each DOS write (LF already CR LF)
};
ScreenLog &screen_log();

// terminal_save keeps the mode of the terminal `fd` (if it is one) for
// restore_terminal, and whether standard output is a terminal; the first
// call counts, so that it can come before anything else may touch the
// terminal. terminal_raw saves as well, then puts it in raw mode.
// terminal_fd is that terminal, or -1.
void terminal_save(int fd);
void terminal_raw(int fd);
int terminal_fd();

// Sets the host terminal's title (when there is a terminal); it outlives
// every clear of the screen. The title it had is put back by restore_terminal.
void console_title(const char *text);

// Puts the host terminal back as it was: its mode, on standard output's
// terminal what a program is expected to leave as it found it (the main
// screen, attributes, character set, mouse reporting off, the cursor
// shown; nothing when standard output is a file or a pipe), and the title
// last. Whoever
// starts the host console runs this on every way out (exit and signals);
// it is safe in a signal handler.
void restore_terminal();

// For a stop of the job: suspend_terminal puts the terminal back as
// restore_terminal does (nothing when already done); resume_terminal makes
// the terminal raw again and sets the title again, whether or not the stop
// was seen. Both are safe in a signal handler.
void suspend_terminal();
void resume_terminal();

}  // namespace sim

#endif
