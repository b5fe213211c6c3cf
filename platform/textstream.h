// Standard output as a DOS text stream, the rules both machines share; each
// machine supplies only its write (one DOS write of `n` bytes, returning
// how many the device or file took).
//
// - Each LF goes out as CR LF.
// - Bytes collect in a block of TEXT_BLOCK_SIZE. A file gets whole blocks,
//   and the rest at exit: a flush of standard output (text_show) never
//   writes a file's partial block, only the exit's (text_flush) does. A
//   character device (the console, a printer) gets what collected at each
//   flush of standard output (the monitor's loop flushes after each drain
//   pass), when the block is full, after each message where the machine's
//   printf and puts are its own (DOS), and at exit. What reaches the
//   console, and in what order, is the same as byte by byte; the saving is
//   the DOS call per byte, which on a real PC costs more than the byte's
//   whole receive path.
// - A write that comes back short means that the file's disk is full, or
//   that the device takes no more (a printer off line): every later write
//   would fail the same way (and repeated ones can upset DOS), so from then
//   on output is dropped without another write, and counted, so that the
//   program can say that its output is not complete. Only the console is
//   never full; what it does not take is not asked of it again.
// - A file is committed while the program runs (text_keep): DOS writes a
//   file's size and FAT chain to the disk only when the file is closed or
//   committed, so that a PC switched off, reset or robbed of its disk
//   before the program's end would leave a file of 0 bytes.
// Output errors change nothing in the program's course.
#ifndef PLATFORM_TEXTSTREAM_H
#define PLATFORM_TEXTSTREAM_H

#include <stdint.h>

constexpr uint16_t TEXT_BLOCK_SIZE = 512;

// When the file is committed, in ticks of the BIOS clock (18.2 a second,
// its count's low word at 0040:006C): once no block has gone to the file
// for about a second, and, while blocks keep coming, about a minute after
// the first of them that is not yet committed. A commit writes the FAT and
// the directory entry, which on a floppy takes longer than the ring lasts
// at 115200 baud (89 ms); a line that has filled no block for a second
// brings at most 512 bytes a second, at which rate the ring lasts two
// seconds, longer than any disk's commit. Only a line that never pauses
// meets a commit while it runs, once a minute.
constexpr uint16_t TEXT_QUIET_TICKS = 18;
constexpr uint16_t TEXT_COMMIT_TICKS = 1092;

struct TextStream {
    bool device;   // a character device, not a file: shown at each flush
    bool console;  // the console, a device that is never full
    bool full;     // a write to the file or device came back short, or a commit failed
    uint32_t used;  // 32 bits: in real mode the block is indexed with a 32-bit register
    char block[TEXT_BLOCK_SIZE];
    uint32_t not_written;  // bytes dropped since the stream was found full (LF counted as CR LF)
    // What the file took since its last commit, as text_flush counts it
    // and as text_keep last saw it, and the ticks at which text_keep saw
    // the first and the last of it, and last looked.
    uint32_t uncommitted;
    uint32_t seen;
    uint16_t first_tick;
    uint16_t last_tick;
    uint16_t looked_tick;
};

using TextWrite = uint16_t (*)(const char *data, uint16_t n);

// The machine's commit of the file: TEXT_COMMITTED; TEXT_NOT_NOW when it
// could not try (no handle free for a duplicate), which changes nothing;
// TEXT_COMMIT_FAILED when DOS gave an error.
enum TextCommitResult : int8_t { TEXT_COMMIT_FAILED = -1, TEXT_NOT_NOW = 0, TEXT_COMMITTED = 1 };
using TextCommit = TextCommitResult (*)(void);

// Hands what has collected to the machine's write. Every stream but the
// console can be full; what it did not take is counted.
template <TextWrite write>
inline void text_flush(TextStream &s)
{
    uint32_t used = s.used;
    if (!used)
        return;
    if (s.full) {
        s.not_written += used;
        s.used = 0;
        return;
    }
    uint16_t taken = write(s.block, used);
    if (!s.device)
        s.uncommitted += taken;
    if (taken != used && !s.console) {
        s.full = true;
        s.not_written += used - taken;
    }
    s.used = 0;
}

// The program flushes standard output: what a device has been given is
// shown; a file keeps its block. The console is never full and what it does
// not take is not asked of it again, so its write's result is not looked
// at; any other device's counts as a file's does. Compiled into its caller,
// without a call of its own for the console: on a slow PC the flush after
// each drain pass comes with every byte whenever the line is slower than
// the program.
template <TextWrite write>
__attribute__((always_inline)) inline void text_show(TextStream &s)
{
    uint32_t used = s.used;
    if (s.device && used) {
        if (s.console) {
            write(s.block, (uint16_t)used);
            s.used = 0;
        } else {
            text_flush<write>(s);
        }
    }
}

// The file's commit, when it is due; the machine calls it at the
// program's flush of standard output (between two drain passes) while the
// file holds bytes not yet committed, with the BIOS clock's tick count.
// The ticks are compared as 16-bit differences, so the count's wrap and
// its reset at midnight (which makes the difference large) cost at most
// one early commit. A commit that fails is a failed write: what the file
// took since the last commit may not be on the disk and is counted as not
// written, and, as after a short write, nothing more is written.
template <TextCommit commit>
__attribute__((noinline)) void text_keep(TextStream &s, uint16_t now)
{
    s.looked_tick = now;
    if (s.seen != s.uncommitted) {
        if (!s.seen)
            s.first_tick = now;
        s.seen = s.uncommitted;
        s.last_tick = now;
    }
    if ((uint16_t)(now - s.last_tick) < TEXT_QUIET_TICKS && (uint16_t)(now - s.first_tick) < TEXT_COMMIT_TICKS)
        return;
    TextCommitResult result = commit();
    if (result == TEXT_NOT_NOW) {
        s.first_tick = s.last_tick = now;  // tried again a quiet second later
        return;
    }
    if (result == TEXT_COMMIT_FAILED) {
        s.full = true;
        s.not_written += s.uncommitted;
    }
    s.uncommitted = s.seen = 0;
}

// What the machine calls at each flush while the file holds bytes not yet
// committed: nothing falls due between two ticks of the clock, so
// text_keep looks once a tick, and the flush after a drain pass costs a
// comparison or two the rest of the time. The first block after a commit
// is seen at once, so that the minute counts from its tick; a later one
// that comes in the tick of the last look is seen at the next, which puts
// the quiet second's end a tick later, never earlier.
template <TextCommit commit>
__attribute__((always_inline)) inline void text_keep_at(TextStream &s, uint16_t now)
{
    if (now != s.looked_tick || !s.seen)
        text_keep<commit>(s, now);
}

// One byte into the block, and the block to the machine when it is full.
template <TextWrite write>
__attribute__((noinline)) void text_put_byte(TextStream &s, char c)
{
    uint32_t used = s.used;
    s.block[used++] = c;
    s.used = used;
    if (used == TEXT_BLOCK_SIZE)
        text_flush<write>(s);
}

// Any character; out of line. The plain path below leaves it an LF and
// the byte that fills the block, so that it keeps no register across a
// call.
template <TextWrite write>
__attribute__((noinline)) void text_put_rare(TextStream &s, char c)
{
    if (c == '\n')
        text_put_byte<write>(s, '\r');
    text_put_byte<write>(s, c);
}

// One character of text: LF goes out as CR LF.
template <TextWrite write>
__attribute__((always_inline)) inline void text_put(TextStream &s, char c)
{
    uint32_t used = s.used;
    if (c != '\n' && used < TEXT_BLOCK_SIZE - 1) {
        s.block[used] = c;
        s.used = used + 1;
    } else {
        text_put_rare<write>(s, c);
    }
}

#endif
