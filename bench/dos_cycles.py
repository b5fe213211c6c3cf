#!/usr/bin/env python3
"""The lowest fixed DOSBox `cycles` value at which MONITOR.COM still takes a
stream at 115200 baud without losing a byte. A figure, not a test.

  file    64 KiB of every byte value, standard output redirected to a file
  screen  64 KiB of printable text without line breaks, to the screen
  paint   32 KiB that paints every cell of rows 1-24 through ESC [ row ; col H,
          with a few `q BS` pairs, to the screen (DOSBox's console knows the
          sequences): most bytes are inside escape sequences
  ansi    64 KiB of a coloured log (SGR colours, a column move, erase to the
          end of the line), to a file

To a file, the file must hold exactly what was sent (0 bytes dropped, LF as
CR LF). To the screen, the plain stream's tail must show in rows wrapped at
the column that the exact byte count puts it in, so a lost byte shifts every
row after it; the painted stream must leave in every cell of rows 1-24 the
character last painted there, and a lost byte moves or drops a cell."""
import argparse
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "dos"))
from dosbox import DosBox, NullModemPeer, Xvfb, escape_ff  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from streams import ansi_stream  # noqa: E402

HEADER = b"\x1b[>5hnow open rs232c port\r\nsucceed to open rs232c port\r\n"
OPENED = b"\xff\x03"
SIZE = 65536


def file_stream():
    return bytes((i * 7 + (i >> 8) + (i >> 13)) & 0xFF for i in range(SIZE))


def screen_stream():
    return bytes(0x21 + (i * 7 + i // 94) % 94 for i in range(SIZE))


def expected_screen(data, rows=25, columns=80):
    lines = [b"5hnow open rs232c port", b"succeed to open rs232c port"]
    lines += [data[i:i + columns] for i in range(0, len(data), columns)]
    if len(data) % columns == 0:
        lines.append(b"")
    return lines[-rows:]


PAINT_ROWS, PAINT_COLUMNS = 24, 80


def paint_stream(size=32768):
    """Whole cells until `size` bytes: each cell's position, every 16th
    cell a `q` that a backspace takes back, then the cell's character."""
    out, screen, n = bytearray(), {}, 0
    while len(out) < size:
        cell = n % (PAINT_ROWS * PAINT_COLUMNS)
        row, col = cell // PAINT_COLUMNS + 1, cell % PAINT_COLUMNS + 1
        ch = 0x21 + (n * 7 + n // 1920) % 94
        out += b"\x1b[%d;%dH" % (row, col)
        if n % 16 == 0:
            out += b"q\b"
        out.append(ch)
        screen[(row, col)] = ch
        n += 1
    rows = [bytes(screen.get((r, c), 0x20) for c in range(1, PAINT_COLUMNS + 1)) for r in range(1, PAINT_ROWS + 1)]
    return bytes(out), rows


# name: (to the screen, the stream)
CASES = {
    "file": (False, file_stream),
    "screen": (True, screen_stream),
    "paint": (True, lambda: paint_stream()[0]),
    "ansi": (False, lambda: ansi_stream(SIZE)),
}


def trial(x, cycles, case, verbose=False):
    to_screen, make = CASES[case]
    peer = NullModemPeer()
    if to_screen:
        programs, autoexec = ["MONITOR.COM", "SCREEN.COM"], ["MONITOR.COM", "SCREEN.COM"]
    else:
        programs, autoexec = ["MONITOR.COM"], ["MONITOR.COM > OUT.TXT"]
    box = DosBox(programs, autoexec, cycles=cycles, serial="nullmodem server:127.0.0.1 port:%d" % peer.port,
                 display=x.display)
    try:
        peer.accept()
        if not peer.wait_for(OPENED, 60):
            return False
        data = make()
        start = time.monotonic()
        peer.send(escape_ff(data), timeout=600)
        # At 115200 baud 64 KiB take about 5 s on the line (DOSBox sends at
        # 0.9 of the character time). Then give the monitor time to write
        # out what waits in its ring.
        line_time = len(data) * 10 / 115200 / 0.9
        if to_screen:
            time.sleep(max(0.0, start + line_time + 2.0 - time.monotonic()))
        else:
            size, since = -1, time.monotonic()
            while time.monotonic() - since < 2.0 or time.monotonic() < start + line_time:
                now = box.file_size("OUT.TXT")
                if now != size:
                    size, since = now, time.monotonic()
                time.sleep(0.1)
        elapsed = time.monotonic() - start
        box.key("Escape")
        if not box.wait(60):
            return False
        if to_screen:
            rows = [r.rstrip(b" ") for r in (box.file("SCREEN.TXT") or b"").split(b"\r\n")][:25]
            if case == "paint":
                ok = rows[:PAINT_ROWS] == [r.rstrip(b" ") for r in paint_stream()[1]]
            else:
                ok = rows == [r.rstrip(b" ") for r in expected_screen(data)]
        else:
            ok = box.file("OUT.TXT") == HEADER + data.replace(b"\0", b"").replace(b"\n", b"\r\n")
        if verbose:
            print("  cycles %5d %-6s %s (%.1f s)" % (cycles, case, "complete" if ok else "LOST", elapsed), flush=True)
        return ok
    finally:
        box.cleanup()
        peer.close()


def lowest(x, case, low, high):
    """Bisects for the lowest passing value, assuming `high` passes."""
    if not trial(x, high, case, True):
        return None
    while high - low > max(25, low // 20):
        mid = (low + high) // 2
        if trial(x, mid, case, True):
            high = mid
        else:
            low = mid
    return high


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--low", type=int, default=100)
    parser.add_argument("--high", type=int, default=3000)
    parser.add_argument("--only", choices=sorted(CASES), action="append")
    args = parser.parse_args()
    with Xvfb() as x:
        for case in CASES:
            if args.only and case not in args.only:
                continue
            best = lowest(x, case, args.low, args.high)
            if best is None:
                print("%s: lost bytes even at cycles %d" % (case, args.high))
            else:
                print("%s: lowest lossless fixed cycles = %d" % (case, best))


if __name__ == "__main__":
    main()
