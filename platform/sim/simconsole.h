// The simulated PC's console, as whoever drives the machine (its start-up
// on the host, the tests) sets it up. Its source files, named as the DOS
// side names its own:
//   console.cpp   clrscr, kbhit and getch, signal (Ctrl+C's int 23h), and
//                 the screen log
//   keyboard.cpp  the keyboard buffer: scripted keys and keys put in
//   stdout.cpp    standard output as a text stream (platform/textstream.h)
#ifndef PLATFORM_SIM_SIMCONSOLE_H
#define PLATFORM_SIM_SIMCONSOLE_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "platform/sim/ends.h"

namespace sim {

// Scripted keys: each key becomes available at a chosen time on the
// virtual clock; the console has no end outside the machine, and the
// screen log starts afresh.
struct Key {
    uint64_t at_ns;  // typed at this time
    uint8_t code;
};
void console_scripted(const std::vector<Key> &keys);

// The console reaches the host through `end`: its key test carries the
// lines, waits on the host when nothing is to be done and reads the host's
// keys; its screen is cleared and its standard output written there.
void console_attach(const ConsoleEnd &end);
extern ConsoleEnd console_end;  // as attached; all null when scripted

// Makes stdout the PC's standard output, the text stream of
// platform/textstream.h over the console end's write: to the console (a
// character device) what collected goes out at each fflush(stdout), when
// 512 bytes wait, and at exit; to a file in blocks of 512 bytes and the
// rest at exit. By default the console end says which it is. When a write
// to a file comes back short the disk is full: everything after it is
// dropped without another write.
enum class StdoutKind { Detect, Console, File };
void install_stdout(StdoutKind kind = StdoutKind::Detect);

// Writes out what the console has been given; a file keeps its block
// (the program's fflush of stdout calls it).
void stdout_show();
// Writes out what standard output holds (at exit, and on the host's way
// out at a signal).
void stdout_flush();

// Runs the report that the program gave at_signal_end, if any (on the
// host's way out at a signal, after stdout_flush).
void report_at_signal_end();

// What one console write costs on the virtual clock (a slow screen makes
// received bytes pile up in the ring).
void set_output_call_cost(uint64_t ns);

// DOS's commit of standard output's file (int 21h AH=68h): what one costs
// on the virtual clock (the FAT and directory writes of a disk; interrupts
// are taken meanwhile), and whether it fails, as on a disk taken out.
void set_commit(uint64_t ns, bool fails);

// Whether the program has Ctrl+C and Ctrl+Break ignored, as its
// signal(SIGINT, SIG_IGN) sets the machine's int 23h.
bool break_ignored();

// How many times clrscr ran, and how many output bytes had been written
// before the first time and whether Ctrl-C was ignored by then; the DOS
// writes of standard output, counted. Counts only, in the real program as
// in the tests: a record of every write would grow with the run, hour
// after hour of a capture.
struct ScreenLog {
    int clears = 0;
    uint64_t output_before_first_clear = 0;
    bool sigint_ignored_at_first_clear = false;
    uint64_t output_bytes = 0;  // everything the program gave stdout (before CR LF), dropped output included
    // DOS writes of standard output, their sizes with LF already CR LF.
    uint64_t writes = 0;
    size_t largest_write = 0;
    size_t last_write = 0;
    uint64_t single_byte_writes_at_end = 0;  // the one-byte writes since the last longer one
    // Commits of standard output's file: how many, when the last one began,
    // and the bytes the file held then (what a power cut would leave).
    uint64_t commits = 0;
    uint64_t last_commit_ns = 0;
    uint64_t committed_bytes = 0;
    void count_write(size_t n);
};
ScreenLog &screen_log();

}  // namespace sim

#endif
