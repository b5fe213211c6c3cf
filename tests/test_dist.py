"""What a user receives (make dist): the manual's form, and the floppy
image and the zip read back as a user's tools would (mtools, zipfile):
exactly MONITOR.COM and MONITOR.TXT, the build's bytes, the same bytes
from the same inputs whenever they are made."""
import os
import shutil
import subprocess
import tempfile
import time
import unittest
import zipfile

import suite

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MANUAL = os.path.join(ROOT, "docs", "MONITOR.TXT")
PROGRAM = os.path.join(ROOT, "build", "dos", "MONITOR.COM")
DIST = os.path.join(ROOT, "build", "dist")
IMAGE = os.path.join(DIST, "MONITOR.IMG")
ZIP = os.path.join(DIST, "monitor.zip")
DIST_SCRIPT = os.path.join(ROOT, "tools", "dist.sh")
WIDTH = 78
PAGE = 24  # lines that DOS's MORE shows before it waits for a key


def read(path):
    with open(path, "rb") as f:
        return f.read()


def mtools(*args, **kw):
    env = dict(os.environ, MTOOLS_SKIP_CHECK="1")
    return subprocess.run(args, check=True, capture_output=True, env=env, **kw).stdout


def image_names(image):
    """The names in the image's root, with mdir's bare listing (label excluded)."""
    listing = mtools("mdir", "-b", "-a", "-i", image, "::/").decode()
    return sorted(line.strip().rsplit("/", 1)[-1] for line in listing.splitlines() if line.strip())


def image_file(image, name):
    return mtools("mtype", "-i", image, "::/" + name)


def manual_faults(text):
    """What is wrong with a manual's bytes as a DOS user reads them, as a
    list of (line number, fault)."""
    faults = []
    if not text.endswith(b"\r\n"):
        faults.append((0, "does not end with CR LF"))
    lines = text.split(b"\r\n")
    if lines[-1] == b"":
        lines.pop()
    for n, line in enumerate(lines, 1):
        if b"\r" in line or b"\n" in line:
            faults.append((n, "a CR or LF outside a CR LF pair"))
        if any(b < 0x20 or b > 0x7E for b in line.replace(b"\r", b"").replace(b"\n", b"")):
            faults.append((n, "a byte that is not printable ASCII (tab, Ctrl-Z, 8-bit)"))
        if len(line) > WIDTH:
            faults.append((n, "%d columns, more than %d" % (len(line), WIDTH)))
        if line.endswith(b" "):
            faults.append((n, "trailing space"))
    # A section (a heading underlined with - or =, to the next heading)
    # is read on one screen of MORE: it does not straddle a page.
    headings = [i for i in range(len(lines) - 1)
                if lines[i].strip() and lines[i + 1] and set(lines[i + 1]) <= set(b"-=")]
    for start, end in zip(headings, headings[1:] + [len(lines)]):
        last = end - 1
        while last > start and not lines[last].strip():
            last -= 1
        if start // PAGE != last // PAGE:
            faults.append((start + 1, "section %r runs over a page of %d lines" % (lines[start].decode(), PAGE)))
    # MORE shows a page at a time: each begins with a heading, not with the
    # blank lines that pad the page before it, nor inside a section.
    for top in range(0, len(lines), PAGE):
        if top not in headings:
            faults.append((top + 1, "page %d does not begin with a heading" % (top // PAGE + 1)))
    return faults


class DistTest(unittest.TestCase):
    def test_the_manual_is_plain_ascii_with_cr_lf_ends_and_78_columns(self):
        self.assertEqual(manual_faults(read(MANUAL)), [])

    def test_each_fault_of_form_is_found(self):
        good = b"TITLE\r\n-----\r\n\r\nsome text\r\n"
        cases = [
            ("a bare LF", b"TITLE\r\n-----\r\n\nsome text\r\n"),
            ("a bare CR", b"TITLE\r\n-----\r\n\rsome text\r\n"),
            ("no line end at the end", b"TITLE\r\n-----\r\n\r\nsome text"),
            ("a tab", b"TITLE\r\n-----\r\n\r\n\tsome text\r\n"),
            ("DEL", b"TITLE\r\n-----\r\n\r\nsome\x7ftext\r\n"),
            ("an 8-bit byte", b"TITLE\r\n-----\r\n\r\nsome \x82 text\r\n"),
            ("Ctrl-Z", b"TITLE\r\n-----\r\n\r\nsome text\r\n\x1a"),
            ("79 columns", b"TITLE\r\n-----\r\n\r\n" + b"x" * 79 + b"\r\n"),
            ("a trailing space", b"TITLE\r\n-----\r\n\r\nsome text \r\n"),
            ("a section over a page", b"TITLE\r\n-----\r\n" + b"text\r\n" * PAGE),
            # Three lines long, but across the end of the first page.
            ("a short section across a page end",
             b"TITLE\r\n-----\r\n" + b"text\r\n" * (PAGE - 4) + b"NEXT\r\n----\r\n\r\ntext\r\n"),
            # Each section within its page, but the second page begins with
            # the first one's padding.
            ("a page that begins with blank lines",
             b"TITLE\r\n-----\r\n" + b"text\r\n" * (PAGE - 3) + b"\r\n" * 2 + b"NEXT\r\n----\r\n\r\ntext\r\n"),
        ]
        self.assertEqual(manual_faults(good), [])
        # The same short section, moved down to start the second page.
        self.assertEqual(manual_faults(b"TITLE\r\n-----\r\n" + b"text\r\n" * (PAGE - 2)
                                       + b"NEXT\r\n----\r\n\r\ntext\r\n"), [])
        self.assertEqual(manual_faults(b"TITLE\r\n-----\r\n" + b"x" * WIDTH + b"\r\n"), [])
        for what, text in cases:
            with self.subTest(what):
                self.assertNotEqual(manual_faults(text), [], what)

    def test_the_image_is_a_labelled_1440k_floppy_with_exactly_the_two_files(self):
        image = read(IMAGE)
        self.assertEqual(len(image), 1474560)
        self.assertEqual(image[54:62], b"FAT12   ")
        self.assertEqual(image[510:512], b"\x55\xaa")
        self.assertEqual(image_names(IMAGE), ["MONITOR.COM", "MONITOR.TXT"])
        self.assertEqual(image_file(IMAGE, "MONITOR.COM"), read(PROGRAM))
        self.assertEqual(image_file(IMAGE, "MONITOR.TXT"), read(MANUAL))
        self.assertIn(b"Volume in drive : is MONITOR", mtools("mdir", "-i", IMAGE, "::/"))

    def test_the_zip_holds_exactly_the_two_files(self):
        with zipfile.ZipFile(ZIP) as archive:
            self.assertIsNone(archive.testzip())
            self.assertEqual(archive.namelist(), ["MONITOR.COM", "MONITOR.TXT"])
            self.assertEqual(archive.read("MONITOR.COM"), read(PROGRAM))
            self.assertEqual(archive.read("MONITOR.TXT"), read(MANUAL))
            # Made on DOS, with the archive attribute alone: an unzip on
            # DOS sets no other attribute, one elsewhere no Unix mode.
            for entry in archive.infolist():
                self.assertEqual((entry.create_system, entry.external_attr), (0, 0x20), entry.filename)

    def test_the_same_inputs_give_the_same_bytes_at_another_time_and_place(self):
        # Two builds in different seconds (FAT keeps two-second steps, a
        # volume label's creation time hundredths), time zones and umasks;
        # every date in both is the one given.
        out = tempfile.mkdtemp(prefix="dist-")
        try:
            epoch = 1700000001  # odd: taken down to the even second
            runs = [("UTC0", 0o022), ("JST-9", 0o077)]
            started = int(time.time()) // 2
            for n, (zone, umask) in enumerate(runs):
                while n and int(time.time()) // 2 == started:
                    time.sleep(0.05)
                env = dict(os.environ, SOURCE_DATE_EPOCH=str(epoch), TZ=zone)
                subprocess.run(["bash", "-c", "umask %o; exec bash \"$@\"" % umask, "dist", DIST_SCRIPT,
                                os.path.join(out, str(n)), PROGRAM, MANUAL], env=env, check=True)
            for name in ("MONITOR.IMG", "monitor.zip"):
                first, second = (read(os.path.join(out, str(n), name)) for n in range(len(runs)))
                self.assertTrue(first == second, "%s differs from one build to the next" % name)
            with zipfile.ZipFile(os.path.join(out, "0", "monitor.zip")) as archive:
                self.assertEqual({i.date_time for i in archive.infolist()}, {(2023, 11, 14, 22, 13, 20)})
            listing = mtools("mdir", "-i", os.path.join(out, "0", "MONITOR.IMG"), "::/").decode()
            dated = [line for line in listing.splitlines() if line.startswith("MONITOR ")]
            self.assertEqual(len(dated), 2, listing)
            for line in dated:
                self.assertIn("2023-11-14  22:13", line)
        finally:
            shutil.rmtree(out, ignore_errors=True)


def check_prerequisites():
    problems = []
    for path, how in ((PROGRAM, "make dos"), (IMAGE, "make dist"), (ZIP, "make dist")):
        if not os.path.exists(path):
            problems.append("%s missing: run `%s` (or `make test`)" % (path, how))
    absent = [t for t in ("mdir", "mtype", "mformat", "mcopy") if not shutil.which(t)]
    if absent:
        problems.append("%s not installed: run `bash tools/deps.sh test`" % ", ".join(absent))
    return suite.prerequisites_met(problems)


if __name__ == "__main__":
    suite.main(DistTest, check_prerequisites)
