"""What the benchmarks send on the line."""


def count_stream(n):
    """1, 2, ..., 255, 1, ...: every value but 0, LF and ESC among them."""
    return bytes(1 + i % 255 for i in range(n))


def ansi_stream(n):
    """A coloured log of whole lines, `n` bytes or a little more: timestamps
    and levels in SGR colours, a column move, an erase to the end of the
    line, plain text. It ends at a line's end, with no sequence held."""
    levels = [(b"32", b"INFO "), (b"33", b"WARN "), (b"1;31", b"ERROR"), (b"36", b"DEBUG")]
    out = bytearray()
    i = 0
    while len(out) < n:
        colour, level = levels[i % len(levels)]
        out += b"\x1b[2m%02d:%02d:%02d\x1b[0m " % (i // 3600 % 24, i // 60 % 60, i % 60)
        out += b"\x1b[" + colour + b"m" + level + b"\x1b[0m"
        out += b"\x1b[24G" + b"sensor %d reads %d.%02d units" % (i % 7, i * 37 % 1000, i * 13 % 100)
        out += b"\x1b[K\r\n"
        i += 1
    return bytes(out)
