#!/usr/bin/env python3
"""Resident size of the host monitor over a long capture: before and after
MEGABYTES of text through its line.

    capture_rss.py [BINARY [MEGABYTES]]

The monitor's COM1 is a named pseudo-terminal whose master the script
holds; the text (default 64 MB of printable bytes and line ends) is
written into it as fast as the pty takes it, and the monitor shows it on
a terminal whose output the script reads and counts. VmRSS comes from
/proc/PID/status once the first megabyte has been shown (the "before") and
once the last byte has been shown (the "after")."""
import os
import subprocess
import sys
import threading
import time

import hostproc

binary = sys.argv[1] if len(sys.argv) > 1 else "build/host/monitor"
megabytes = int(sys.argv[2]) if len(sys.argv) > 2 else 64
MB = 1 << 20
TEXT = bytes(range(0x20, 0x7F)) + b"\n"  # 96 bytes, one line end among them: 97 shown


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class Terminal(hostproc.Terminal):
    """The monitor's terminal; what it shows is counted, not kept."""

    def __init__(self):
        self.lines = 0
        self.text = b""  # the start, until the port is open
        super().__init__()

    def shown(self, data):
        if len(self.text) < 4096:
            self.text += data
        self.lines += data.count(b"~")

    def wait(self, done, what, timeout):
        end = time.monotonic() + timeout
        while not done():
            if time.monotonic() > end:
                sys.exit(f"{what} never came")
            time.sleep(0.01)


far, path = hostproc.named_pty()
terminal = Terminal()
env = dict(os.environ, SIMPC_COM1=path, SIMPC_COM1_LINK="none")
proc = subprocess.Popen([binary], stdin=terminal.slave, stdout=terminal.slave, stderr=subprocess.DEVNULL, env=env)
try:
    terminal.wait(lambda: b"succeed to open" in terminal.text, "the open", 10)
    pieces = megabytes * MB // len(TEXT)
    chunk = TEXT * 64

    def write_all():
        for _ in range(pieces // 64):
            os.write(far, chunk)  # blocks while the pty is full

    writer = threading.Thread(target=write_all, daemon=True)
    start = time.monotonic()
    writer.start()
    total = pieces // 64 * 64
    terminal.wait(lambda: terminal.lines >= MB // len(TEXT), "the first megabyte", 600)
    before = rss_kb(proc.pid)
    terminal.wait(lambda: terminal.lines >= total, "the last byte", 3600)
    elapsed = time.monotonic() - start
    after = rss_kb(proc.pid)
    os.write(terminal.master, b"\x1b")
    proc.wait(timeout=10)
finally:
    if proc.poll() is None:
        proc.kill()
        proc.wait()
size = total * len(TEXT) / MB
print(f"resident size over a capture of {size:.0f} MB (fed as fast as the pty takes it, {size / elapsed:.2f} MB/s): "
      f"{before} kB after the first MB, {after} kB at the end ({after - before:+d} kB)")
