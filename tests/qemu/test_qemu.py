"""End-to-end tests of MONITOR.COM and the driver's sending side on QEMU's
PC: SeaBIOS and its VGA BIOS, the PS/2 keyboard, two 8259As and a 16550A,
with the test-only loader of loader.S as DOS. The test is the TCP peer of
COM1 and reads the loader's record of every DOS write and exit."""
import os
import shutil
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from qemu import DOS_BUILD, DOS_BUILD_TARGET, EXIT_STATUS_END, EXIT_STATUS_STOP, QEMU, Pause, Program, Qemu, missing_files  # noqa: E402
import suite  # noqa: E402

PROGRAMS = ["MONITOR.COM", "SCREEN.COM", "TXBLOCK.COM", "UARTSET.COM", "PORTDUMP.COM", "LOWMEM.COM", "HIGHESP.COM", "OWNSTACK.COM",
            "BRKKEY.COM"]
HEADER = b"\x1b[>5hnow open rs232c port\r\nsucceed to open rs232c port\r\n"
OPENED = b"succeed to open rs232c port\r\n"
# Sent behind the data: the monitor never shows a 0. QEMU takes a byte off
# the socket only once the UART's RBR is free, so once it has taken these
# the last data byte has been read from RBR into the monitor's ring.
TAIL = b"\x00" * 16
ENDED_BY_EXIT = 0  # how a program ended, in the record: 4Ch or INT 20h
IRQ4_MASK = 0x10  # COM1's bit in the 8259's mask register


def as_shown(data):
    """What the monitor writes for received bytes: 0 dropped, LF as CR LF."""
    return data.replace(b"\x00", b"").replace(b"\n", b"\r\n")


def every_byte_stream(n):
    return bytes((i * 7 + (i >> 8) + (i >> 13)) & 0xFF for i in range(n))


def portdump_fields(line):
    return dict(f.split("=") for f in line.decode().split())


class QemuTest(unittest.TestCase):
    def setUp(self):
        self.machines = []

    def tearDown(self):
        failed = suite.failed(self)
        for m in self.machines:
            if failed:
                sys.stderr.write(m.log_text()[-2000:])
            m.cleanup()

    def start(self, entries, serial=True):
        machine = Qemu(entries, serial=serial)
        self.machines.append(machine)
        return machine

    def deliver(self, machine, data, timeout=60):
        """Sends `data` and returns once the monitor has read all of it from the UART."""
        machine.send(data + TAIL)
        machine.wait_taken(timeout)

    def wait_open(self, machine, n):
        """Returns once program n has opened the port, where its output is
        a file and so shows nothing yet: IRQ4, masked when the program
        starts, is unmasked in the 8259 as the open's last step."""
        machine.run(n)
        machine.wait_until(lambda: not machine.master_imr() & IRQ4_MASK, 20, "program %d to open the port" % n)

    def finish(self, machine, n):
        """Esc to the monitor, program n of the list: it ends with status 0."""
        machine.key("esc")
        self.assertEqual(machine.wait_exit(n), (ENDED_BY_EXIT, 0))

    def test_banner_and_bytes_without_zeros_on_the_screen_and_in_the_record(self):
        m = self.start([Program("MONITOR.COM"), Program("SCREEN.COM")])
        m.wait_output(0, OPENED)
        sent = b"line one\nline two\n\x00\x1aZ\xffY\x00"
        self.deliver(m, sent)
        m.wait_output(0, as_shown(sent))
        self.finish(m, 0)
        self.assertEqual(m.wait_end(), EXIT_STATUS_END)
        self.assertEqual(m.record.runs[0].output(), HEADER + as_shown(sent))
        rows = m.record.file("SCREEN.TXT").split(b"\r\n")
        # The video BIOS's teletype knows no ANSI: ESC shows as a glyph.
        self.assertEqual(rows[0].rstrip(), b"\x1b[>5hnow open rs232c port")
        self.assertEqual(rows[1].rstrip(), b"succeed to open rs232c port")
        self.assertEqual(rows[2].rstrip(), b"line one")
        self.assertEqual(rows[3].rstrip(), b"line two")
        self.assertEqual(rows[4].rstrip(), b"\x1aZ\xffY")  # raw mode: Ctrl-Z is shown, not an end
        self.assertEqual(m.record.runs[1].exit, (ENDED_BY_EXIT, 0))

    def test_without_com1_says_so_and_ends_with_status_1(self):
        m = self.start([Program("MONITOR.COM")], serial=False)
        self.assertEqual(m.wait_end(), EXIT_STATUS_END)
        run = m.record.runs[0]
        self.assertEqual(run.output(), b"\x1b[>5hnow open rs232c port\r\nCan't open rs232c port\r\n")
        self.assertEqual(run.exit, (ENDED_BY_EXIT, 1))

    def test_esc_while_bytes_still_arrive_ends_with_a_prefix_shown(self):
        m = self.start([Program("MONITOR.COM")])
        m.wait_output(0, OPENED)
        stream = b"".join(b"line %05d of the stream\n" % i for i in range(4000))
        m.feed(stream)  # 9 s of the line, sent while the test waits
        run = m.run(0)
        m.wait_until(lambda: len(run.output()) > len(HEADER) + 2000, 30, "part of the stream shown")
        self.finish(m, 0)
        shown = run.output()[len(HEADER):]
        self.assertTrue(run.output().startswith(HEADER))
        whole = as_shown(stream)
        differs = next((i for i, (a, b) in enumerate(zip(shown, whole)) if a != b), None)
        self.assertIsNone(differs, "what was shown leaves the stream at byte %s" % differs)
        self.assertLess(len(shown), len(as_shown(stream)), "the stream had ended before Esc")
        self.assertEqual(m.wait_end(), EXIT_STATUS_END)

    def test_alt_bracket_arrows_and_function_keys_do_not_end_the_run_esc_does(self):
        m = self.start([Program("MONITOR.COM")])
        m.wait_output(0, OPENED)
        self.deliver(m, b"one")
        # Alt+] comes from the BIOS as 1B00h: 0, then 27, the code of Esc.
        for keys in [("alt", "bracket_right"), ("up",), ("down",), ("left",), ("right",),
                     ("f1",), ("f10",), ("f11",), ("f12",), ("home",), ("delete",)]:
            m.key(*keys)
        m.wait_keys_read()
        self.deliver(m, b"two")
        m.wait_output(0, b"onetwo")
        self.assertIsNone(m.record.runs[0].exit, "a key other than Esc ended the run")
        self.finish(m, 0)
        self.assertEqual(m.record.runs[0].output(), HEADER + b"onetwo")
        self.assertEqual(m.wait_end(), EXIT_STATUS_END)

    def test_a_byte_waiting_before_the_first_open_then_two_runs_each_show_their_line(self):
        m = self.start([Pause(), Program("MONITOR.COM"), Program("MONITOR.COM")])
        m.wait_until(lambda: m.record.pauses == 1, 20, "the pause")
        m.send(b"!")
        m.wait_taken(20)  # in RBR, with no program to read it
        m.key("spc")
        for n, line in ((1, b"first run\n"), (2, b"second run\n")):
            m.wait_output(n, OPENED)
            self.deliver(m, line)
            m.wait_output(n, as_shown(line))
            self.finish(m, n)
            self.assertEqual(m.record.runs[n].output(), HEADER + as_shown(line), "run %d" % n)
        self.assertEqual(m.wait_end(), EXIT_STATUS_END)

    def test_every_byte_shown_with_fifos_left_on_by_an_earlier_program(self):
        # FIFOs on, receive trigger at 14 bytes: a 16550 then reports
        # received data with IIR C4h, and a short remainder only after a
        # character timeout (CCh).
        m = self.start([Program("UARTSET.COM", " fcr=C7"), Program("MONITOR.COM")])
        self.assertEqual(m.wait_exit(0), (ENDED_BY_EXIT, 0))
        self.assertEqual(m.record.runs[0].output(), b"set\r\n")
        m.wait_output(1, OPENED)
        sent = b"fifos were left on by an earlier program\n" * 3
        # One byte first, taken before the rest is sent: QEMU sized its next
        # read from the socket by the trigger level while the FIFO was on,
        # and a UART whose FIFO the open has turned off keeps only the first
        # byte of such a read. Then not delivered and waited for: a UART that
        # nobody empties takes no more than its FIFO holds off the line.
        m.send(sent[:1])
        m.wait_taken(20)
        m.feed(sent[1:])
        try:
            m.wait_output(1, as_shown(sent), timeout=10)
        except AssertionError:
            pass  # judged below, on what was shown
        self.finish(m, 1)
        self.assertEqual(m.record.runs[1].output(), HEADER + as_shown(sent))
        self.assertEqual(m.wait_end(), EXIT_STATUS_END)

    def test_vectors_mask_and_uart_registers_after_the_run_are_as_before(self):
        # Two machines: as SeaBIOS leaves it (IRQ4 masked, LCR 00h, divisor
        # 000Ch), and as an earlier program might (7 bits, even parity,
        # 2400 baud, IRQ4 unmasked). MCR is not compared: a close leaves
        # DTR and RTS on and OUT2 off.
        for settings in ["", " lcr=1A dl=0030 imr=A8"]:
            with self.subTest(settings=settings or "as booted"):
                entries = [Program("PORTDUMP.COM"), Program("MONITOR.COM"), Program("PORTDUMP.COM")]
                if settings:
                    entries.insert(0, Program("UARTSET.COM", settings))
                first = len(entries) - 3
                m = self.start(entries)
                m.wait_output(first + 1, OPENED)
                self.deliver(m, b"x")
                m.wait_output(first + 1, b"x")
                self.finish(m, first + 1)
                self.assertEqual(m.wait_end(), EXIT_STATUS_END)
                before = portdump_fields(m.record.runs[first].output())
                after = portdump_fields(m.record.runs[first + 2].output())
                before.pop("mcr")
                after.pop("mcr")
                self.assertEqual(after, before)

    def test_72k_of_every_byte_value_arrive_byte_exact_across_the_index_wrap(self):
        # 72 KiB cross the ring's 16-bit indexes' wrap at 64 Ki bytes once,
        # with 8 KiB to spare; shown through a file. Fed no faster than the
        # line's rate, but QEMU takes a byte off the socket only when RBR
        # has been read, so its pace falls with the machine's load (down to
        # 1.5 KB/s seen).
        m = self.start([Program("MONITOR.COM", output="OUT.TXT")])
        self.wait_open(m, 0)
        sent = every_byte_stream(72 * 1024)
        m.send(sent + TAIL)
        m.wait_taken(90)
        self.finish(m, 0)
        self.assertEqual(m.wait_end(), EXIT_STATUS_END)
        got = m.record.file("OUT.TXT")
        want = HEADER + as_shown(sent)
        self.assertEqual(len(got), len(want))
        self.assertTrue(got == want, "the stream arrived changed")

    def test_a_log_kept_up_to_its_last_commit_when_the_machine_is_stopped_mid_capture(self):
        # A real kernel writes a file's size and FAT chain to the disk only
        # when the file is closed or committed: what a power cut leaves of a
        # log is what it held at its last commit (the loader records each
        # one). Once the line falls quiet the log is committed within about
        # a second; then the machine is stopped dead, with no Esc and no
        # exit. The file keeps every whole block written.
        m = self.start([Program("MONITOR.COM", output="OUT.TXT")])
        self.wait_open(m, 0)
        sent = bytes(0x21 + i % 94 for i in range(3000))
        self.deliver(m, sent)
        m.wait_until(lambda: m.record.committed.get("OUT.TXT", 0) > 0, 10, "the log's commit")
        m.stop()
        m.record.update()
        whole = HEADER + sent
        self.assertEqual(m.record.as_committed("OUT.TXT"), whole[:len(whole) // 512 * 512])
        self.assertIsNone(m.record.runs[0].exit)

    def check_600_bytes_arrive_whole_under(self, tool, kept):
        """`tool` opens the port, waits for 600 bytes with its stack set
        up as the interrupts must leave it, then says what they left as
        they found it (`kept`, its lines) and writes what it took."""
        m = self.start([Program(tool)])
        m.wait_output(0, b"open\r\n")
        sent = bytes(i % 255 + 1 for i in range(600))
        m.send(sent)
        self.assertEqual(m.wait_exit(0, timeout=60), (ENDED_BY_EXIT, 0))
        self.assertEqual(m.wait_end(), EXIT_STATUS_END)
        self.assertEqual(m.record.runs[0].output(), b"open\r\n" + kept + as_shown(sent))

    def test_bytes_arrive_whole_while_the_interrupted_program_has_esp_upper_half_set(self):
        # HIGHESP.COM waits with ESP's upper half set.
        self.check_600_bytes_arrive_whole_under("HIGHESP.COM", b"esp kept\r\n")

    def test_bytes_arrive_whole_while_the_interrupted_program_has_a_stack_segment_of_its_own(self):
        # OWNSTACK.COM waits with SS on a segment of its own and ESP's
        # upper half set: SS, ESP and that segment must be left as found.
        self.check_600_bytes_arrive_whole_under("OWNSTACK.COM", b"ss kept\r\nesp kept\r\nstack kept\r\n")

    def test_block_sent_through_the_transmit_queue_arrives_byte_exact(self):
        m = self.start([Program("TXBLOCK.COM")])
        self.assertEqual(m.wait_exit(0, timeout=30), (ENDED_BY_EXIT, 0))
        self.assertEqual(m.wait_end(), EXIT_STATUS_END)
        m.pump(0.5)  # what was in flight when QEMU ended
        expected = bytes((i * 7 + (i >> 8)) & 0xFF for i in range(4096))
        self.assertEqual(len(m.received), len(expected))
        self.assertTrue(m.received == expected, "the block arrived changed")
        self.assertEqual(m.record.runs[0].output(), b"sent\r\n")

    def test_ctrl_break_and_ctrl_c_leave_nothing_pending_with_break_on_to_the_screen_and_off_to_a_file(self):
        # SeaBIOS makes no int 1Bh at Ctrl+Break: BRKKEY.COM, resident, makes
        # Ctrl+B one as an IBM BIOS does (the flag at 0040:0071 set, int 1Bh,
        # a 0000h key), and says after the run what the breaks met and left.
        m = self.start([Program("BRKKEY.COM", " install on"), Program("MONITOR.COM"), Program("BRKKEY.COM", " report"),
                        Program("BRKKEY.COM", " install off"), Program("MONITOR.COM", output="OUT.TXT"),
                        Program("BRKKEY.COM", " report")])
        for monitor in (1, 4):
            if monitor == 1:
                m.wait_output(monitor, OPENED)
            else:
                self.wait_open(m, monitor)
            self.deliver(m, b"one")
            m.key("ctrl", "b")
            m.key("ctrl", "c")
            m.key("ctrl", "b")
            m.wait_keys_read()
            self.deliver(m, b"two")
            self.assertIsNone(m.record.runs[monitor].exit, "a break ended the run")
            self.finish(m, monitor)
        self.assertEqual(m.wait_end(), EXIT_STATUS_END)
        self.assertEqual(m.record.runs[1].output(), HEADER + b"onetwo")
        self.assertEqual(m.record.file("OUT.TXT"), HEADER + b"onetwo")
        for report in (2, 5):
            with self.subTest(report=report):
                self.assertEqual(m.record.runs[report].output().split(b"\r\n"),
                                 [b"breaks 2", b"1b taken", b"1b back", b"flag clear", b"keys none", b"break kept", b""])

    def test_loader_stops_with_a_register_dump_on_a_call_it_does_not_serve(self):
        # LOWMEM.COM shrinks its memory block first (4Ah), which this DOS lacks.
        m = self.start([Program("LOWMEM.COM"), Program("MONITOR.COM")], serial=False)
        self.assertEqual(m.wait_end(stop_expected=True), EXIT_STATUS_STOP)
        self.assertRegex(m.record.stop_text, r"^unsupported int 21h: AX=4A00 BX=[0-9A-F]{4} .* SP=[0-9A-F]{4}$")
        self.assertEqual(len(m.record.runs), 1)
        self.assertIsNone(m.record.runs[0].exit)


def check_prerequisites():
    problems = []
    missing = [os.path.join(DOS_BUILD, p) for p in PROGRAMS if not os.path.exists(os.path.join(DOS_BUILD, p))]
    if missing:
        problems.append("%s missing: run `make %s` (or `make test`)" % (", ".join(missing), DOS_BUILD_TARGET))
    if missing_files():
        problems.append("%s missing: run `make dos` (or `make test`)" % ", ".join(missing_files()))
    if not shutil.which(QEMU):
        problems.append("%s not installed: run `bash tools/deps.sh test`" % QEMU)
    return suite.prerequisites_met(problems)


if __name__ == "__main__":
    suite.main(QemuTest, check_prerequisites)
