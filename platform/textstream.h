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
// Output errors change nothing in the program's course.
#ifndef PLATFORM_TEXTSTREAM_H
#define PLATFORM_TEXTSTREAM_H

#include <stdint.h>

constexpr uint16_t TEXT_BLOCK_SIZE = 512;

struct TextStream {
    bool device;   // a character device, not a file: shown at each flush
    bool console;  // the console, a device that is never full
    bool full;     // a write to the file or device came back short
    uint32_t used;  // 32 bits: in real mode the block is indexed with a 32-bit register
    char block[TEXT_BLOCK_SIZE];
    uint32_t not_written;  // bytes dropped since the stream was found full (LF counted as CR LF)
};

using TextWrite = uint16_t (*)(const char *data, uint16_t n);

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
