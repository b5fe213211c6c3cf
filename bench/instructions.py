#!/usr/bin/python3
"""Counts the x86 instructions MONITOR.COM runs for each received byte, in
its interrupt handler and in its main loop, by running the real .COM on an
emulated PC (real mode under Unicorn): DOS and BIOS services in Python, an
8250 on COM1 and an 8259A.

The line is as fast as the program: the next byte arrives as soon as the
main loop has taken the previous one from the driver's ring (its count
falls back to 0), so the ring never empties, every drain pass runs to its
bound and what a pass costs (the key test, the console write) is shared by
the bytes of a pass, as on a line that the program just keeps up with.
Counts are exact and do not depend on the host.

  bench/instructions.py build/dos/MONITOR.COM                  the table
  bench/instructions.py build/dos/MONITOR.COM --budget FILE    exit 1 past a budget

The driver's ring is found through the ELF beside the .COM (MONITOR.elf):
the symbol rs_ports, and the offset of rx_count in a PortRecord from the
ELF's debug information. A budget file may name the compiler its counts
were taken with (a `compiler` line: the ELF's .comment, as readelf -p
shows it); the counts are exact for one compiler, so the check says when
this build's differs.
"""
import argparse
import os
import subprocess
import sys

from streams import ansi_stream, count_stream

try:
    from unicorn import Uc, UcError, UC_ARCH_X86, UC_MODE_16, UC_HOOK_CODE, UC_HOOK_INTR, UC_HOOK_INSN, \
        UC_HOOK_MEM_WRITE
    from unicorn.x86_const import UC_X86_INS_IN, UC_X86_INS_OUT, UC_X86_REG_AX, UC_X86_REG_BX, UC_X86_REG_CX, \
        UC_X86_REG_DX, UC_X86_REG_CS, UC_X86_REG_DS, UC_X86_REG_ES, UC_X86_REG_SS, UC_X86_REG_SP, \
        UC_X86_REG_ESP, UC_X86_REG_IP, UC_X86_REG_EFLAGS
except ImportError:
    sys.exit("%s: Unicorn for Python 3 is missing (Debian's python3-unicorn): run `bash tools/deps.sh test`"
             % sys.argv[0])

PROGRAM_SEGMENT = 0x1000
BIOS_SEGMENT = 0xF000
COM1 = 0x3F8
COM1_VECTOR = 0x0C
COM1_IRQ_BIT = 0x10
HEADER = b"\x1b[>5hnow open rs232c port\r\nsucceed to open rs232c port\r\n"
IF, ZF, CF = 0x200, 0x40, 0x01
ESC_KEY = 0x011B  # scan code 01h, character 1Bh

WARM_UP = 1024     # bytes before the count starts
COUNTED = 4096     # bytes counted
EXIT_LIMIT = 2000000  # instructions from Esc to the exit


def shown(stream):
    return stream.replace(b"\n", b"\r\n")


class Stop(Exception):
    pass


def hook(method):
    """Unicorn drops what a hook raises: keep it, stop, raise it after."""
    def wrapper(self, uc, *args):
        try:
            return method(self, uc, *args)
        except Stop as e:
            self.error = e
            uc.emu_stop()
            return 0
    return wrapper


class Pc:
    """rate: None for the line as fast as the program, else cycles a byte
    under the cost model `costs` (io, dos, console byte)."""

    def __init__(self, image, rx_count, stream, to_file, rate=None, costs=(0, 0, 0)):
        self.uc = uc = Uc(UC_ARCH_X86, UC_MODE_16)
        uc.mem_map(0, 0x110000)
        base = PROGRAM_SEGMENT * 16
        # PSP: int 20h at 0, the segment past the program's memory at 2.
        uc.mem_write(base, b"\xcd\x20" + (0xA000).to_bytes(2, "little"))
        uc.mem_write(base + 0x100, image)
        # Every vector leads to an IRET in the BIOS segment, each its own.
        uc.mem_write(BIOS_SEGMENT * 16, b"\xcf" * 256)
        for v in range(256):
            self.set_vector(v, BIOS_SEGMENT << 16 | v)
        self.bios_vector = self.vector(COM1_VECTOR)
        bda = 0x400
        uc.mem_write(bda, COM1.to_bytes(2, "little"))
        uc.mem_write(bda + 0x4A, (80).to_bytes(2, "little"))
        uc.mem_write(bda + 0x84, bytes([24]))
        for r, v in ((UC_X86_REG_CS, PROGRAM_SEGMENT), (UC_X86_REG_DS, PROGRAM_SEGMENT),
                     (UC_X86_REG_ES, PROGRAM_SEGMENT), (UC_X86_REG_SS, PROGRAM_SEGMENT),
                     (UC_X86_REG_ESP, 0xFFFE)):
            uc.reg_write(r, v)
        uc.reg_write(UC_X86_REG_EFLAGS, IF | 2)

        self.to_file = to_file
        # The clock, in cycles: one an instruction, plus the cost model's
        # price of each port access, DOS or BIOS call and console byte. A
        # call's time is spent with interrupts enabled: the bytes that
        # arrive in it are served inside it.
        self.rate = rate
        self.io_cost, self.dos_cost, self.console_byte_cost = costs
        self.clock = 0
        self.busy_until = 0  # a DOS or BIOS call runs until then
        self.next_arrival = None
        self.isr_started = 0
        self.stream = stream
        self.sent = 0
        self.output = bytearray()
        self.dos_writes = 0
        self.key_tests = 0
        self.exit_code = None
        self.key = None
        self.break_check = 1  # BREAK ON, as a user may have it
        # 8250: no FIFO.
        self.ier = self.lcr = self.mcr = self.scr = 0
        self.dll, self.dlm = 0, 0
        self.rbr, self.dr, self.oe, self.thre_report = 0, False, False, False
        self.overruns = 0
        self.irq_line = False
        # 8259A, IRQ4 only.
        self.imr = 0xB8
        self.imr_at_start = self.imr
        self.irr = self.in_service = False
        # Counting.
        self.isr = self.main = 0
        self.in_isr = False
        self.frame = None
        self.deliver = False
        self.last_was_sti = False
        self.marks = {}
        self.esc_at = None
        self.error = None

        uc.hook_add(UC_HOOK_CODE, self.on_code)
        uc.hook_add(UC_HOOK_INTR, self.on_int)
        uc.hook_add(UC_HOOK_INSN, self.on_in, None, 1, 0, UC_X86_INS_IN)
        uc.hook_add(UC_HOOK_INSN, self.on_out, None, 1, 0, UC_X86_INS_OUT)
        watch = base + rx_count
        uc.hook_add(UC_HOOK_MEM_WRITE, self.on_rx_count, None, watch, watch + 1)

    # Memory and vectors.
    def vector(self, n):
        raw = int.from_bytes(self.uc.mem_read(n * 4, 4), "little")
        return (raw >> 16) << 16 | (raw & 0xFFFF)

    def set_vector(self, n, seg_off):
        self.uc.mem_write(n * 4, (seg_off & 0xFFFF).to_bytes(2, "little") + (seg_off >> 16).to_bytes(2, "little"))

    def reg(self, r):
        return self.uc.reg_read(r)

    def flags(self, set_bits=0, clear_bits=0):
        f = self.reg(UC_X86_REG_EFLAGS)
        self.uc.reg_write(UC_X86_REG_EFLAGS, (f | set_bits) & ~clear_bits)

    # The line and the UART.
    def port_open(self):
        return self.ier & 1 and self.mcr & 8 and not self.imr & COM1_IRQ_BIT

    def arrive(self):
        if self.sent == len(self.stream):
            return
        if self.dr:
            self.overruns += 1
            self.oe = True
        self.rbr, self.dr = self.stream[self.sent], True
        self.sent += 1
        if self.rate:
            self.next_arrival = self.clock + self.rate if self.sent < len(self.stream) else None
        if self.sent in (WARM_UP + 1, WARM_UP + COUNTED + 1):
            self.marks[self.sent - 1] = (self.isr, self.main, self.dos_writes, self.key_tests)
        self.update_irq()

    def iir(self):
        if self.ier & 1 and self.dr:
            return 0x04
        if self.ier & 2 and self.thre_report:
            return 0x02
        return 0x01

    def update_irq(self):
        line = bool(self.mcr & 8) and self.iir() != 0x01
        if line and not self.irq_line:
            self.irr = True  # edge-triggered, as on a PC
        self.irq_line = line
        if self.deliverable():
            self.deliver = True

    def deliverable(self):
        return self.irr and not self.in_service and not self.imr & COM1_IRQ_BIT

    @hook
    def on_in(self, uc, port, size, ud):
        self.clock += self.io_cost
        if port == COM1 and not self.lcr & 0x80:
            value, self.dr = self.rbr, False
        elif port == COM1:
            value = self.dll
        elif port == COM1 + 1:
            value = self.dlm if self.lcr & 0x80 else self.ier
        elif port == COM1 + 2:
            value = self.iir()
            if value == 0x02:
                self.thre_report = False
        elif port == COM1 + 3:
            value = self.lcr
        elif port == COM1 + 4:
            value = self.mcr
        elif port == COM1 + 5:
            value = 0x60 | self.dr | (0x02 if self.oe else 0)
            self.oe = False
        elif port == COM1 + 6:
            value = 0x30
        elif port == COM1 + 7:
            value = self.scr
        elif port == 0x21:
            value = self.imr
        elif port == 0x20:
            value = 0
        else:
            value = 0xFF
        self.update_irq()
        return value

    @hook
    def on_out(self, uc, port, size, value, ud):
        value &= 0xFF
        self.clock += self.io_cost
        was_open = self.port_open()
        if port == COM1:
            if self.lcr & 0x80:
                self.dll = value
            else:
                self.thre_report = True
        elif port == COM1 + 1:
            if self.lcr & 0x80:
                self.dlm = value
            else:
                if value & 2 and not self.ier & 2:
                    self.thre_report = True
                self.ier = value & 0x0F
        elif port == COM1 + 3:
            self.lcr = value
        elif port == COM1 + 4:
            self.mcr = value & 0x1F
        elif port == COM1 + 7:
            self.scr = value
        elif port == 0x21:
            self.imr = value
        elif port == 0x20 and value == 0x20:
            self.in_service = False
        self.update_irq()
        if self.port_open() and not was_open and self.sent == 0:
            self.arrive()

    @hook
    def on_rx_count(self, uc, access, address, size, value, ud):
        # The main loop took the last byte in the ring: the next one comes.
        # (Before the first byte, the writes are the start-up's clearing.)
        if self.sent and not self.in_isr and value & 0xFFFF == 0:
            if self.rate:
                if self.sent == len(self.stream) and self.esc_at is None:
                    self.esc_at = self.isr + self.main
                    self.key = ESC_KEY
            elif self.sent < len(self.stream):
                self.arrive()
            elif self.esc_at is None:
                self.esc_at = self.isr + self.main
                self.key = ESC_KEY

    # Instructions and interrupts.
    @hook
    def on_code(self, uc, address, size, ud):
        if self.in_isr and address == self.frame[0] and self.reg(UC_X86_REG_SP) == self.frame[1]:
            self.in_isr = False
            if self.busy_until > self.isr_started:
                self.busy_until += self.clock - self.isr_started  # the call waited for the interrupt
        if self.rate and not self.deliver:
            # The rest of a call that has just returned passes here, with
            # interrupts on, and the bytes that arrive in it are served.
            horizon = self.clock if self.in_isr else max(self.clock, self.busy_until)
            while self.next_arrival is not None and self.next_arrival <= horizon:
                self.clock = max(self.clock, self.next_arrival)
                self.arrive()
                if self.deliver:
                    break
            if not self.deliver and not self.in_isr:
                self.clock = max(self.clock, self.busy_until)
        if self.deliver and not self.in_isr and not self.last_was_sti and self.reg(UC_X86_REG_EFLAGS) & IF:
            uc.emu_stop()  # this instruction runs after the interrupt
            return
        self.last_was_sti = uc.mem_read(address, 1)[0] == 0xFB
        self.clock += 1
        if self.in_isr:
            self.isr += 1
        else:
            self.main += 1
            if self.esc_at is not None and self.isr + self.main - self.esc_at > EXIT_LIMIT:
                raise Stop("no exit after Esc")

    def take_interrupt(self):
        uc = self.uc
        self.deliver = False
        self.irr, self.in_service = False, True
        cs, ip, sp, ss = self.reg(UC_X86_REG_CS), self.reg(UC_X86_REG_IP), self.reg(UC_X86_REG_SP), \
            self.reg(UC_X86_REG_SS)
        flags = self.reg(UC_X86_REG_EFLAGS) & 0xFFFF
        for word in (flags, cs, ip):
            sp = (sp - 2) & 0xFFFF
            uc.mem_write(ss * 16 + sp, word.to_bytes(2, "little"))
        uc.reg_write(UC_X86_REG_SP, sp)
        self.flags(clear_bits=IF | 0x100)
        self.frame = (cs * 16 + ip, (sp + 6) & 0xFFFF)
        self.isr_started = self.clock
        self.in_isr = True
        handler = self.vector(COM1_VECTOR)
        uc.reg_write(UC_X86_REG_CS, handler >> 16)
        return handler & 0xFFFF

    @hook
    def on_int(self, uc, number, ud):
        self.busy_until = self.clock + self.dos_cost
        ax = self.reg(UC_X86_REG_AX)
        ah, al = ax >> 8, ax & 0xFF
        if number == 0x21:
            self.dos(ah, al)
        elif number == 0x16:
            self.key_tests += ah == 0x01
            if ah == 0x01:
                if self.key is None:
                    self.flags(set_bits=ZF)
                else:
                    uc.reg_write(UC_X86_REG_AX, self.key)
                    self.flags(clear_bits=ZF)
            elif ah == 0x00 and self.key is not None:
                uc.reg_write(UC_X86_REG_AX, self.key)
                self.key = None
            else:
                raise Stop("int 16h AH=%02Xh with no key waiting" % ah)
        elif number == 0x10 and ah in (0x02, 0x06):
            pass
        else:
            raise Stop("int %02Xh AX=%04X" % (number, ax))

    def dos(self, ah, al):
        uc = self.uc
        if ah == 0x40:
            cx, dx, ds = self.reg(UC_X86_REG_CX), self.reg(UC_X86_REG_DX), self.reg(UC_X86_REG_DS)
            if self.reg(UC_X86_REG_BX) != 1:
                raise Stop("write to handle %d" % self.reg(UC_X86_REG_BX))
            self.output += uc.mem_read(ds * 16 + dx, cx)
            self.dos_writes += 1
            if not self.to_file:
                self.busy_until += cx * self.console_byte_cost
            uc.reg_write(UC_X86_REG_AX, cx)
            self.flags(clear_bits=CF)
        elif ah == 0x44 and al in (0, 1):
            if al == 0:
                uc.reg_write(UC_X86_REG_DX, 0x0002 if self.to_file else 0x80D3)
            self.flags(clear_bits=CF)
        elif ah == 0x35:
            v = self.vector(al)
            uc.reg_write(UC_X86_REG_ES, v >> 16)
            uc.reg_write(UC_X86_REG_BX, v & 0xFFFF)
        elif ah == 0x25:
            self.set_vector(al, self.reg(UC_X86_REG_DS) << 16 | self.reg(UC_X86_REG_DX))
        elif ah == 0x33 and al in (0, 1):  # BREAK's state: kept, not acted on
            if al == 0:
                uc.reg_write(UC_X86_REG_DX, self.reg(UC_X86_REG_DX) & 0xFF00 | self.break_check)
            else:
                self.break_check = self.reg(UC_X86_REG_DX) & 0xFF
        elif ah == 0x06 and self.reg(UC_X86_REG_DX) & 0xFF == 0xFF or ah == 0x07:
            # Direct console input (a build that reads keys through DOS).
            self.key_tests += ah == 0x06
            if self.key is None:
                if ah == 0x07:
                    raise Stop("int 21h AH=07h with no key waiting")
                self.flags(set_bits=ZF)
            else:
                uc.reg_write(UC_X86_REG_AX, ah << 8 | self.key & 0xFF)
                self.key = None
                self.flags(clear_bits=ZF)
        elif ah == 0x4C:
            self.exit_code = al
            uc.emu_stop()
        else:
            raise Stop("int 21h AX=%04X" % (ah << 8 | al))

    def run(self):
        ip = 0x100
        while self.exit_code is None:
            try:
                self.uc.emu_start(ip, 0)
            except UcError as e:
                raise Stop("CPU: %s at %04X:%04X" % (e, self.reg(UC_X86_REG_CS), self.reg(UC_X86_REG_IP)))
            if self.error:
                raise self.error
            ip = self.reg(UC_X86_REG_IP)
            if self.exit_code is None and self.deliver:
                ip = self.take_interrupt()


def tool_output(args):
    try:
        return subprocess.run(args, capture_output=True, text=True, check=True).stdout
    except (OSError, subprocess.CalledProcessError) as e:
        sys.exit("%s: %s" % (" ".join(args), e))


def member_offset(elf, struct, member):
    """The offset of `member` in `struct`, from the DWARF of `elf`. Every
    unit that describes the struct must agree."""
    offsets = set()
    struct_depth = member_depth = pending_struct = None
    name = None
    for line in tool_output(["readelf", "--debug-dump=info", elf]).splitlines():
        line = line.strip()
        if line.startswith("<") and "Abbrev Number" in line:
            depth = int(line[1:line.index(">")])
            if struct_depth is not None and depth <= struct_depth:
                struct_depth = None
            tag = line[line.rfind("(") + 1:-1] if line.endswith(")") else ""
            member_depth = depth if struct_depth is not None and depth == struct_depth + 1 \
                and tag == "DW_TAG_member" else None
            pending_struct = depth if tag == "DW_TAG_structure_type" else None
            name = None
            continue
        if line.startswith("<") and "DW_AT_name" in line:
            name = line.rsplit(": ", 1)[-1]
            if pending_struct is not None and name == struct:
                struct_depth = pending_struct
        elif "DW_AT_data_member_location" in line and member_depth is not None and name == member:
            offsets.add(int(line.rsplit(": ", 1)[-1]))
    if not offsets:
        sys.exit("%s: no %s.%s in its debug information (`make dos` builds with -g)" % (elf, struct, member))
    if len(offsets) > 1:
        sys.exit("%s: %s.%s at offsets %s in different units" % (elf, struct, member, sorted(offsets)))
    return offsets.pop()


def rx_count_offset(elf):
    ports = None
    for line in tool_output(["nm", elf]).splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[2] == "rs_ports":
            ports = int(parts[0], 16)
    if ports is None:
        sys.exit("%s: no rs_ports symbol" % elf)
    return ports + member_offset(elf, "PortRecord", "rx_count")


def build_compiler(elf):
    """The compiler that built `elf`, as its .comment section names it."""
    names = [line.split("]", 1)[1].strip() for line in tool_output(["readelf", "-p", ".comment", elf]).splitlines()
             if line.strip().startswith("[") and "]" in line]
    return "; ".join(sorted(set(names))) or "unknown (no .comment section)"


def measure(com, elf, stream_name, to_file):
    stream = (ansi_stream if stream_name == "ansi" else count_stream)(WARM_UP + COUNTED + 512)
    with open(com, "rb") as f:
        image = f.read()
    pc = Pc(image, rx_count_offset(elf), stream, to_file)
    pc.run()
    problems = []
    if pc.exit_code != 0:
        problems.append("exit code %s" % pc.exit_code)
    if bytes(pc.output) != HEADER + shown(stream):
        problems.append("output differs from what was sent")
    if pc.overruns:
        problems.append("%d overruns" % pc.overruns)
    if pc.vector(COM1_VECTOR) != pc.bios_vector or pc.imr != pc.imr_at_start:
        problems.append("vector 0Ch or the 8259 mask not put back")
    (i0, m0, w0, k0), (i1, m1, w1, k1) = pc.marks[WARM_UP], pc.marks[WARM_UP + COUNTED]
    return {"isr": (i1 - i0) / COUNTED, "main": (m1 - m0) / COUNTED, "writes": (w1 - w0) / COUNTED,
            "key_tests": (k1 - k0) / COUNTED, "problems": problems}


def lossless(com, elf, to_file, rate, costs, n=4096):
    stream = count_stream(n)
    with open(com, "rb") as f:
        pc = Pc(f.read(), rx_count_offset(elf), stream, to_file, rate, costs)
    try:
        pc.run()
    except Stop:
        return False
    return pc.exit_code == 0 and not pc.overruns and bytes(pc.output) == HEADER + shown(stream)


def lowest_rate(com, elf, to_file, costs, n):
    """The lowest whole number of cycles a byte that loses nothing, by
    bisection, and the rates above it (up to twice) that lose all the same."""
    high = 64
    while not lossless(com, elf, to_file, high, costs, n):
        high *= 2
        if high > 1 << 16:
            raise Stop("loses bytes at every rate")
    low = high // 2
    while high - low > 1:
        mid = (low + high) // 2
        if lossless(com, elf, to_file, mid, costs, n):
            high = mid
        else:
            low = mid
    probes = sorted({high + 1, high + 2, high + 3, high * 11 // 10, high * 5 // 4, high * 3 // 2, high * 2})
    return high, [k for k in probes if not lossless(com, elf, to_file, k, costs, n)]


CASES = [("console", "count", False), ("file", "count", True), ("ansi", "ansi", False), ("ansi_file", "ansi", True)]


def read_budget(path):
    """The limits of a budget file ('name limit' lines, # comments) and the
    compiler its `compiler` line names, if any."""
    limits, compiler = [], None
    with open(path) as f:
        for line in f:
            text = line.split("#")[0].strip()
            if not text:
                continue
            what, _, rest = text.partition(" ")
            if what == "compiler":
                compiler = rest.strip()
            else:
                limits.append((what, float(rest)))
    return limits, compiler


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("com")
    parser.add_argument("--budget", help="file of 'name limit' lines: isr, and the total of each case")
    parser.add_argument("--slow", action="store_true",
                        help="also the lowest lossless cycles a byte under a slow PC's costs (about a minute)")
    parser.add_argument("--io-cost", type=int, default=16, help="cycles of a port access (--slow)")
    parser.add_argument("--dos-cost", type=int, default=1000, help="cycles of a DOS or BIOS call (--slow)")
    parser.add_argument("--console-byte-cost", type=int, default=300, help="cycles of a byte shown (--slow)")
    parser.add_argument("--slow-bytes", type=int, default=4096,
                        help="bytes a run (--slow); the ring holds 1024, so a short run hides a slow loop")
    args = parser.parse_args()
    elf = os.path.splitext(args.com)[0] + ".elf"
    for path in (args.com, elf):
        if not os.path.exists(path):
            sys.exit("%s is missing: run `make dos` (or `make test`)" % path)
    limits, budget_compiler = read_budget(args.budget) if args.budget else ([], None)
    compiler = build_compiler(elf)
    rx_count_offset(elf)  # a build it cannot read ends here, with the reason
    if args.slow:
        costs = (args.io_cost, args.dos_cost, args.console_byte_cost)
        print("lowest lossless cycles a byte at 115200 baud, %d bytes, a port access %d cycles more, a DOS or "
              "BIOS call %d, a byte shown %d:" % ((args.slow_bytes,) + costs))
        for name, to_file in (("console", False), ("file", True)):
            k, losing = lowest_rate(args.com, elf, to_file, costs, args.slow_bytes)
            print("  %-8s %5d cycles a byte (%.2f MIPS)%s" % (
                name, k, k / 86.8, "; loses at %s" % losing if losing else ""), flush=True)
    failed = False
    results = {}
    print("instructions per received byte (line as fast as the program; %d bytes counted)" % COUNTED)
    print("%-10s %8s %8s %8s %12s %10s" % ("case", "ISR", "main", "total", "DOS writes", "key tests"))
    for name, stream, to_file in CASES:
        try:
            r = measure(args.com, elf, stream, to_file)
        except Stop as e:
            print("%-10s stopped: %s" % (name, e))
            failed = True
            continue
        results[name] = r
        print("%-10s %8.2f %8.2f %8.2f %12.4f %10.4f%s" % (
            name, r["isr"], r["main"], r["isr"] + r["main"], r["writes"], r["key_tests"],
            "  " + "; ".join(r["problems"]) if r["problems"] else ""))
        failed |= bool(r["problems"])
    if args.budget:
        over = False
        for what, limit in limits:
            if what == "isr":
                values = [(n, r["isr"]) for n, r in results.items()]
            else:
                values = [(what, results[what]["isr"] + results[what]["main"])] if what in results else []
            for n, v in values:
                if v > limit + 1e-9:
                    print("over budget: %s %s %.2f > %g" % (n, what, v, limit))
                    over = True
        failed |= over
        print("budget %s" % ("exceeded" if failed else "kept"))
        if budget_compiler is not None and budget_compiler != compiler:
            print("note: %s was counted with %s; this build is from %s. The counts are exact for one compiler, "
                  "so with another %s" % (args.budget, budget_compiler, compiler,
                                          "a figure past its line may be the compiler's doing, not the code's"
                                          if over else "the figures may move either way"))

    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
