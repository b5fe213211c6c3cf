#!/usr/bin/env python3
"""Starts MONITOR.COM in DOSBox by hand: COM1 is a null-modem listening on
127.0.0.1 (port 5555 unless --port says otherwise) in transparent mode, so
that bytes sent to it arrive raw; connect with `socat - TCP:127.0.0.1:5555`."""
import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from dosbox import DosBox  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--interactive", action="store_true", help="wait until DOSBox is closed")
    parser.add_argument("--port", type=int, default=5555)
    parser.add_argument("--cycles", type=int, default=3000)
    args = parser.parse_args()
    if not os.environ.get("DISPLAY"):
        sys.exit("DOSBox needs a display: set DISPLAY (or run under xvfb-run and use xdotool)")
    box = DosBox(["MONITOR.COM"], ["MONITOR.COM"], cycles=args.cycles,
                 serial="nullmodem port:%d transparent:1" % args.port, display=os.environ["DISPLAY"])
    print("DOSBox runs MONITOR.COM; send bytes with: socat - TCP:127.0.0.1:%d" % args.port)
    print("press Esc in the DOSBox window to end the monitor")
    try:
        box.proc.wait()
    except KeyboardInterrupt:
        pass
    box.cleanup()


if __name__ == "__main__":
    main()
