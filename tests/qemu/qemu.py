"""Runs DOS programs on QEMU's PC (SeaBIOS, two 8259As, a 16550A at 3F8h)
under the test-only loader of loader.S: a boot floppy made for each run,
COM1 a TCP line whose far end is the test, keys through QMP into the PS/2
keyboard, and the loader's record of every DOS write and exit read from
QEMU's debug console."""
import ctypes
import json
import os
import re
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from tcp_line import receive_waiting, unread_bytes  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
# The folder of the DOS programs: build/dos (`make dos`), or another build
# of them named by DOS_BUILD, such as build/dos-unflagged (`make
# dos-unflagged`).
DOS_BUILD = os.environ.get("DOS_BUILD") or os.path.join(ROOT, "build", "dos")
DOS_BUILD_TARGET = "dos-unflagged" if os.path.basename(DOS_BUILD) == "dos-unflagged" else "dos"
LOADER = os.path.join(ROOT, "build", "qemu", "loader.bin")
QEMU = "qemu-system-i386"

SECTOR = 512
FLOPPY_BYTES = 1474560
LOADER_SECTORS = 16
TABLE_LBA = 16
MAX_ENTRIES = 8
ENTRY_BYTES = 64
TAIL_BYTES = 45  # room for the tail and its CR
MAX_PROGRAM_BYTES = 0xFF00  # a .COM file's own limit
KIND_PROGRAM, KIND_PAUSE = 1, 2

# The line's own pace: 115200 baud, 10 bits a byte. QEMU's receiver has no
# pace of its own: it takes the next byte as soon as RBR is read, up to
# three times as fast when it shares a core, which a real line never does.
LINE_RATE = 115200 // 10

EVENT = 0xFF
EXIT_STATUS_END = 1  # isa-debug-exit: the loader wrote 0, QEMU exits with 0 * 2 + 1
EXIT_STATUS_STOP = 3  # the loader wrote 1: an unsupported call or an invalid opcode


class Program:
    """A list entry: a .COM from build/dos, its command tail, and the file
    its standard output goes to (None: the console)."""

    def __init__(self, name, tail="", output=None):
        self.name, self.tail, self.output = name, tail, output


class Pause:
    """A list entry that waits for a key, as DOS's PAUSE does."""


def missing_files():
    return [p for p in [LOADER] if not os.path.exists(p)]


def make_floppy(path, entries):
    if len(entries) > MAX_ENTRIES:
        raise ValueError("the loader runs at most %d entries" % MAX_ENTRIES)
    with open(LOADER, "rb") as f:
        loader = f.read()
    if len(loader) > LOADER_SECTORS * SECTOR:
        raise ValueError("loader.bin is larger than its %d sectors" % LOADER_SECTORS)
    image = bytearray(FLOPPY_BYTES)
    image[:len(loader)] = loader
    table = bytearray(SECTOR)
    lba = TABLE_LBA + 1
    for i, entry in enumerate(entries):
        row = bytearray(ENTRY_BYTES)
        if isinstance(entry, Pause):
            row[0] = KIND_PAUSE
        else:
            with open(os.path.join(DOS_BUILD, entry.name), "rb") as f:
                body = f.read()
            if len(body) > MAX_PROGRAM_BYTES:
                raise ValueError("%s: larger than a .COM program can be" % entry.name)
            tail = entry.tail.encode()
            output = (entry.output or "").encode()
            if len(tail) >= TAIL_BYTES or len(output) > 12:
                raise ValueError("%s: command tail or output name too long" % entry.name)
            sectors = (len(body) + SECTOR - 1) // SECTOR
            struct.pack_into("<BBHH", row, 0, KIND_PROGRAM, len(tail), lba, sectors)
            row[6:6 + len(output)] = output
            row[19:19 + len(tail) + 1] = tail + b"\r"
            image[lba * SECTOR:lba * SECTOR + len(body)] = body
            lba += sectors
        table[i * ENTRY_BYTES:(i + 1) * ENTRY_BYTES] = row
    image[TABLE_LBA * SECTOR:(TABLE_LBA + 1) * SECTOR] = table
    with open(path, "wb") as f:
        f.write(image)


class Run:
    """What the record says of one program: its writes per stream (a file's
    name, or "CON" for a console handle) and how it ended."""

    def __init__(self, index):
        self.index = index
        self.names = {}
        self.streams = {}
        self.exit = None  # (how, status): how 0 by 4Ch or INT 20h, 1 by int 23h

    def output(self, stream="CON"):
        return bytes(self.streams.get(stream, b""))


class Record:
    """Parses the loader's record as it grows (see loader.S for its events)."""

    def __init__(self, path):
        self.path = path
        self.raw = b""
        self.pos = 0
        self.runs = {}  # by the program's place in the list
        self.current = None
        self.files = {}
        self.committed = {}  # a file's size at its last commit, by its name
        self.pauses = 0
        self.done = False
        self.stop_text = None
        self._target = None

    def update(self):
        try:
            with open(self.path, "rb") as f:
                f.seek(len(self.raw))
                more = f.read()
        except FileNotFoundError:
            return
        if more:
            self.raw += more
            self._parse()

    def _parse(self):
        raw, pos = self.raw, self.pos
        while pos < len(raw):
            if raw[pos] != EVENT:
                end = raw.find(b"\xff", pos)
                end = len(raw) if end < 0 else end
                self._data(raw[pos:end])
                pos = end
                continue
            if pos + 1 >= len(raw):
                break
            kind = raw[pos + 1]
            if kind == EVENT:
                self._data(b"\xff")
                pos += 2
                continue
            used = self._event(chr(kind), raw, pos + 2)
            if used is None:
                break
            pos = pos + 2 + used
        self.pos = pos

    def _data(self, data):
        if self._target is None:
            raise AssertionError("record: bytes outside a write: %r" % data[:40])
        self._target.extend(data)

    def _event(self, kind, raw, at):
        """Takes one event's arguments; None when they have not all come."""
        self._target = None
        if kind == "P":
            if at + 1 > len(raw):
                return None
            self.current = self.runs[raw[at]] = Run(raw[at])
            return 1
        if kind == "O":
            end = raw.find(b"\x00", at + 1)
            if end < 0:
                return None
            name = raw[at + 1:end].replace(b"\xff\xff", b"\xff").decode()
            self.current.names[raw[at]] = name
            self.files[name] = self.current.streams.setdefault(name, bytearray())
            return end + 1 - at
        if kind == "W":
            if at + 1 > len(raw):
                return None
            run = self.current
            self._target = run.streams.setdefault(run.names.get(raw[at], "CON"), bytearray())
            return 1
        if kind == "C":
            if at + 1 > len(raw):
                return None
            name = self.current.names.get(raw[at], "CON")
            self.committed[name] = len(self.current.streams.get(name, b""))
            return 1
        if kind == "X":
            if at + 2 > len(raw):
                return None
            self.current.exit = (raw[at], raw[at + 1])
            return 2
        if kind == "K":
            self.pauses += 1
            return 0
        if kind == "Q":
            self.done = True
            return 0
        if kind == "E":
            end = raw.find(b"\x00", at)
            if end < 0:
                return None
            self.stop_text = raw[at:end].decode(errors="replace")
            return end + 1 - at
        raise AssertionError("record: unknown event %r at %d" % (kind, at - 2))

    def file(self, name):
        data = self.files.get(name)
        return None if data is None else bytes(data)

    def as_committed(self, name):
        """What a kernel that writes a file's size and FAT chain only when
        the file is closed or committed leaves of it after a power cut
        during the run: its bytes up to the last commit."""
        data = self.files.get(name)
        return bytes(data[:self.committed.get(name, 0)]) if data is not None else None


def _die_with_parent():
    # A test killed by CTest's timeout takes its QEMU with it.
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


class Qemu:
    """One QEMU run of a list of DOS programs. COM1 is a TCP client of a
    listener that the test opened on 127.0.0.1 (so its port is free by
    construction); with serial=False the BIOS lists no COM1."""

    def __init__(self, entries, serial=True):
        self.dir = tempfile.mkdtemp(prefix="qemu-")
        self.image = os.path.join(self.dir, "boot.img")
        make_floppy(self.image, entries)
        self.record = Record(os.path.join(self.dir, "record.bin"))
        self.qmp_path = os.path.join(self.dir, "qmp.sock")
        self.log_path = os.path.join(self.dir, "qemu.log")
        self.listener = self.conn = None
        self.received = b""
        self.outgoing = bytearray()
        self.line_closed = False
        args = [QEMU, "-M", "pc", "-m", "16", "-display", "none", "-vga", "std",
                "-drive", "file=%s,if=floppy,format=raw" % self.image, "-boot", "a",
                "-debugcon", "file:" + self.record.path,
                "-device", "isa-debug-exit,iobase=0xf4,iosize=1",
                "-qmp", "unix:%s,server=on,wait=off" % self.qmp_path,
                "-monitor", "none", "-parallel", "none", "-net", "none", "-no-reboot"]
        if serial:
            self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            self.listener.bind(("127.0.0.1", 0))
            self.listener.listen(1)
            self.port = self.listener.getsockname()[1]
            args += ["-chardev", "socket,id=com1,host=127.0.0.1,port=%d" % self.port,
                     "-serial", "chardev:com1"]
        else:
            args += ["-serial", "none"]
        self.log = open(self.log_path, "w")
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=self.log,
                                     stderr=subprocess.STDOUT, preexec_fn=_die_with_parent)
        self.qmp = None
        if serial:
            self.listener.settimeout(20)
            try:
                self.conn, _ = self.listener.accept()
            except socket.timeout:
                log = self.log_text()
                self.cleanup()
                raise RuntimeError("QEMU never connected to COM1's line: %s" % log[-2000:])
            self.conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            self.conn.setblocking(False)

    # ---- the record ----

    def wait_until(self, predicate, timeout, what, stop_expected=False):
        """Polls the record (and reads the line) until predicate() holds.
        A stop of the loader fails the wait unless it is expected."""
        deadline = time.monotonic() + timeout
        while True:
            self.record.update()
            if predicate():
                return
            if self.record.stop_text is not None and not stop_expected:
                raise AssertionError("the loader stopped: %s" % self.record.stop_text)
            if self.proc.poll() is not None and not predicate():
                self.record.update()
                if predicate():
                    return
                raise AssertionError("QEMU ended (status %s) before %s" % (self.proc.returncode, what))
            if time.monotonic() > deadline:
                raise AssertionError("timed out waiting for %s" % what)
            self.pump(0.02)

    def run(self, n):
        """Program n of the list, once it has started."""
        self.wait_until(lambda: n in self.record.runs, 20, "program %d to start" % n)
        return self.record.runs[n]

    def wait_output(self, n, pattern, timeout=20, stream="CON"):
        run = self.run(n)
        self.wait_until(lambda: pattern in run.output(stream), timeout,
                        "%r from program %d" % (pattern[:60], n))

    def wait_exit(self, n, timeout=20):
        run = self.run(n)
        self.wait_until(lambda: run.exit is not None, timeout, "program %d to end" % n)
        return run.exit

    def wait_end(self, timeout=20, stop_expected=False):
        """Waits for QEMU to end; its exit status."""
        self.wait_until(lambda: self.proc.poll() is not None, timeout, "QEMU to end", stop_expected)
        self.record.update()
        self.pump()
        return self.proc.returncode

    # ---- the line ----

    def pump(self, wait=0.0):
        """Sends what the line's pace allows of what was fed, and reads what
        COM1 has sent, waiting up to `wait` seconds."""
        if self.conn is None:
            if wait:
                time.sleep(wait)
            return b""
        self._feed()
        got = receive_waiting(self.conn, wait)
        self.received += got
        return got

    def feed(self, data, rate=LINE_RATE):
        """Queues `data` for the line, sent while the test waits (pump), no
        faster than `rate` bytes a second (None: as fast as the socket takes it)."""
        if not self.outgoing:
            self.pace_start, self.paced = time.monotonic(), 0
        self.outgoing += data
        self.rate = rate
        self._feed()

    def _feed(self):
        if not self.outgoing or self.line_closed:
            return
        allowed = len(self.outgoing)
        if self.rate is not None:
            allowed = min(allowed, int((time.monotonic() - self.pace_start) * self.rate) + 64 - self.paced)
        if allowed <= 0:
            return
        try:
            n = self.conn.send(self.outgoing[:allowed])
        except BlockingIOError:
            return
        except (BrokenPipeError, ConnectionResetError):
            self.line_closed = True  # QEMU has ended: what is left is never sent
            return
        del self.outgoing[:n]
        self.paced += n

    def send(self, data, rate=LINE_RATE, timeout=300):
        """Sends all of `data` (see feed) and returns once the socket has it."""
        self.feed(data, rate)
        deadline = time.monotonic() + timeout
        while self.outgoing:
            if self.proc.poll() is not None:
                raise AssertionError("QEMU ended (status %s) before the line took the data" % self.proc.returncode)
            if time.monotonic() > deadline:
                raise TimeoutError("the line did not take the data")
            self.pump(0.005)

    def wait_taken(self, timeout=60):
        """Waits until every byte fed has been sent and QEMU has taken it off
        the socket. It takes one only when the UART's RBR is free."""
        deadline = time.monotonic() + timeout
        while self.outgoing or unread_bytes(self.port):
            if time.monotonic() > deadline:
                raise TimeoutError("QEMU did not take the bytes sent (%d waiting)"
                                   % (len(self.outgoing) + unread_bytes(self.port)))
            if self.proc.poll() is not None:
                raise AssertionError("QEMU ended with bytes still on the line")
            self.pump(0.02)

    # ---- the keyboard ----

    def _qmp_command(self, command, arguments=None):
        if self.qmp is None:
            deadline = time.monotonic() + 20
            while True:
                try:
                    self.qmp = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                    self.qmp.connect(self.qmp_path)
                    break
                except (FileNotFoundError, ConnectionRefusedError):
                    self.qmp.close()
                    self.qmp = None
                    if time.monotonic() > deadline:
                        raise
                    time.sleep(0.05)
            self.qmp_file = self.qmp.makefile("rwb")
            json.loads(self.qmp_file.readline())  # the greeting
            self._qmp_command("qmp_capabilities")
        message = {"execute": command}
        if arguments is not None:
            message["arguments"] = arguments
        self.qmp_file.write(json.dumps(message).encode() + b"\n")
        self.qmp_file.flush()
        while True:
            reply = json.loads(self.qmp_file.readline())
            if "return" in reply:
                return reply["return"]
            if "error" in reply:
                raise RuntimeError("QMP %s: %s" % (command, reply["error"]))

    def key(self, *qcodes):
        """Presses the keys together (e.g. "alt", "bracket_right") and lets
        them go, through the PS/2 keyboard. A key that ends the last program
        of the list ends QEMU too (the loader's exit port), at times before
        QEMU has answered the command: the key went in, and what the run
        did is for wait_exit and wait_end to judge."""
        try:
            self._qmp_command("send-key", {"keys": [{"type": "qcode", "data": k} for k in qcodes]})
        except (ConnectionError, json.JSONDecodeError):
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                raise AssertionError("QMP closed while QEMU still runs") from None

    def wait_keys_read(self, timeout=10):
        """Waits until the program has read every key typed: the BIOS's
        key buffer (head and tail at 0040:001A) stays empty for a while,
        so that no key is still on its way from the keyboard controller."""
        deadline = time.monotonic() + timeout
        empty_since = None
        while True:
            try:
                words = self._qmp_command("human-monitor-command", {"command-line": "xp /2hx 0x41a"})
            except OSError:
                self.proc.wait(5)
                raise AssertionError("QEMU ended (status %s) while the keys were read" % self.proc.returncode)
            head, tail = words.split(":")[1].split()
            now = time.monotonic()
            if head != tail:
                empty_since = None
            elif empty_since is None:
                empty_since = now
            elif now - empty_since > 0.3:
                return
            if now > deadline:
                raise AssertionError("the keys typed were not read")
            self.pump(0.05)

    # ---- the interrupt controller ----

    def master_imr(self):
        """The master 8259's mask register, as QEMU's monitor shows it
        (pic0 is the master)."""
        text = self._qmp_command("human-monitor-command", {"command-line": "info pic"})
        found = re.search(r"^pic0: .*\bimr=([0-9a-fA-F]{2})", text, re.M)
        if not found:
            raise AssertionError("no master 8259 in QEMU's `info pic`: %r" % text[-400:])
        return int(found.group(1), 16)

    # ---- the end ----

    def log_text(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def stop(self):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGKILL)
        self.proc.wait()

    def cleanup(self):
        self.stop()
        for s in (self.qmp, self.conn, self.listener):
            if s is not None:
                s.close()
        self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)
