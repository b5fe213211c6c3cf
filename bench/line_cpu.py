#!/usr/bin/env python3
"""CPU of the host monitor watching a line at the line's rate, beside
picocom (a terminal program) and `cat` on the same kind of line in the
same run.

    line_cpu.py [BINARY [SECONDS [RATE [PIECE_MS]]]]

Each program gets a named pseudo-terminal of its own (the script holds its
master, the far end of the line) and a terminal of its own whose output
the script reads. RATE bytes a second (default 11520: 115200 baud, 10 bits
a character) of printable text are written into the line for SECONDS
(default 10), in a piece every PIECE_MS (default 10); the share of one core that the
program used over that time comes from /proc/PID/schedstat (or stat), its
wake-ups from its voluntary context switches. The monitor's line is named
by SIMPC_COM1; picocom and cat open the pty's slave."""
import os
import subprocess
import sys
import time

import hostproc

binary = sys.argv[1] if len(sys.argv) > 1 else "build/host/monitor"
seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 10.0
rate = int(sys.argv[3]) if len(sys.argv) > 3 else 11520
piece_s = (float(sys.argv[4]) if len(sys.argv) > 4 else 10.0) / 1000
TEXT = bytes(range(0x20, 0x7F))


def holds(pid, path):
    try:
        return any(os.readlink(f"/proc/{pid}/fd/{fd}") == path for fd in os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return False


def feed(far, proc, terminal):
    """RATE bytes a second into the line for SECONDS; CPU share, wake-ups a
    second and bytes shown."""
    start_cpu, start_wakeups, start = hostproc.cpu_seconds(proc.pid), hostproc.wakeups(proc.pid), time.monotonic()
    sent = 0
    while True:
        elapsed = time.monotonic() - start
        if elapsed >= seconds:
            break
        due = min(int(rate * elapsed), int(rate * seconds))
        while sent < due:
            n = min(due - sent, len(TEXT) - sent % len(TEXT))
            sent += os.write(far, TEXT[sent % len(TEXT):sent % len(TEXT) + n])
        time.sleep(piece_s)
    used, elapsed = hostproc.cpu_seconds(proc.pid) - start_cpu, time.monotonic() - start
    woke = hostproc.wakeups(proc.pid) - start_wakeups
    # What was sent is shown before long; the last character of the text marks it.
    end = time.monotonic() + 5
    while terminal.count(TEXT[-1:]) < sent // len(TEXT) and time.monotonic() < end:
        time.sleep(0.01)
    return 100 * used / elapsed, woke / elapsed, terminal.count(TEXT[-1:]) * len(TEXT), sent


def run_monitor():
    far, path = hostproc.named_pty()
    terminal = hostproc.KeptTerminal()
    env = dict(os.environ, SIMPC_COM1=path, SIMPC_COM1_LINK="none")
    proc = subprocess.Popen([binary], stdin=terminal.slave, stdout=terminal.slave, stderr=subprocess.DEVNULL,
                            env=env)
    try:
        terminal.wait_for(b"succeed to open")
        figures = feed(far, proc, terminal)
        os.write(terminal.master, b"\x1b")
        proc.wait(timeout=10)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    return figures


def run_peer(command, far, path):
    """A program that opens the line itself: its figures once it holds it."""
    terminal = hostproc.KeptTerminal()
    # In a session of its own: the signals it sends its process group as
    # it ends reach nobody else.
    proc = subprocess.Popen(command, stdin=terminal.slave, stdout=terminal.slave, stderr=subprocess.DEVNULL,
                            start_new_session=True)
    try:
        end = time.monotonic() + 10
        while not holds(proc.pid, path):
            if time.monotonic() > end:
                sys.exit(f"{command[0]} never opened the line")
            time.sleep(0.01)
        return feed(far, proc, terminal)
    finally:
        proc.kill()
        proc.wait()


def run_cat():
    far, path = hostproc.named_pty()
    return run_peer(["cat", path], far, path)


def run_picocom():
    far, path = hostproc.named_pty()
    return run_peer(["picocom", "-q", "-b", "115200", path], far, path)


def shown(name, figures):
    share, woke, bytes_shown, sent = figures
    return f"{name} {share:.2f} % of one core, {woke:.0f} wake-ups a second ({bytes_shown} of {sent} bytes shown)"


monitor, picocom, cat = run_monitor(), run_picocom(), run_cat()
ratio = f"{monitor[0] / picocom[0]:.1f} times picocom's" if picocom[0] > 0 else "picocom's too small to count"
print(f"line-rate CPU (a named pty, {rate} bytes/s in a piece every {1000 * piece_s:.0f} ms for {seconds:.0f} s): "
      f"{shown('monitor', monitor)}; "
      f"{shown('picocom', picocom)}; {shown('cat', cat)}; the monitor {ratio}")
