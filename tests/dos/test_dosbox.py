"""End-to-end tests of MONITOR.COM (and the driver's sending side) in
Debian's DOSBox, with the test as the TCP peer of COM1's null-modem."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from dosbox import DOS_BUILD, DOS_BUILD_TARGET, DosBox, NullModemPeer, Xvfb, escape_ff, missing_programs, unescape  # noqa: E402
from tcp_line import unread_bytes  # noqa: E402
import suite  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
FLOPPY = os.path.join(ROOT, "build", "dist", "MONITOR.IMG")  # make dist
MANUAL = os.path.join(ROOT, "docs", "MONITOR.TXT")

CYCLES = 10000
PROGRAMS = ["MONITOR.COM", "LOWMEM.COM", "PRNTEST.COM", "BRKTEST.COM", "SCREEN.COM", "TXBLOCK.COM", "UARTSET.COM",
            "PORTDUMP.COM", "COMTABLE.COM", "HIGHESP.COM", "OWNSTACK.COM", "CONLOG.COM",
            "WRFAIL.COM", "BRKKEY.COM", "SCROLL.COM"]
TOOLS = ["dosbox", "Xvfb", "xdotool", "mformat", "mtype"]
# The monitor receives bytes 0 but never shows them. Sent behind the data,
# they tell the test when the data has been read out of the emulated RBR:
# DOSBox takes each from the line only once the byte before it is gone,
# so when it has taken all of them the last data byte has been in the
# monitor's ring for at least this many character times.
TAIL = b"\x00" * 16
HEADER = b"\x1b[>5hnow open rs232c port\r\nsucceed to open rs232c port\r\n"
OPENED = b"\xff\x03"  # DTR and RTS on: the peer is told as MCR becomes 0x0B
STATUS = ["IF ERRORLEVEL 1 ECHO rc1>> RC.TXT", "IF NOT ERRORLEVEL 1 ECHO rc0>> RC.TXT"]
# What the monitor says on standard error (the console) at the end of a run
# that lost received bytes: with no overrun in the loss, its exact count;
# with one, a count of at least so many. A count at its top is 65535+.
LOST_LINE = re.compile(rb"MONITOR: (?:(\d+) bytes lost with the ring full|"
                       rb"at least (\d+) bytes lost: (\d+)(\+?) with the ring full, (\d+)(\+?) overruns)")
ERRORS_LINE = re.compile(rb"MONITOR: \d+\+? framing, \d+\+? parity errors")
SCREEN_COLUMNS = 80
# Keys that the monitor reads and drops: none of them ends the run.
NOT_ENDING_KEYS = [
    "ctrl+c",  # in raw mode no break, and no ^C shown
    "a",
    "F1",  # an extended key: 0, then its scan code
    "Up",
    "alt+bracketright",  # 0, then 27, the code of Esc
    "ctrl+c",  # again: the first left nothing behind
]


def manual_batch_example():
    """The batch file of the manual's EXIT STATUS section, as a user would
    type it in: its indented lines from @ECHO OFF to :END."""
    with open(MANUAL, "rb") as f:
        lines = f.read().split(b"\r\n")
    start = lines.index(b"    @ECHO OFF")
    end = lines.index(b"    :END", start)
    return b"".join(line.strip() + b"\r\n" for line in lines[start:end + 1])


def lost_counts(said):
    """(lost, with the ring full, overruns, whether lost is a least) of a
    LOST_LINE match."""
    if said.group(1) is not None:
        lost = int(said.group(1))
        return lost, lost, 0, False
    return int(said.group(2)), int(said.group(3)), int(said.group(5)), True


def as_shown(data):
    """What the monitor writes for received bytes: 0 dropped, LF as CR LF."""
    return data.replace(b"\x00", b"").replace(b"\n", b"\r\n")


def screen_text(box):
    """The screen that SCREEN.COM copied, its rows joined: a line longer than
    a row goes on in the next."""
    return b"".join(box.file("SCREEN.TXT").split(b"\r\n"))


def is_in_order_within(got, sent):
    rest = iter(sent)
    return all(b in rest for b in got)


def every_byte_stream(n):
    return bytes((i * 7 + (i >> 8) + (i >> 13)) & 0xFF for i in range(n))


class DosTest(unittest.TestCase):
    def setUp(self):
        self.x = Xvfb()
        self.peer = NullModemPeer()
        self.boxes = []

    def tearDown(self):
        for box in self.boxes:
            if suite.failed(self):
                sys.stderr.write(box.log_text()[-2000:])
            box.cleanup()
        self.peer.close()
        self.x.stop()

    def start(self, programs, autoexec, serial=True, cycles=CYCLES, floppy=None, files=None):
        setting = "nullmodem server:127.0.0.1 port:%d" % self.peer.port if serial else "disabled"
        box = DosBox(programs, autoexec, cycles=cycles, serial=setting, display=self.x.display, floppy=floppy,
                     files=files)
        self.boxes.append(box)
        if serial:
            self.peer.accept()
        return box

    def deliver(self, data, timeout=120):
        """Sends `data` to MONITOR.COM and returns once the monitor has read it."""
        self.peer.send(escape_ff(data) + TAIL, timeout)
        self.peer.wait_taken(timeout)

    def wait_file(self, box, name, timeout=30):
        """Waits until a file that DOSBox's shell writes and closes has content."""
        deadline = time.monotonic() + timeout
        while not box.file(name):
            self.assertLess(time.monotonic(), deadline, "%s was never written" % name)
            self.peer.pump(0.05)

    def finish(self, box, timeout=20):
        box.key("Escape")
        self.assertTrue(box.wait(timeout), "DOSBox did not end after Esc")

    def test_messages_then_received_bytes_to_a_file(self):
        box = self.start(["MONITOR.COM"], ["MONITOR.COM > OUT.TXT"] + STATUS)
        self.assertTrue(self.peer.wait_for(OPENED, 20), "the port was never opened")
        sent = b"hello\nworld\r\x00\x1a\xff\x1b[1m\x01end"
        self.deliver(sent)
        self.finish(box)
        self.assertEqual(box.file("OUT.TXT"), HEADER + as_shown(sent))
        self.assertEqual(box.file("RC.TXT"), b"rc0\r\n")

    def test_stream_of_64k_every_byte_value_arrives_whole_and_in_order(self):
        box = self.start(["MONITOR.COM"], ["MONITOR.COM > OUT.TXT"] + STATUS)
        self.assertTrue(self.peer.wait_for(OPENED, 20))
        sent = every_byte_stream(65536)
        self.deliver(sent)
        self.finish(box)
        got = box.file("OUT.TXT")
        want = HEADER + as_shown(sent)
        self.assertEqual(len(got), len(want))
        self.assertTrue(got == want, "the stream arrived changed")
        self.assertEqual(box.file("RC.TXT"), b"rc0\r\n")

    def test_without_com1_says_so_and_ends_with_status_1(self):
        box = self.start(["MONITOR.COM"], ["MONITOR.COM > OUT.TXT"] + STATUS, serial=False)
        self.assertTrue(box.wait(30), "DOSBox did not end")
        self.assertEqual(box.file("OUT.TXT"), b"\x1b[>5hnow open rs232c port\r\nCan't open rs232c port\r\n")
        self.assertEqual(box.file("RC.TXT"), b"rc1\r\n")

    def test_too_little_memory_refuses_to_start_with_a_message(self):
        # LOWMEM.COM leaves about 8 KB free and runs MONITOR.COM in it.
        box = self.start(["MONITOR.COM", "LOWMEM.COM"], ["LOWMEM.COM > OUT.TXT"], serial=False)
        self.assertTrue(box.wait(30), "DOSBox did not end")
        self.assertEqual(box.file("OUT.TXT"), b"not enough memory\r\nchild status 8\r\n")

    def test_runtime_printf_and_exit(self):
        box = self.start(["PRNTEST.COM"], ["PRNTEST.COM > OUT.TXT", "IF ERRORLEVEL 3 ECHO rc3>> RC.TXT"],
                         serial=False)
        self.assertTrue(box.wait(30), "DOSBox did not end")
        self.assertEqual(box.file("OUT.TXT"),
                         b"ok\r\n100% %d %s %\r\n\r\nxxy\r\nhandler 2\r\nhandler 1\r\n")
        self.assertEqual(box.file("RC.TXT"), b"rc3\r\n")

    def test_keys_other_than_esc_are_dropped_and_esc_still_ends(self):
        # The keys, then Esc, are typed into the first run; the BIOS hands
        # them over in that order. Had one of them ended that run, the Esc
        # typed after it would be left for the second run, which would end
        # at its first key test, before it could take a byte.
        box = self.start(["MONITOR.COM"], ["MONITOR.COM > OUT1.TXT"] + STATUS + ["MONITOR.COM > OUT2.TXT"] + STATUS)
        self.wait_open(0, "the first run")
        self.deliver(b"one")
        mark = len(self.peer.received)
        for key in NOT_ENDING_KEYS:
            box.key(key)
        box.key("Escape")
        self.wait_file(box, "RC.TXT")  # the first run has ended
        self.wait_open(mark, "the second run")
        try:
            self.deliver(b"two", timeout=20)
        except TimeoutError:
            self.fail("the second run took no bytes: a key before Esc ended the first (%s)" % NOT_ENDING_KEYS)
        self.finish(box)
        self.assertEqual(box.file("OUT1.TXT"), HEADER + b"one")
        self.assertEqual(box.file("OUT2.TXT"), HEADER + b"two")
        self.assertEqual(box.file("RC.TXT"), b"rc0\r\nrc0\r\n")

    def test_ctrl_break_and_ctrl_c_leave_nothing_pending_with_break_on_and_off_to_the_screen_or_a_file(self):
        # BRKKEY.COM makes Ctrl+B a Ctrl+Break as an IBM BIOS does (the
        # flag at 0040:0071 set, int 1Bh, a 0000h key), which DOSBox cannot
        # make itself, and says after the run what the break met and left.
        # To a file, the run is the manual's batch example, which must run
        # to its end. DOSBox's own DOS never looks at the flag: a real
        # kernel's shell would find it set there and stop the batch.
        batch = manual_batch_example()
        self.assertIn(b"MONITOR > LOG.TXT", batch)
        # " late": the flag set once int 1Bh has returned, as some BIOSes do.
        runs = [(" on", "CALL EXAMPLE.BAT"), (" off", "CALL EXAMPLE.BAT"), (" on", "MONITOR.COM"),
                (" off", "MONITOR.COM"), (" on late", "MONITOR.COM")]
        autoexec = []
        for n, (state, command) in enumerate(runs):
            autoexec += ["BRKKEY.COM install%s > NUL" % state, command, "BRKKEY.COM report > BRK%d.TXT" % n,
                         "SCREEN.COM", "REN SCREEN.TXT S%d.TXT" % n]
            if command.startswith("CALL"):
                autoexec.append("REN LOG.TXT LOG%d.TXT" % n)
        box = self.start(["MONITOR.COM", "BRKKEY.COM", "SCREEN.COM"], autoexec, files={"EXAMPLE.BAT": batch})
        mark = 0
        for n, (state, command) in enumerate(runs):
            self.wait_open(mark, command + state)
            self.deliver(b"one")
            box.key("ctrl+b")
            box.key("ctrl+c")
            box.key("ctrl+b")
            self.deliver(b"two")
            mark = len(self.peer.received)
            box.key("Escape")
            self.wait_file(box, "S%d.TXT" % n)
        self.assertTrue(box.wait(20), "DOSBox did not end after the last Esc")
        for n, (state, command) in enumerate(runs):
            with self.subTest(command=command, state=state):
                self.assertEqual(box.file("BRK%d.TXT" % n).split(b"\r\n"),
                                 [b"breaks 2", b"1b taken", b"1b back", b"1b clears", b"flag clear", b"keys none",
                                  b"break kept", b""])
                rows = [r.rstrip() for r in box.file("S%d.TXT" % n).split(b"\r\n")]
                if command.startswith("CALL"):
                    self.assertEqual(box.file("LOG%d.TXT" % n), HEADER + b"onetwo")
                    self.assertIn(b"The log is in LOG.TXT", rows)
                else:
                    self.assertEqual(rows[2], b"onetwo")
                self.assertNotIn(b"^C", b"".join(rows))

    def test_break_is_off_for_the_run_and_given_back_as_found(self):
        # CONLOG.COM records the monitor's gets and sets of BREAK (int 21h
        # AH=33h): with BREAK on, DOS would look at the keyboard for a
        # Ctrl+C at each call of the run and take it before the monitor
        # reads it. DOSBox's own DOS looks for none, so only the calls show
        # it.
        autoexec = []
        for state in ("on", "off"):
            autoexec += ["BRKKEY.COM install %s > NUL" % state, "CONLOG.COM > OUT.TXT",
                         "BRKKEY.COM report > NUL", "REN CONLOG.TXT %s.TXT" % state.upper()]
        box = self.start(["MONITOR.COM", "CONLOG.COM", "BRKKEY.COM"], autoexec)
        mark = 0
        for state in ("on", "off"):
            self.wait_open(mark, state)
            self.deliver(b"x")
            mark = len(self.peer.received)
            box.key("Escape")
            self.wait_file(box, state.upper() + ".TXT")
        self.assertTrue(box.wait(20), "DOSBox did not end after the last Esc")
        for state, found in (("on", 1), ("off", 0)):
            with self.subTest(state=state):
                calls = [line.split() for line in box.file(state.upper() + ".TXT").decode().splitlines()]
                breaks = [(c[1], int(c[2], 16) & 0xFF) for c in calls if c[0] == "break"]
                self.assertEqual(breaks, [("0", found), ("1", 0), ("1", found)], calls)

    def test_a_refused_run_puts_back_int_1bh_and_break_as_found(self):
        # No COM1: the program ends with status 1 through its other way out.
        box = self.start(["MONITOR.COM", "BRKKEY.COM"],
                         ["BRKKEY.COM install on > NUL", "MONITOR.COM > OUT.TXT"] + STATUS
                         + ["BRKKEY.COM report > BRK.TXT"], serial=False)
        self.assertTrue(box.wait(30), "DOSBox did not end")
        self.assertEqual(box.file("RC.TXT"), b"rc1\r\n")
        self.assertEqual(box.file("BRK.TXT").split(b"\r\n"),
                         [b"breaks 0", b"1b not taken", b"1b back", b"1b clears", b"flag clear", b"keys none",
                          b"break kept", b""])

    def test_a_break_from_before_the_run_is_left_for_the_shell(self):
        # The flag is set before the monitor starts, as a Ctrl+Break pressed
        # while DOS loaded it would leave it: that break was meant for the
        # batch file, not for the run, and is still there after a run in
        # which no key was pressed.
        box = self.start(["MONITOR.COM", "BRKKEY.COM"],
                         ["BRKKEY.COM install off flag > NUL", "MONITOR.COM > OUT.TXT"] + STATUS
                         + ["BRKKEY.COM report > BRK.TXT"])
        self.wait_open(0, "the run")
        self.deliver(b"one")
        self.finish(box)
        self.assertEqual(box.file("OUT.TXT"), HEADER + b"one")
        self.assertEqual(box.file("RC.TXT"), b"rc0\r\n")
        self.assertEqual(box.file("BRK.TXT").split(b"\r\n"),
                         [b"breaks 0", b"1b not taken", b"1b back", b"1b clears", b"flag set", b"keys none",
                          b"break kept", b""])

    def test_a_video_bios_that_destroys_bp_and_ds_when_it_clears_the_screen(self):
        # SCROLL.COM runs the monitor under an int 10h whose AH=06h, the
        # screen's clearing, returns with EBP and DS changed, and says what
        # the clearing and the cursor's move were given: the whole 80 by 25
        # screen blanked, the cursor to the top left of page 0, also with
        # the row count that a CGA's or an MDA's BIOS does not keep.
        runs = ["", " cga"]
        autoexec = []
        for n, mode in enumerate(runs):
            autoexec += ["SCROLL.COM%s > OUT%d.TXT" % (mode, n)] + STATUS + ["REN RC.TXT RC%d.TXT" % n]
        box = self.start(["MONITOR.COM", "SCROLL.COM"], autoexec)
        sent = b"after the screen was cleared\n"
        mark = 0
        for n, mode in enumerate(runs):
            self.wait_open(mark, mode or "vga")
            self.deliver(sent)
            mark = len(self.peer.received)
            box.key("Escape")
            self.wait_file(box, "RC%d.TXT" % n)
        self.assertTrue(box.wait(20), "DOSBox did not end after the last Esc")
        for n, mode in enumerate(runs):
            with self.subTest(mode=mode or "vga"):
                self.assertEqual(box.file("RC%d.TXT" % n), b"rc0\r\n")
                self.assertEqual(box.file("OUT%d.TXT" % n), HEADER + as_shown(sent)
                                 + b"scroll 0600 0700 0000 184F\r\ncursor 0000 0000\r\n")

    def test_int_23h_after_sigint_ignored_does_not_end_the_program(self):
        box = self.start(["BRKTEST.COM"], ["BRKTEST.COM > OUT.TXT"] + STATUS, serial=False)
        self.assertTrue(box.wait(30))
        self.assertEqual(box.file("OUT.TXT"), b"raising int 23h\r\nstill running\r\n")
        self.assertEqual(box.file("RC.TXT"), b"rc0\r\n")

    def test_two_runs_in_one_session_with_bytes_between_and_after(self):
        box = self.start(["MONITOR.COM"],
                         ["MONITOR.COM > OUT1.TXT", "MONITOR.COM > OUT2.TXT"] + STATUS
                         + ["PAUSE", "ECHO alive>> RC.TXT"])
        self.assertTrue(self.peer.wait_for(OPENED, 20))
        self.deliver(b"first")
        mark = len(self.peer.received)
        box.key("Escape")
        # Between the runs: once the first has written its file at its end
        # (it has closed the port by then), not while it may still have it
        # open and take the bytes.
        self.wait_file(box, "OUT1.TXT")
        self.peer.send(b"between")
        # The second run's open turns DTR and RTS off, then on again.
        self.wait_open(mark, "the second run")
        self.deliver(b"second")
        box.key("Escape")
        self.wait_file(box, "RC.TXT")  # the second run has ended
        # The program has ended and put the vector back: bytes now are harmless.
        self.peer.send(b"after" * 20)
        self.peer.wait_taken()  # each one has reached the UART
        box.key("space")  # ends PAUSE; a hung machine would not take it
        self.assertTrue(box.wait(20), "DOSBox hung after the runs")
        self.assertEqual(box.file("OUT1.TXT"), HEADER + b"first")
        out2 = box.file("OUT2.TXT")
        self.assertTrue(out2.startswith(HEADER) and out2.endswith(b"second"), out2)
        self.assertEqual(box.file("RC.TXT"), b"rc0\r\nalive\r\n")

    def test_screen_shows_messages_then_received_text(self):
        box = self.start(["MONITOR.COM", "SCREEN.COM"], ["MONITOR.COM"] + STATUS + ["SCREEN.COM"])
        self.assertTrue(self.peer.wait_for(OPENED, 20))
        self.deliver(b"line one\nline two\n\x1aZ\xffY")
        if os.environ.get("SCREENSHOT_DIR"):  # make screenshot
            time.sleep(0.5)  # DOSBox draws the window some frames after the text is in video memory
            box.screenshot(os.path.join(os.environ["SCREENSHOT_DIR"], "monitor-dosbox.png"))
        self.finish(box)
        rows = box.file("SCREEN.TXT").split(b"\r\n")
        # DOSBox's console swallows ESC [ > of the cursor-off sequence and shows "5h".
        self.assertEqual(rows[0].rstrip(), b"5hnow open rs232c port")
        self.assertEqual(rows[1].rstrip(), b"succeed to open rs232c port")
        self.assertEqual(rows[2].rstrip(), b"line one")
        self.assertEqual(rows[3].rstrip(), b"line two")
        self.assertEqual(rows[4].rstrip(), b"\x1aZ\xffY")  # Ctrl-Z and 0xFF reach the screen
        self.assertEqual(box.file("RC.TXT"), b"rc0\r\n")

    def check_600_bytes_arrive_whole_under(self, tool, kept):
        """`tool` opens the port, waits for 600 bytes with its stack set
        up as the interrupts must leave it, then says what they left as
        they found it (`kept`, its lines) and writes what it took."""
        box = self.start([tool], [tool + " > OUT.TXT"] + STATUS)
        self.assertTrue(self.peer.wait_for(OPENED, 20), "the port was never opened")
        sent = bytes(i % 255 + 1 for i in range(600))
        self.peer.send(escape_ff(sent))
        self.assertTrue(box.wait(60), "DOSBox did not end")
        self.assertEqual(box.file("OUT.TXT"), b"open\r\n" + kept + as_shown(sent))
        self.assertEqual(box.file("RC.TXT"), b"rc0\r\n")

    def test_bytes_arrive_whole_while_the_interrupted_program_has_esp_upper_half_set(self):
        # HIGHESP.COM waits with ESP's upper half set.
        self.check_600_bytes_arrive_whole_under("HIGHESP.COM", b"esp kept\r\n")

    def test_the_console_is_raw_during_the_run_and_as_found_after_whichever_handles_are_redirected(self):
        # CONLOG.COM runs MONITOR.COM and records its IOCTL calls. Each of
        # handles 0, 1 and 2 that is the console (device information bit
        # 7, a character device, and bit 0 or 1, the console's input or
        # output) is put in raw mode (bit 5) and given back what it was;
        # a handle redirected to a file, or to a device that is not the
        # console (NUL), is left alone.
        runs = [("LOG1", ""), ("LOG2", " > OUT.TXT"), ("LOG3", " < IN.TXT"), ("LOG4", " < IN.TXT > OUT.TXT"),
                ("LOG5", " < NUL")]
        autoexec = ["ECHO abc> IN.TXT"]
        for name, redirection in runs:
            autoexec += ["CONLOG.COM" + redirection, "REN CONLOG.TXT %s.TXT" % name]
        box = self.start(["MONITOR.COM", "CONLOG.COM"], autoexec)
        mark = 0
        for name, redirection in runs:
            self.wait_open(mark, name)
            self.deliver(b"x")
            mark = len(self.peer.received)
            box.key("Escape")
            self.wait_file(box, name + ".TXT")
        self.assertTrue(box.wait(20), "DOSBox did not end after the last Esc")
        for name, redirection in runs:
            with self.subTest(redirection=redirection or "none"):
                calls = [line.split() for line in box.file(name + ".TXT").decode().splitlines()]
                found = {}
                for what, handle, info in calls:
                    if what == "get" and handle not in found:
                        found[handle] = int(info, 16)
                self.assertEqual(sorted(found), ["0", "1", "2"], calls)
                redirected = {"0": " < " in redirection, "1": " > " in redirection, "2": False}
                console = sorted(h for h, info in found.items() if info & 0x80 and info & 0x03)
                self.assertEqual(console, sorted(h for h in found if not redirected[h]), calls)
                sets = [(handle, int(info, 16)) for what, handle, info in calls if what == "set"]
                for handle in console:
                    mine = [info for h, info in sets if h == handle]
                    self.assertEqual(mine, [found[handle] & 0xFF | 0x20, found[handle] & 0xFF], (handle, calls))
                self.assertEqual({h for h, _ in sets}, set(console), calls)

    def test_bytes_arrive_whole_while_the_interrupted_program_has_a_stack_segment_of_its_own(self):
        # OWNSTACK.COM waits with SS on a segment of its own and ESP's
        # upper half set: SS, ESP and that segment must be left as found.
        self.check_600_bytes_arrive_whole_under("OWNSTACK.COM", b"ss kept\r\nesp kept\r\nstack kept\r\n")

    def test_block_sent_through_the_transmit_queue_arrives_byte_exact(self):
        # PAUSE keeps DOSBox up until the peer has everything: DOSBox drops
        # what its null-modem has not yet sent when it ends.
        box = self.start(["TXBLOCK.COM"], ["TXBLOCK.COM > OUT.TXT"] + STATUS + ["PAUSE"])
        # The null-modem starts with CTS off: nothing may be sent until the
        # peer raises it. The block is queued and kicked right after the
        # open. DOSBox takes the bytes of TAIL off the socket one a
        # character time, each once the program's interrupt has read the
        # one before: by the last, a byte sent regardless at the first kick
        # has had many character times to reach the socket.
        self.assertTrue(self.peer.wait_for(OPENED, 20), "the port was never opened")
        self.peer.send(TAIL)
        self.peer.wait_taken(20)
        self.peer.pump()
        data, _ = unescape(self.peer.received)
        self.assertEqual(data, b"", "sent while CTS was off")
        self.peer.send(b"\xff\x03")  # CTS and DSR on
        expected = bytes((i * 7 + (i >> 8)) & 0xFF for i in range(4096))
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            self.peer.pump(0.2)
            data, _ = unescape(self.peer.received)
            if len(data) >= len(expected) and box.file("RC.TXT"):
                break
        box.key("space")
        self.assertTrue(box.wait(10))
        data, _ = unescape(self.peer.received)
        self.assertEqual(len(data), len(expected))
        self.assertTrue(data == expected, "the block arrived changed")
        self.assertEqual(box.file("OUT.TXT"), b"sent\r\n")
        self.assertEqual(box.file("RC.TXT"), b"rc0\r\n")

    def test_a_byte_waiting_before_the_open_does_not_stop_reception(self):
        # The byte arrives at the DOS prompt, while no program has the port
        # open, and waits in RBR; every run after it must still receive.
        box = self.start(["MONITOR.COM"],
                         ["PAUSE > NUL", "MONITOR.COM > A.TXT", "MONITOR.COM > B.TXT"] + STATUS)
        self.peer.send(b"!")
        self.peer.wait_taken(20)
        mark = len(self.peer.received)
        box.key("space")  # ends PAUSE
        for name, line in (("A.TXT", b"first run\n"), ("B.TXT", b"second run\n")):
            self.wait_open(mark, name)
            self.deliver(line)
            mark = len(self.peer.received)
            box.key("Escape")
            self.wait_file(box, name)  # DOSBox writes it when the run ends
            self.assertEqual(box.file(name), HEADER + as_shown(line), name)
        self.assertTrue(box.wait(20), "DOSBox did not end after the second Esc")
        self.assertEqual(box.file("RC.TXT"), b"rc0\r\n")

    def test_fifos_left_on_by_an_earlier_program_do_not_stop_reception(self):
        # DOSBox's UART is a 16550A: after FCR C7h its IIR reads C1h. Each
        # run follows a program that turned the FIFOs on in its own way.
        settings = ["C7", "01", "07", "87"]
        autoexec = []
        for fcr in settings:
            autoexec += ["UARTSET.COM fcr=%s > NUL" % fcr, "MONITOR.COM > F%s.TXT" % fcr]
        box = self.start(["MONITOR.COM", "UARTSET.COM"], autoexec + STATUS)
        mark = 0
        for fcr in settings:
            name = "F%s.TXT" % fcr
            line = b"fifos were %s\n" % fcr.encode()
            self.wait_open(mark, name)
            self.deliver(line, timeout=30)
            mark = len(self.peer.received)
            box.key("Escape")
            self.wait_file(box, name)
            self.assertEqual(box.file(name), HEADER + as_shown(line), name)
        self.assertTrue(box.wait(20), "DOSBox did not end after the last Esc")
        self.assertEqual(box.file("RC.TXT"), b"rc0\r\n")

    def test_line_settings_and_irq_mask_are_left_as_found(self):
        # An earlier program left COM1 at 7E1, 2400 baud, and IRQ4 unmasked.
        box = self.start(["MONITOR.COM", "UARTSET.COM", "PORTDUMP.COM"],
                         ["UARTSET.COM lcr=1A dl=0030 imr=E0 > NUL", "PORTDUMP.COM > BEFORE.TXT",
                          "MONITOR.COM > OUT.TXT"] + STATUS + ["PORTDUMP.COM > AFTER.TXT"])
        self.assertTrue(self.peer.wait_for(OPENED, 20), "the port was never opened")
        self.deliver(b"at 115200 8N1")
        self.finish(box)
        self.assertEqual(box.file("OUT.TXT"), HEADER + b"at 115200 8N1")
        self.assertEqual(box.file("RC.TXT"), b"rc0\r\n")
        before = box.file("BEFORE.TXT").split()
        self.assertIn(b"lcr=1A", before)
        self.assertIn(b"dl=0030", before)
        self.assertIn(b"imr=E0", before)
        # The same, but for MCR, where a close leaves DTR and RTS on.
        want = [b"mcr=03" if f.startswith(b"mcr=") else f for f in before]
        self.assertEqual(box.file("AFTER.TXT").split(), want)

    def test_a_listed_port_without_a_uart_is_refused_and_nothing_changes(self):
        # No UART in the machine, but the BIOS table lists one at 3F8h.
        box = self.start(["MONITOR.COM", "COMTABLE.COM", "PORTDUMP.COM"],
                         ["COMTABLE.COM 3F8 > NUL", "PORTDUMP.COM > BEFORE.TXT", "MONITOR.COM > OUT.TXT"] + STATUS
                         + ["PORTDUMP.COM > AFTER.TXT"], serial=False)
        self.assertTrue(box.wait(30), "DOSBox did not end")
        self.assertEqual(box.file("OUT.TXT"), b"\x1b[>5hnow open rs232c port\r\nCan't open rs232c port\r\n")
        self.assertEqual(box.file("RC.TXT"), b"rc1\r\n")
        before = box.file("BEFORE.TXT")
        self.assertIn(b"lcr=FF mcr=FF", before)  # nothing answers at 3F8h
        self.assertEqual(box.file("AFTER.TXT"), before)

    def test_esc_ends_the_run_whatever_standard_input_is(self):
        # Keys come from the keyboard, not from standard input: with input
        # from NUL, or from a file with no ESC in it, Esc still ends the run.
        for source in ("NUL", "KEYS.TXT"):
            with self.subTest(source=source):
                self.peer.close()
                self.peer = NullModemPeer()
                box = self.start(["MONITOR.COM"], ["ECHO abc> KEYS.TXT", "MONITOR.COM < %s > OUT.TXT" % source]
                                 + STATUS)
                self.assertTrue(self.peer.wait_for(OPENED, 20), "the port was never opened")
                self.deliver(b"one")
                self.finish(box)
                self.assertEqual(box.file("OUT.TXT"), HEADER + b"one")
                self.assertEqual(box.file("RC.TXT"), b"rc0\r\n")

    def test_esc_ends_the_run_while_the_line_outruns_the_program(self):
        # At 900 fixed cycles the monitor cannot keep up with 115200 baud:
        # its ring never empties while the line is busy. (Much lower, the
        # interrupt service alone takes longer than a character and the
        # program beside it gets no time at all.) The key test still
        # comes after every ring's worth of bytes, so Esc pressed once the
        # line has run well past a ring ends the run while most of 128 KiB
        # (over ten seconds on the line) is still to come, not when the
        # line falls silent. The line is fed as a device talks, a little
        # ahead of what DOSBox takes, and Esc is pressed by what DOSBox has
        # taken, not by the clock; the run is judged by what DOSBox had not
        # taken when it ended, so that a loaded machine cannot fail it.
        box = self.start(["MONITOR.COM"], ["MONITOR.COM > NUL"] + STATUS, cycles=900)
        self.assertTrue(self.peer.wait_for(OPENED, 30), "the port was never opened")
        box.find_window()
        stream = bytes(0x21 + i % 94 for i in range(131072))  # no FF to escape
        sent = 0
        not_taken = len(stream)  # at the last look while the connection stood
        pressed = False
        deadline = time.monotonic() + 120
        while box.proc.poll() is None and time.monotonic() < deadline:
            unread = unread_bytes(self.peer.port)
            if unread or sent == len(stream):
                not_taken = len(stream) - sent + unread
            if not pressed and sent - unread >= 4 * 1024:
                box.key("Escape")
                pressed = True
            if sent < len(stream) and unread < 4096:
                try:
                    sent += self.peer.conn.send(stream[sent:sent + 1024])
                except (BlockingIOError, ConnectionError):
                    pass
            self.peer.pump(0.005)
        self.assertTrue(pressed, "DOSBox never took the stream")
        self.assertTrue(box.wait(5), "DOSBox did not end after Esc")
        self.assertGreater(not_taken, 16384, "the run ended only once the line had fallen nearly silent")
        self.assertEqual(box.file("RC.TXT"), b"rc0\r\n")

    def stream_to_a_file(self, cycles, sent, command="MONITOR.COM > LOG.TXT"):
        """Runs `MONITOR > LOG.TXT` (or `command`) at `cycles`, sends `sent`,
        presses Esc once DOSBox has taken it all from the line; returns the
        box, whose screen SCREEN.COM has copied."""
        box = self.start(["MONITOR.COM", "SCREEN.COM"], [command] + STATUS + ["SCREEN.COM"], cycles=cycles)
        self.assertTrue(self.peer.wait_for(OPENED, 30), "the port was never opened")
        self.peer.send(sent, 120)
        self.peer.wait_taken(120)
        box.find_window()
        self.finish(box, 60)
        self.assertEqual(box.file("RC.TXT"), b"rc0\r\n")
        return box

    def test_a_pc_too_slow_for_the_line_says_on_the_screen_what_the_file_lacks(self):
        # At 500 fixed cycles the ring fills while the line runs. The line
        # goes to the screen, which standard error stays on; the file holds
        # the received bytes alone. What the ring still held at Esc is in
        # the file too: the file lacks exactly the count said, or, with
        # overruns in it, at least that many.
        sent = bytes(0x21 + i % 94 for i in range(16384))
        box = self.stream_to_a_file(500, sent)
        log = box.file("LOG.TXT")
        self.assertTrue(log.startswith(HEADER), log[:80])
        got = log[len(HEADER):]
        self.assertNotIn(b"MONITOR", log)
        self.assertTrue(is_in_order_within(got, sent), "bytes in the file that were not sent, or out of order")
        said = LOST_LINE.search(screen_text(box))
        self.assertIsNotNone(said, screen_text(box)[:400])
        lost, ring_full, overrun, at_least = lost_counts(said)
        self.assertEqual(lost, ring_full + overrun)
        self.assertEqual(at_least, overrun > 0)
        self.assertIsNone(ERRORS_LINE.search(screen_text(box)))
        self.assertGreater(lost, 0)
        if at_least:
            self.assertLessEqual(lost, len(sent) - len(got))
        else:
            self.assertEqual(len(sent) - len(got), lost)

    def test_the_loss_line_starts_a_row_of_its_own_after_bytes_shown_mid_row(self):
        # To the screen at 500 fixed cycles: the bytes hold no line break,
        # and where the last one shown leaves the cursor depends on what was
        # lost: inside a row, unless the last one happened to end a row.
        sent = bytes(0x21 + i % 94 for i in range(8192))
        box = self.stream_to_a_file(500, sent, "MONITOR.COM")
        rows = box.file("SCREEN.TXT").split(b"\r\n")
        starts = [i for i, row in enumerate(rows) if row.startswith(b"MONITOR: ")]
        self.assertEqual(len(starts), 1, screen_text(box)[-400:])
        # The line fits in its row, with the row's last column blank.
        self.assertEqual(len(rows[starts[0]]), SCREEN_COLUMNS)
        self.assertEqual(rows[starts[0]][-1:], b" ")
        said = LOST_LINE.match(rows[starts[0]])
        self.assertIsNotNone(said, screen_text(box)[-400:])
        self.assertGreater(lost_counts(said)[0], 0)
        self.assertNotIn(b"MONITOR", rows[starts[0] + 1])

    def test_a_pc_fast_enough_for_the_line_says_nothing(self):
        sent = bytes(0x21 + i % 94 for i in range(16384))
        box = self.stream_to_a_file(CYCLES, sent)
        self.assertEqual(box.file("LOG.TXT"), HEADER + sent)
        self.assertNotIn(b"MONITOR", screen_text(box))

    def test_a_full_disk_is_said_on_the_screen_and_the_status_is_still_0(self):
        # Drive D: is a host folder that is really full, a small tmpfs:
        # DOSBox's writes to it come back short.
        disk = tempfile.mkdtemp(prefix="dosbox-full-")
        self.addCleanup(os.rmdir, disk)
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=16k", "tmpfs", disk], capture_output=True)
        if mounted.returncode != 0:
            self.skipTest("a small tmpfs needs root to mount: %s" % mounted.stderr.decode().strip())
        self.addCleanup(subprocess.run, ["umount", disk], capture_output=True)
        box = self.start(["MONITOR.COM", "SCREEN.COM"],
                         ["mount d " + disk, "MONITOR.COM > D:\\LOG.TXT"] + STATUS + ["SCREEN.COM"])
        self.assertTrue(self.peer.wait_for(OPENED, 20), "the port was never opened")
        sent = bytes(0x21 + i % 94 for i in range(60000))
        self.deliver(sent)
        self.finish(box)
        self.assertEqual(box.file("RC.TXT"), b"rc0\r\n")
        with open(os.path.join(disk, "LOG.TXT"), "rb") as f:
            log = f.read()
        self.assertTrue((HEADER + sent).startswith(log), "the file holds other bytes than the run's first ones")
        said = re.search(rb"MONITOR: (\d+) bytes not written: the disk is full", screen_text(box))
        self.assertIsNotNone(said, screen_text(box)[:400])
        # DOSBox takes a write into a 4 KiB buffer of its own and says it is
        # written; what of that buffer the folder then refuses is missing
        # from the file without DOS ever saying so.
        not_written, missing = int(said.group(1)), len(HEADER) + len(sent) - len(log)
        self.assertGreater(not_written, 0)
        self.assertLessEqual(not_written, missing)
        self.assertLessEqual(missing, not_written + 4096)
        self.assertNotIn(b"bytes lost", screen_text(box))

    def test_a_write_that_fails_or_comes_back_short_is_said_for_a_file_and_a_device(self):
        # WRFAIL.COM lets the first write to standard output through and
        # fails every later one with an error, as a disk taken out or a
        # printer off line does (DOS says so by the carry), or with "short"
        # takes none of them, as a full disk or a printer's Ignore does. A
        # file's first write is its first block; a device's is the first
        # message. NUL and PRN are devices like a printer, not the console:
        # what they take no more of is said too. With "int24" each failing
        # write is a critical error, as on a write-protected floppy or a
        # printer off line on a real DOS: int 24h is called and its answer
        # acted on, Abort ending the program as DOS does, with the IRQ
        # vector and int 1Bh left as the run had them. The program's own
        # handler answers Fail: the run goes on to Esc and ends 0, every
        # vector put back.
        first_message = len(b"\x1b[>5hnow open rs232c port\r\n")
        runs = [("", "LOG1.TXT", b"a write to the disk failed", 512),
                (" short", "LOG2.TXT", b"the disk is full", 512),
                ("", "NUL", b"a write to the device failed", first_message),
                (" short", "NUL", b"the device took no more", first_message),
                ("", "PRN", b"a write to the device failed", first_message),
                (" int24", "LOG3.TXT", b"a write to the disk failed", 512),
                (" int24 PRN", "PRN", b"a write to the device failed", first_message)]
        autoexec = []
        for n, (tail, target, _, _) in enumerate(runs):
            autoexec += ["PORTDUMP.COM > B%d.TXT" % n, "WRFAIL.COM%s > %s" % (tail, target)] + STATUS
            autoexec += ["PORTDUMP.COM > A%d.TXT" % n, "SCREEN.COM", "REN SCREEN.TXT S%d.TXT" % n]
        box = self.start(["MONITOR.COM", "WRFAIL.COM", "SCREEN.COM", "PORTDUMP.COM"], autoexec)
        sent = bytes(0x21 + i % 94 for i in range(2000))
        mark = 0
        for n, (tail, target, _, _) in enumerate(runs):
            self.wait_open(mark, target + tail)
            self.deliver(sent)
            mark = len(self.peer.received)
            box.key("Escape")
            self.wait_file(box, "S%d.TXT" % n)
            # An aborted run ends before its Esc, which the next run would take.
            self.assertFalse(b"WRFAIL: aborted" in box.file("S%d.TXT" % n), "%s: aborted" % (target + tail))
        self.assertTrue(box.wait(20), "DOSBox did not end after the last Esc")
        self.assertEqual(box.file("RC.TXT"), b"rc0\r\n" * len(runs))
        for n, (tail, target, words, taken) in enumerate(runs):
            with self.subTest(target=target + tail):
                screen = b"".join(box.file("S%d.TXT" % n).split(b"\r\n"))
                said = re.search(rb"MONITOR: (\d+) bytes not written: ([a-z ]+)", screen)
                self.assertIsNotNone(said, screen[:400])
                self.assertEqual(int(said.group(1)), len(HEADER) + len(sent) - taken)
                self.assertEqual(said.group(2).strip(), words)
                if target.endswith(".TXT"):
                    self.assertEqual(box.file(target), (HEADER + sent)[:taken])
                before = box.file("B%d.TXT" % n).split()
                want = [b"mcr=03" if f.startswith(b"mcr=") else f for f in before]
                self.assertEqual(box.file("A%d.TXT" % n).split(), want)

    def wait_marker(self, marker, mark, what, timeout=10):
        """Waits until a test tool has sent `marker` on the line since `mark`."""
        deadline = time.monotonic() + timeout
        while marker not in self.peer.received[mark:]:
            if time.monotonic() > deadline:
                self.fail("never came: " + what)
            self.peer.pump(0.05)

    def quiet_second(self):
        """Sends 0s for about 1.5 s of the line: received, never shown, so
        that standard output gets nothing for longer than the second after
        which a log is committed; returns once DOSBox has taken them."""
        self.peer.send(b"\x00" * 18000)
        self.peer.wait_taken()

    def test_a_log_is_committed_once_the_line_falls_quiet_and_never_a_device(self):
        # CONLOG.COM records each commit (int 21h AH=68h) of the monitor's
        # and says 'C' on the line when it comes. A file is committed when
        # no block has gone to it for a second; the console and NUL are
        # devices, and never are.
        runs = [("LOG1", " > OUT.TXT", 1), ("LOG2", "", 0), ("LOG3", " > NUL", 0)]
        autoexec = []
        for name, redirection, _ in runs:
            autoexec += ["CONLOG.COM" + redirection, "REN CONLOG.TXT %s.TXT" % name]
        box = self.start(["MONITOR.COM", "CONLOG.COM"], autoexec)
        mark = 0
        sent = bytes(0x21 + i % 94 for i in range(1500))
        for name, redirection, commits in runs:
            self.wait_open(mark, name)
            self.deliver(sent)
            self.quiet_second()
            if commits:
                self.wait_marker(b"C", mark, "the log's commit")
            mark = len(self.peer.received)
            box.key("Escape")
            self.wait_file(box, name + ".TXT")
        self.assertTrue(box.wait(20), "DOSBox did not end after the last Esc")
        self.assertEqual(box.file("OUT.TXT"), HEADER + sent)
        for name, redirection, commits in runs:
            with self.subTest(redirection=redirection or "none"):
                calls = [line.split() for line in box.file(name + ".TXT").decode().splitlines()]
                self.assertEqual([c[:2] for c in calls if c[0] == "commit"], [["commit", "1"]] * commits, calls)

    def test_a_log_on_a_floppy_image_keeps_its_blocks_when_the_emulator_is_killed(self):
        # The user's way: MONITOR > A:\OUT.TXT on a floppy, and the PC
        # switched off mid-capture (DOSBox killed: no Esc, no exit), the
        # image then read with mtools. Once the log has been committed (the
        # line quiet for a second; CONLOG.COM says 'C') it keeps every
        # whole block but the one DOSBox's own FAT holds in a buffer of its
        # own until the next sector or the close.
        image = os.path.join(tempfile.mkdtemp(prefix="floppy-"), "blank.img")
        self.addCleanup(shutil.rmtree, os.path.dirname(image), True)
        subprocess.run(["mformat", "-C", "-f", "1440", "-i", image, "::"], check=True, capture_output=True)
        box = self.start(["MONITOR.COM", "CONLOG.COM"], ["CONLOG.COM > A:\\OUT.TXT"], floppy=image)
        self.assertTrue(self.peer.wait_for(OPENED, 20), "the port was never opened")
        sent = bytes(0x21 + i % 94 for i in range(16384))
        self.deliver(sent)
        self.assertTrue(self.peer.wait_for(b"C", 10), "the log was never committed")
        box.stop()
        kept = subprocess.run(["mtype", "-i", os.path.join(box.dir, "a.img"), "::OUT.TXT"], capture_output=True)
        self.assertEqual(kept.returncode, 0, kept.stderr)
        whole = HEADER + sent
        blocks = len(whole) // 512 * 512
        self.assertTrue(whole.startswith(kept.stdout), "the file holds other bytes than the run's first ones")
        self.assertGreaterEqual(len(kept.stdout), blocks - 512)

    def test_a_failing_commit_is_said_as_a_failed_write(self):
        # WRFAIL.COM commit: every commit of the log fails as on a disk
        # taken out; eject: on a DOS without AH=68h, the close of the
        # duplicate that commits it fails so. WRFAIL.COM says 'F' on the
        # line. What the file took since its last commit is counted as not
        # written, and nothing more goes to the file.
        for mode in ["commit", "eject"]:
            with self.subTest(mode=mode):
                self.peer.close()
                self.peer = NullModemPeer()
                box = self.start(["MONITOR.COM", "WRFAIL.COM", "SCREEN.COM"],
                                 ["WRFAIL.COM %s > LOG.TXT" % mode] + STATUS + ["SCREEN.COM"])
                self.assertTrue(self.peer.wait_for(OPENED, 20), "the port was never opened")
                first = bytes(0x21 + i % 94 for i in range(2000))
                self.deliver(first)
                self.assertTrue(self.peer.wait_for(b"F", 10), "the log was never committed")
                then = bytes(0x21 + i % 90 for i in range(1000))
                self.deliver(then)
                self.finish(box)
                self.assertEqual(box.file("RC.TXT"), b"rc0\r\n")
                blocks = (len(HEADER) + len(first)) // 512 * 512
                self.assertEqual(box.file("LOG.TXT"), (HEADER + first)[:blocks])
                said = re.search(rb"MONITOR: (\d+) bytes not written: ([a-z ]+)", screen_text(box))
                self.assertIsNotNone(said, screen_text(box)[:400])
                self.assertEqual(int(said.group(1)), len(HEADER) + len(first) + len(then))
                self.assertEqual(said.group(2).strip(), b"a write to the disk failed")

    def test_where_dos_refuses_the_commit_a_duplicate_of_the_handle_is_closed(self):
        # WRFAIL.COM old: AH=68h is refused as by a DOS before 3.3 ('R' on
        # the line); the monitor asks no more and commits by closing a
        # duplicate of handle 1 instead ('D' at each), which leaves the
        # file open for the rest of the run. handles: the first duplicate
        # fails for want of a free handle ('N'), which loses nothing: the
        # commit comes again a quiet second later.
        box = self.start(["MONITOR.COM", "WRFAIL.COM"],
                         ["WRFAIL.COM old > LOG1.TXT"] + STATUS + ["REN RC.TXT RC1.TXT", "WRFAIL.COM handles > LOG2.TXT"]
                         + STATUS + ["REN RC.TXT RC2.TXT"])
        mark = 0
        for name, refused in [("LOG1", 0), ("LOG2", 1)]:
            with self.subTest(name):
                self.wait_open(mark, name)
                start = mark
                sent = b""
                for part in range(2):
                    mark = len(self.peer.received)
                    data = bytes(0x21 + (i + part) % 94 for i in range(1200))
                    self.deliver(data)
                    sent += data
                    self.wait_marker(b"D", mark, "a commit by a duplicate")
                    self.assertEqual(self.peer.received[mark:].count(b"D"), 1)
                mark = len(self.peer.received)
                box.key("Escape")
                self.wait_file(box, name.replace("LOG", "RC") + ".TXT")
                self.assertEqual(box.file(name.replace("LOG", "RC") + ".TXT"), b"rc0\r\n")
                self.assertEqual(box.file(name + ".TXT"), HEADER + sent)
                self.assertEqual(self.peer.received[start:mark].count(b"R"), 1)
                self.assertEqual(self.peer.received[start:mark].count(b"N"), refused)
        self.assertTrue(box.wait(20), "DOSBox did not end after the last Esc")

    def stream(self, until, chunk=16, limit=30):
        """Sends printable bytes (no 0, no FF) in small paced chunks, as a
        device that keeps talking would, until `until()` holds; returns them."""
        sent = b""
        deadline = time.monotonic() + limit
        while not until() and time.monotonic() < deadline:
            data = bytes(0x21 + (i % 90) for i in range(len(sent), len(sent) + chunk))
            self.peer.send(data)
            sent += data
            self.peer.pump(0.004)
        return sent

    def wait_open(self, mark, what):
        """Waits until a run opens the port after `mark` bytes of what the
        peer has received: the open turns DTR and RTS on."""
        deadline = time.monotonic() + 20
        while OPENED not in self.peer.received[mark:] and time.monotonic() < deadline:
            self.peer.pump(0.1)
        self.assertIn(OPENED, self.peer.received[mark:], "%s: the port was never opened" % what)

    def test_runs_after_a_program_that_left_irq4_in_use_each_receive(self):
        # The earlier program left COM1 at 7E1, 2400 baud, FIFOs on and IRQ4
        # unmasked. DOSBox's 8250 raises its IRQ when MCR is written, so the
        # close's OUT2-off leaves a request in the 8259 while IRQ4 is masked;
        # unmasked again under the previous handler (which sends no EOI), it
        # would keep IRQ4 in service for good and no later run would receive.
        runs = ["OUT1.TXT", "OUT2.TXT", "OUT3.TXT"]
        autoexec = ["UARTSET.COM lcr=1A dl=0030 fcr=C7 imr=E0 > NUL", "PORTDUMP.COM > BEFORE.TXT"]
        for i, name in enumerate(runs):
            autoexec += ["MONITOR.COM > %s" % name, "PORTDUMP.COM > AFTER%d.TXT" % i]
        box = self.start(["MONITOR.COM", "UARTSET.COM", "PORTDUMP.COM"], autoexec + STATUS)
        mark = 0
        for name in runs:
            self.wait_open(mark, name)
            line = b"into %s\n" % name.encode()
            self.deliver(line)
            mark = len(self.peer.received)
            box.key("Escape")
            self.wait_file(box, name)
            self.assertEqual(box.file(name), HEADER + as_shown(line), name)
        self.assertTrue(box.wait(20), "DOSBox did not end after the last Esc")
        self.assertEqual(box.file("RC.TXT"), b"rc0\r\n")
        before = box.file("BEFORE.TXT").split()
        want = [b"mcr=03" if f.startswith(b"mcr=") else f for f in before]
        for i in range(len(runs)):
            self.assertEqual(box.file("AFTER%d.TXT" % i).split(), want, "after run %d" % (i + 1))

    def test_a_device_already_sending_when_the_port_opens(self):
        # The device talks before the monitor starts and on through the open,
        # with FIFOs left on by an earlier program; what it sent then may be
        # lost, but what arrives is unchanged and in order, and reception
        # goes on after the stream.
        box = self.start(["MONITOR.COM", "UARTSET.COM"],
                         ["UARTSET.COM fcr=C7 > NUL", "ECHO paused> PAUSED.TXT", "PAUSE > NUL",
                          "MONITOR.COM > OUT.TXT"] + STATUS)
        self.wait_file(box, "PAUSED.TXT")  # FIFOs on, and PAUSE is about to wait for its key
        mark = len(self.peer.received)
        box.key("space")  # ends PAUSE: the monitor starts while the device sends
        sent = self.stream(lambda: OPENED in self.peer.received[mark:])
        self.assertIn(OPENED, self.peer.received[mark:], "the port was never opened")
        until = time.monotonic() + 1.0
        after_open = self.stream(lambda: time.monotonic() > until)
        sent += after_open
        self.peer.wait_taken()
        self.deliver(b"<after the stream>")
        self.finish(box)
        out = box.file("OUT.TXT")
        self.assertTrue(out.startswith(HEADER) and out.endswith(b"<after the stream>"), out[-80:])
        got = out[len(HEADER):-len(b"<after the stream>")]
        rest = iter(sent)
        self.assertTrue(all(b in rest for b in got), "bytes arrived that were not sent, or out of order")
        self.assertGreater(len(got), len(after_open) // 2, "little of what came after the open arrived")
        self.assertEqual(box.file("RC.TXT"), b"rc0\r\n")

    def test_esc_during_a_stream_leaves_the_port_as_found_and_the_machine_running(self):
        box = self.start(["MONITOR.COM", "UARTSET.COM", "PORTDUMP.COM"],
                         ["UARTSET.COM lcr=1A dl=0030 fcr=C7 imr=E0 > NUL", "PORTDUMP.COM > BEFORE.TXT",
                          "MONITOR.COM > OUT.TXT"] + STATUS + ["PORTDUMP.COM > AFTER.TXT", "PAUSE",
                                                              "ECHO alive>> RC.TXT"])
        self.assertTrue(self.peer.wait_for(OPENED, 20), "the port was never opened")
        until = time.monotonic() + 1.0
        self.stream(lambda: time.monotonic() > until)
        box.key("Escape")
        # The device goes on talking through the close and after the exit.
        self.stream(lambda: bool(box.file("AFTER.TXT")))
        until = time.monotonic() + 1.0
        self.stream(lambda: time.monotonic() > until)
        self.peer.wait_taken()
        box.key("space")  # ends PAUSE; a hung machine would not take it
        self.assertTrue(box.wait(20), "DOSBox hung after the run")
        self.assertTrue(box.file("OUT.TXT").startswith(HEADER))
        self.assertEqual(box.file("RC.TXT"), b"rc0\r\nalive\r\n")
        before = box.file("BEFORE.TXT").split()
        want = [b"mcr=03" if f.startswith(b"mcr=") else f for f in before]
        self.assertEqual(box.file("AFTER.TXT").split(), want)

    def test_from_the_floppy_image_the_same_screen_and_status_as_from_c(self):
        # The user's disk: MONITOR.COM run from A:, the image make dist wrote.
        autoexec = []
        for drive in ("C", "A"):
            autoexec += ["%s:\\MONITOR.COM" % drive] + STATUS + ["SCREEN.COM", "REN SCREEN.TXT %s.TXT" % drive]
        box = self.start(["MONITOR.COM", "SCREEN.COM"], autoexec, floppy=FLOPPY)
        mark = 0
        for drive in ("C", "A"):
            self.wait_open(mark, drive + ":")
            self.deliver(b"from drive %s\n\x1b[1mbold\x1b[0m plain\n" % drive.encode())
            mark = len(self.peer.received)
            box.key("Escape")
            self.wait_file(box, drive + ".TXT")
        self.assertTrue(box.wait(20), "DOSBox did not end after the last Esc")
        screens = {}
        for drive in ("C", "A"):
            rows = [r.rstrip() for r in box.file(drive + ".TXT").split(b"\r\n")]
            self.assertEqual(rows[:4], [b"5hnow open rs232c port", b"succeed to open rs232c port",
                                        b"from drive " + drive.encode(), b"bold plain"], drive)
            screens[drive] = [r.replace(b"drive " + drive.encode(), b"drive ?") for r in rows]
        self.assertEqual(screens["A"], screens["C"])
        self.assertEqual(box.file("RC.TXT"), b"rc0\r\nrc0\r\n")

    def test_the_manual_on_the_floppy_image_types_byte_exact(self):
        box = self.start([], ["TYPE A:\\MONITOR.TXT > C:\\T.TXT", "DIR A: > C:\\DIR.TXT"], serial=False,
                         floppy=FLOPPY)
        self.assertTrue(box.wait(30), "DOSBox did not end")
        with open(MANUAL, "rb") as f:
            manual = f.read()
        got = box.file("T.TXT")
        self.assertEqual(len(got), len(manual))
        self.assertTrue(got == manual, "TYPE A:\\MONITOR.TXT differs from docs/MONITOR.TXT")
        # DOS sees the two files and nothing else (DIR writes sizes as 2,519).
        listing = box.file("DIR.TXT")
        sizes = (("COM", os.path.getsize(os.path.join(DOS_BUILD, "MONITOR.COM"))), ("TXT", len(manual)))
        for extension, size in sizes:
            self.assertRegex(listing, ("\nMONITOR +%s +%s " % (extension, "{:,}".format(size))).encode())
        self.assertIn(b" 2 File(s)", listing)


def check_prerequisites():
    """What every test needs before it can run: the DOS build and the programs
    that run it. Says what is missing and how to get it."""
    problems = []
    missing = missing_programs(PROGRAMS)
    if missing:
        problems.append("%s missing from %s: run `make %s` (or `make test`)" % (", ".join(missing), DOS_BUILD,
                                                                               DOS_BUILD_TARGET))
    if not os.path.exists(FLOPPY):
        problems.append("%s missing: run `make dist` (or `make test`)" % FLOPPY)
    absent = [t for t in TOOLS if not shutil.which(t)]
    if absent:
        problems.append("%s not installed: run `bash tools/deps.sh test`" % ", ".join(absent))
    return suite.prerequisites_met(problems)


if __name__ == "__main__":
    suite.main(DosTest, check_prerequisites)
