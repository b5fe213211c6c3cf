"""What the host monitor's benches share: a process's time on a core and
its wake-ups, a named pseudo-terminal for its line, and a terminal whose
output is read."""
import os
import pty
import sys
import threading
import time
import tty

TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    """Time on a core: the scheduler's count in ns where the kernel keeps it
    (a tick of utime and stime is 10 ms, too coarse for an idle program or
    for cat)."""
    try:
        with open(f"/proc/{pid}/schedstat") as f:
            return int(f.read().split()[0]) / 1e9
    except (OSError, ValueError, IndexError):
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / TICK


def wakeups(pid):
    """How often the process has gone to sleep and been woken: its threads'
    voluntary context switches (each wait that blocked, a poll with nothing
    ready or a read of an empty pipe)."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/status") as f:
                for row in f:
                    if row.startswith("voluntary_ctxt_switches:"):
                        total += int(row.split()[1])
        except OSError:
            pass  # a thread that has just ended
    return total


def named_pty():
    """A pty whose slave nobody holds: its master and the slave's path."""
    far, slave = pty.openpty()
    tty.setraw(slave)
    path = os.ttyname(slave)
    os.close(slave)
    return far, path


class Terminal:
    """A program's terminal: a thread reads what it shows and hands each
    piece to `shown`."""

    def __init__(self):
        self.master, self.slave = pty.openpty()
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        while True:
            try:
                data = os.read(self.master, 65536)
            except OSError:
                return
            if not data:
                return
            self.shown(data)

    def shown(self, data):
        raise NotImplementedError


class KeptTerminal(Terminal):
    """A program's terminal whose output is kept, to be waited for and
    counted."""

    def __init__(self):
        self.text = bytearray()
        self.lock = threading.Lock()
        super().__init__()

    def shown(self, data):
        with self.lock:
            self.text += data

    def wait_until(self, done, what, timeout=10):
        """Until done(what is shown so far) holds; the bench ends if it never does."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            with self.lock:
                if done(self.text):
                    return
            time.sleep(0.01)
        sys.exit(f"never shown: {what}")

    def wait_for(self, text, timeout=10):
        self.wait_until(lambda shown: text in shown, repr(text), timeout)

    def count(self, byte):
        with self.lock:
            return self.text.count(byte)
