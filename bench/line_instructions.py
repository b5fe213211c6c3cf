#!/usr/bin/env python3
"""Instructions a received byte costs the host monitor, counted exactly
with valgrind's callgrind.

    line_instructions.py [BINARY [PIECES]]

The monitor watches a named pseudo-terminal (the script holds its master)
from a terminal of its own. It runs twice under callgrind: once with
nothing on the line, once with PIECES (default 30) pieces of 1152 bytes
of printable text (a tenth of a second at 115200 baud), each written once
the last is shown, then Esc. The difference of the two counts, over the
bytes, is what a byte costs: the simulated PC's instructions for it and
its share of the reads and writes that carry it."""
import os
import re
import subprocess
import sys
import tempfile

import hostproc

binary = sys.argv[1] if len(sys.argv) > 1 else "build/host/monitor"
pieces = int(sys.argv[2]) if len(sys.argv) > 2 else 30
PIECE = 1152
TEXT = bytes(range(0x20, 0x7F))


def instructions(count):
    """The instructions of one run under callgrind with `count` pieces."""
    far, path = hostproc.named_pty()
    terminal = hostproc.KeptTerminal()
    out = os.path.join(tempfile.gettempdir(), f"line_instructions.{os.getpid()}.{count}")
    env = dict(os.environ, SIMPC_COM1=path, SIMPC_COM1_LINK="none")
    proc = subprocess.Popen(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", binary],
                            stdin=terminal.slave, stdout=terminal.slave, stderr=subprocess.DEVNULL, env=env)
    try:
        terminal.wait_for(b"succeed to open", 60)
        sent = 0
        for _ in range(count):
            os.write(far, bytes(TEXT[(sent + k) % len(TEXT)] for k in range(PIECE)))
            sent += PIECE
            # The text's last character ends each of its rounds.
            terminal.wait_until(lambda t: t.count(TEXT[-1:]) >= sent // len(TEXT), f"{sent} bytes", 60)
        os.write(terminal.master, b"\x1b")
        proc.wait(timeout=60)
        with open(out) as f:
            return int(re.search(r"^summary: (\d+)", f.read(), re.M).group(1))
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        if os.path.exists(out):
            os.unlink(out)


idle, fed = instructions(0), instructions(pieces)
print(f"line instructions: {(fed - idle) / (pieces * PIECE):.0f} a byte over {pieces} pieces of {PIECE} bytes "
      f"({fed - idle} instructions)")
