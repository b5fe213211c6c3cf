#!/usr/bin/env python3
"""The lowest fixed DOSBox `cycles` value at which MONITOR.COM still takes a
64 KiB stream at 115200 baud without losing a byte: once with standard
output redirected to a file, once to the screen. A figure, not a test.

To a file, the file must hold exactly what was sent (0 bytes dropped, LF as
CR LF). To the screen, the stream is printable text without line breaks:
the final screen must show its tail in rows wrapped at the column that the
exact byte count puts it in, so a lost byte shifts every row after it."""
import argparse
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "dos"))
from dosbox import DosBox, NullModemPeer, Xvfb, escape_ff  # noqa: E402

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


def trial(x, cycles, to_screen, verbose=False):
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
        data = screen_stream() if to_screen else file_stream()
        start = time.monotonic()
        peer.send(escape_ff(data), timeout=600)
        # At 115200 baud the stream takes about 5 s on the line (DOSBox sends
        # at 0.9 of the character time). Then give the monitor time to write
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
            ok = rows == [r.rstrip(b" ") for r in expected_screen(data)]
        else:
            ok = box.file("OUT.TXT") == HEADER + data.replace(b"\0", b"").replace(b"\n", b"\r\n")
        if verbose:
            print("  cycles %5d %-6s %s (%.1f s)" % (cycles, "screen" if to_screen else "file",
                                                     "complete" if ok else "LOST", elapsed), flush=True)
        return ok
    finally:
        box.cleanup()
        peer.close()


def lowest(x, to_screen, low, high):
    """Bisects for the lowest passing value, assuming `high` passes."""
    if not trial(x, high, to_screen, True):
        return None
    while high - low > max(25, low // 20):
        mid = (low + high) // 2
        if trial(x, mid, to_screen, True):
            high = mid
        else:
            low = mid
    return high


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--low", type=int, default=100)
    parser.add_argument("--high", type=int, default=3000)
    parser.add_argument("--only", choices=["file", "screen"])
    args = parser.parse_args()
    with Xvfb() as x:
        for to_screen in (False, True):
            if args.only and args.only != ("screen" if to_screen else "file"):
                continue
            best = lowest(x, to_screen, args.low, args.high)
            where = "screen" if to_screen else "file"
            if best is None:
                print("%s: lost bytes even at cycles %d" % (where, args.high))
            else:
                print("%s: lowest lossless fixed cycles = %d" % (where, best))


if __name__ == "__main__":
    main()
