#!/usr/bin/env python3
"""Idle CPU of the host monitor: runs it on a fresh terminal with nothing
arriving on COM1, and reports the share of one core it used over the
measured interval and how often it woke (its voluntary context switches
a second). On a pty picocom, a terminal program, is measured beside it on
a named pty of its own in the same run.

    idle_cpu.py [BINARY [SECONDS [LINE]]]

LINE is what is behind COM1: "pty" (a fresh pseudo-terminal, the default),
"null" (/dev/null), "file" (a file read to its end), or "hungup" (a device
whose far end has gone, as when a USB adapter is pulled)."""
import os
import pty
import subprocess
import sys
import tempfile
import time

import hostproc

binary = sys.argv[1] if len(sys.argv) > 1 else "build/host/monitor"
seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 5.0
line = sys.argv[3] if len(sys.argv) > 3 else "pty"

env = dict(os.environ, SIMPC_COM1_LINK="none")
far = None
if line == "pty":
    env["SIMPC_COM1"] = "pty"
elif line == "null":
    env["SIMPC_COM1"] = "/dev/null"
elif line == "file":
    f = tempfile.NamedTemporaryFile(prefix="idle-line-", delete=False)
    f.write(b"some bytes before the end\n")
    f.close()
    env["SIMPC_COM1"] = f.name
elif line == "hungup":
    far, far_slave = pty.openpty()
    env["SIMPC_COM1"] = os.ttyname(far_slave)
    os.close(far_slave)
else:
    sys.exit("unknown line: " + line)



def measure(proc):
    """The share of one core and the wake-ups a second over SECONDS."""
    start_cpu, start_wakeups, start = hostproc.cpu_seconds(proc.pid), hostproc.wakeups(proc.pid), time.monotonic()
    time.sleep(seconds)
    used, elapsed = hostproc.cpu_seconds(proc.pid) - start_cpu, time.monotonic() - start
    woke = hostproc.wakeups(proc.pid) - start_wakeups
    return f"{100 * used / elapsed:.3f} % of one core, {woke / elapsed:.1f} wake-ups a second over {elapsed:.1f} s"


master, slave = pty.openpty()
proc = subprocess.Popen([binary], stdin=slave, stdout=slave, stderr=subprocess.DEVNULL, env=env)
time.sleep(0.5)
if far is not None:
    os.close(far)  # the far end goes away
    time.sleep(0.5)
monitor = measure(proc)
os.write(master, b"\x1b")
proc.wait(timeout=5)
if line == "file":
    os.unlink(env["SIMPC_COM1"])
peer = ""
if line == "pty":
    far, path = hostproc.named_pty()
    term, term_slave = pty.openpty()
    # In a session of its own: the signals it sends its process group as
    # it ends reach nobody else.
    proc = subprocess.Popen(["picocom", "-q", "-b", "115200", path], stdin=term_slave, stdout=term_slave,
                            stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        time.sleep(0.5)
        peer = f"; picocom {measure(proc)}"
    finally:
        proc.terminate()
        proc.wait()
print(f"idle ({line}): monitor {monitor}{peer}")
