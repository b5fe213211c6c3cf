#!/usr/bin/env python3
"""Idle CPU of the host monitor: runs it on a fresh terminal with COM1 on a
pseudo-terminal and nothing arriving, and reports the share of one core it
used over the measured interval."""
import os
import pty
import subprocess
import sys
import time

binary = sys.argv[1] if len(sys.argv) > 1 else "build/host/monitor"
seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 5.0

master, slave = pty.openpty()
proc = subprocess.Popen([binary], stdin=slave, stdout=slave, stderr=subprocess.DEVNULL)
time.sleep(0.5)
tick = os.sysconf("SC_CLK_TCK")


def cpu_seconds():
    with open(f"/proc/{proc.pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / tick


start_cpu, start = cpu_seconds(), time.monotonic()
time.sleep(seconds)
used, elapsed = cpu_seconds() - start_cpu, time.monotonic() - start
os.write(master, b"\x1b")
proc.wait(timeout=5)
print(f"idle CPU: {100 * used / elapsed:.2f} % of one core over {elapsed:.1f} s")
