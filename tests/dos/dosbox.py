"""Runs DOS programs in Debian's DOSBox for end-to-end tests: a private
Xvfb for the window (so that keys can be typed with xdotool), COM1 as a
null-modem whose TCP peer is the test, a fixed cycles value, and a mounted
folder through which the test reads what the programs wrote."""
import os
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from tcp_line import receive_waiting, unread_bytes  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
# The folder of the DOS programs: build/dos (`make dos`), or another build
# of them named by DOS_BUILD, such as build/dos-unflagged (`make
# dos-unflagged`).
DOS_BUILD = os.environ.get("DOS_BUILD") or os.path.join(ROOT, "build", "dos")
DOS_BUILD_TARGET = "dos-unflagged" if os.path.basename(DOS_BUILD) == "dos-unflagged" else "dos"


def missing_programs(programs):
    return [p for p in programs if not os.path.exists(os.path.join(DOS_BUILD, p))]


def xwd_to_png(xwd):
    """Converts xwd's dump of a true- or direct-colour window (16, 24 or 32
    bits a pixel, as Xvfb's screens are) into an RGB PNG file's bytes."""
    fields = struct.unpack(">25I", xwd[:100])
    header_size, _, _, _, width, height, _, byte_order = fields[:8]
    bits_per_pixel, bytes_per_line, _, masks = fields[11], fields[12], fields[13], fields[14:17]
    ncolors = fields[19]
    if bits_per_pixel not in (16, 24, 32) or not all(masks):
        raise ValueError("xwd image with %d bits a pixel and no colour masks" % bits_per_pixel)
    data = xwd[header_size + 12 * ncolors:]
    step = bits_per_pixel // 8
    order = "little" if byte_order == 0 else "big"
    shifts = [(m & -m).bit_length() - 1 for m in masks]
    scales = [m >> s for m, s in zip(masks, shifts)]
    rows = bytearray()
    for y in range(height):
        line = data[y * bytes_per_line:y * bytes_per_line + width * step]
        rows.append(0)  # filter: none
        for x in range(0, len(line), step):
            pixel = int.from_bytes(line[x:x + step], order)
            rows.extend(((pixel >> s) & k) * 255 // k for s, k in zip(shifts, scales))

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(bytes(rows), 9)) + chunk(b"IEND", b""))


class Xvfb:
    """A private X server; its display is picked by Xvfb itself."""

    def __init__(self):
        r, w = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(w), "-noreset", "-screen", "0", "800x600x24", "-nolisten", "tcp"],
            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        number = b""
        deadline = time.monotonic() + 10
        while not number.endswith(b"\n") and time.monotonic() < deadline:
            if select.select([r], [], [], 0.5)[0]:
                chunk = os.read(r, 16)
                if not chunk:
                    break
                number += chunk
        os.close(r)
        if not number.strip():
            self.stop()
            raise RuntimeError("Xvfb did not start")
        self.display = ":" + number.decode().strip()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


class NullModemPeer:
    """The far end of DOSBox's COM1: a listener on 127.0.0.1 that DOSBox
    connects to as the client."""

    def __init__(self):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.port = self.listener.getsockname()[1]
        self.conn = None
        self.received = b""

    def accept(self, timeout=20):
        self.listener.settimeout(timeout)
        self.conn, _ = self.listener.accept()
        self.conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.conn.setblocking(False)

    def pump(self, wait=0.0):
        """Reads what has arrived, waiting up to `wait` seconds for the first bytes."""
        if self.conn is None:
            return b""
        got = receive_waiting(self.conn, wait)
        self.received += got
        return got

    def wait_for(self, pattern, timeout):
        deadline = time.monotonic() + timeout
        while pattern not in self.received:
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            self.pump(min(left, 0.1))
        return True

    def wait_taken(self, timeout=60):
        """Waits until DOSBox has read everything sent so far off the socket.
        Its null-modem reads one byte at a time, when the byte before has
        gone from the emulated RBR (or, with nobody reading RBR, after its
        receive delay, as an overrun)."""
        deadline = time.monotonic() + timeout
        while unread_bytes(self.port):
            if time.monotonic() > deadline:
                raise TimeoutError("DOSBox did not take the bytes sent")
            self.pump(0.02)

    def send(self, data, timeout=120):
        """Sends all of `data`, reading meanwhile so that neither side stalls."""
        view = memoryview(data)
        deadline = time.monotonic() + timeout
        while view:
            if time.monotonic() > deadline:
                raise TimeoutError("the null-modem did not take the data")
            _, writable, _ = select.select([], [self.conn], [], 0.1)
            if writable:
                try:
                    n = self.conn.send(view[:4096])
                    view = view[n:]
                except BlockingIOError:
                    pass
            self.pump()

    def close(self):
        if self.conn:
            self.conn.close()
        self.listener.close()


def escape_ff(data):
    """Without transparent mode DOSBox's null-modem takes 0xFF as the start
    of a command: a data byte 0xFF goes as FF FF."""
    return data.replace(b"\xff", b"\xff\xff")


def unescape(stream):
    """Splits what a non-transparent null-modem sent into data bytes and
    (FF, xx) commands."""
    data, commands, i = bytearray(), [], 0
    while i < len(stream):
        b = stream[i]
        if b == 0xFF and i + 1 < len(stream):
            if stream[i + 1] == 0xFF:
                data.append(0xFF)
            else:
                commands.append(stream[i + 1])
            i += 2
        else:
            data.append(b)
            i += 1
    return bytes(data), commands


class DosBox:
    """One DOSBox run over a fresh folder mounted as C:."""

    def __init__(self, programs, autoexec, cycles=10000, serial="disabled", display=None, extra_conf="",
                 floppy=None, files=None):
        """`floppy`, a 1.44 MB image, is mounted as drive A: (a copy: the
        run cannot change the original). `files`: more files for C:, a
        name for each's bytes."""
        missing = missing_programs(programs)
        if missing:
            raise FileNotFoundError("%s not in %s: run `make %s` first" % (", ".join(missing), DOS_BUILD, DOS_BUILD_TARGET))
        self.dir = tempfile.mkdtemp(prefix="dosbox-")
        self.drive = os.path.join(self.dir, "c")
        os.mkdir(self.drive)
        for p in programs:
            shutil.copy(os.path.join(DOS_BUILD, p), os.path.join(self.drive, p))
        for name, data in (files or {}).items():
            with open(os.path.join(self.drive, name), "wb") as f:
                f.write(data)
        mounts = ["mount c " + self.drive]
        if floppy:
            shutil.copy(floppy, os.path.join(self.dir, "a.img"))
            mounts.append("imgmount a %s -t floppy" % os.path.join(self.dir, "a.img"))
        lines = ["@echo off"] + mounts + ["c:"] + autoexec + ["exit"]
        conf = os.path.join(self.dir, "dosbox.conf")
        with open(conf, "w") as f:
            f.write("[sdl]\nusescancodes=false\n"
                    "[render]\nframeskip=0\n"
                    "[cpu]\ncore=normal\ncputype=386\ncycles=fixed %d\n"
                    "[mixer]\nnosound=true\n"
                    "[speaker]\npcspeaker=false\ntandy=off\n"
                    "[serial]\nserial1=%s\nserial2=disabled\n"
                    "%s"
                    "[autoexec]\n%s\n" % (cycles, serial, extra_conf, "\n".join(lines)))
        env = dict(os.environ)
        if display:
            env["DISPLAY"] = display
            env.pop("SDL_VIDEODRIVER", None)
        else:
            env["SDL_VIDEODRIVER"] = "dummy"
        self.log_path = os.path.join(self.dir, "dosbox.log")
        self.log = open(self.log_path, "w")
        self.display = display
        self.proc = subprocess.Popen(["dosbox", "-conf", conf], env=env, stdout=self.log,
                                     stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, cwd=self.dir)
        self.window = None

    def file(self, name):
        path = os.path.join(self.drive, name)
        if not os.path.exists(path):
            return None
        with open(path, "rb") as f:
            return f.read()

    def file_size(self, name):
        path = os.path.join(self.drive, name)
        return os.path.getsize(path) if os.path.exists(path) else 0

    def find_window(self, timeout=20):
        deadline = time.monotonic() + timeout
        env = dict(os.environ, DISPLAY=self.display)
        while time.monotonic() < deadline:
            r = subprocess.run(["xdotool", "search", "--name", "DOSBox"], env=env,
                               capture_output=True, text=True)
            ids = r.stdout.split()
            if ids:
                self.window = ids[0]
                return self.window
            time.sleep(0.2)
        raise RuntimeError("no DOSBox window")

    def key(self, name):
        if self.window is None:
            self.find_window()
        env = dict(os.environ, DISPLAY=self.display)
        # xdotool may report an error when the window closes on the key.
        subprocess.run(["xdotool", "key", "--window", self.window, name], env=env,
                       capture_output=True)

    def screenshot(self, png):
        env = dict(os.environ, DISPLAY=self.display)
        xwd = subprocess.run(["xwd", "-id", self.window or self.find_window()], env=env,
                             capture_output=True, check=True)
        with open(png, "wb") as f:
            f.write(xwd_to_png(xwd.stdout))

    def wait(self, timeout):
        try:
            self.proc.wait(timeout=timeout)
            return True
        except subprocess.TimeoutExpired:
            return False

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait()
        self.log.close()

    def log_text(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def cleanup(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)
