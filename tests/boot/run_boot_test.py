#!/usr/bin/env python3
"""Boots a boot image in QEMU and judges the run.

Roads (--road): "loader" (default) starts the image through the test loader;
"kernel" hands it to QEMU's own -kernel loader (with -append and -initrd),
which enters the real-mode setup; "disk" boots the file as a raw hard disk.
--bios FILE replaces the firmware (qboot).

The serial console (COM1, and COM2 when asked) is kept in a log per run.
Judging, all of which must hold:
  --expect-exit N          QEMU's exit status (default 33: the test kernel passed)
  --expect-field EXPECTATION      a field of an "ORVIK-TK"/"ORVIK-TL" report line (below)
  --expect RE / --expect-not RE          on the COM1 text
  --expect-com2 RE / --expect-com2-not RE on the COM2 text
  --expect-halt [MESSAGE]  MESSAGE appears (after the loader's jump), then the
                           processor stays halted with interrupts off
                           (--halt-interrupts-on: with interrupts on, as the
                           setup's halt loop leaves it; MESSAGE on the screen
                           or COM1)
  --expect-screen RE       on the VGA text screen at the end of the run (rows
                           of 80 cells joined by line feeds, trailing blanks cut)
  --screen-key RE=KEY      once the screen matches RE, press KEY (monitor sendkey)
  --screen-until RE        the run ends when the screen matches RE (after the keys)
  --expect-silent          nothing on COM1 after the loader's jump line
  --nmi-after RE           inject one NMI once COM1 shows RE (after the jump)
  --expect-copy-over OFFSET  the running copy, as the image lays it out,
                           covers output + OFFSET
  --expect-candidate ELF|EXTENT  the base is a place the randomisation may
                           choose: 2 MiB-aligned, at or above the output
                           address (the test loader's; on the EFI roads worked
                           out from the part's entry32_address and the
                           image's load_alignment, as the 64-bit entry does),
                           base + extent within 1 GiB and one usable
                           slot, clear of the running copy, initrd, command
                           line, setup records, the block, the firmware
                           memory map (EFI roads) and the entry's descriptor
                           table, the kernel relocated by base - 16 MiB
  --break-at ADDR          hold the VM until a breakpoint at ADDR is hit,
                           read the registers there (QEMU's gdbstub and
                           monitor), then let it run on and judge as usual;
                           fields "break.REG" (rip, rsi, eflags, cs, ds, ...,
                           cr0, cr3, cr4, efer, gdt_base, gdt_limit, idt_base,
                           idt_limit, tr, ldt); the screen is read there too
  --expect-break-reg EXPECTATION  a field EXPECTATION on those registers: "ds=0x28"
  --fill-screen-at ADDR    hold the VM until a breakpoint at ADDR (the setup's
                           entry: 0x10200 on the -kernel road), fill the 25 rows
                           of the text screen with "fill row NN" at each row's
                           end (columns 69-79, the rest blank), and let it run on
  --expect-break-tables    at the 64-bit entry of the 32-bit road: head_gdt,
                           task and LDT registers, CR0/CR4/EFER, and the six
                           identity page tables at CR3 (in the loaded part's
                           heap); at the kernel's entry, CR3 at the last six
                           pages of the load footprint
  --loader-args OPTIONS    the test loader's options; "{end16m}" (or
                           "{end16m-N}", "{end16m+N}") stands for the end of
                           the image's load footprint from 16 MiB
  --efi-loader EFI         boot through OVMF instead: a FAT volume with the EFI
                           test loader as its boot application, the image
                           (IMAGE.IMG), --loader-args (LOADER.TXT) and the
                           command line (CMDLINE.TXT); a fresh copy of the
                           variable store per boot
  --road pe               OVMF starts the image itself (pe_road.py: as the
                           default boot file, from its shell, or through
                           QEMU's -kernel; Secure Boot and signing)
  --serial-until RE        the run ends when COM1 matches RE (no exit status
                           is judged then)
  --halt-interrupts any    with --expect-halt: the halt may keep interrupts on
                           (the EFI stub halts with the firmware's flag)
  --vga TYPE, --device SPEC  QEMU's display (std by default) and more devices
  --expect-fb              at the breakpoint, the standard VGA's memory BAR and
                           mode (efi_devices.py); the screen record must
                           describe that mode's frame buffer
On the EFI road, whenever the test kernel reports the firmware's map, the
e820 table is judged against the map converted here (types, merging, the
overflow record beyond 128 slots), together with firmware_info, above_1m_kib
and coverage of the memory QEMU was given. On the EFI roads, whenever the
test kernel reports the block, the PCI option ROM records after the
loader's are judged against QEMU's devices with a ROM (efi_devices.py).
Hand-off checks run by themselves whenever the test kernel reports the item:
block address in RSI, command line, initrd (size and FNV-1a 64 sum of the
file), setup records (address, type, length, sum of the loader's pattern),
e820 count. On the kernel road QEMU places command line and initrd itself:
their texts and bytes are checked, not their addresses, and
--expect-e820-ram MiB checks the map against the memory QEMU was given.

Field EXPECTATION: KEY OP VALUE. KEY is TAG.FIELD for the first line of a tag
("placed.base", "end.verdict"), TAG.D.FIELD for the line whose "kind" or "i"
field is D, or else the D-th line of that tag from 0 ("reloc.64.delta",
"e820.3.type", "setup_record.1.sum"); the loader's lines are under "tl."
("tl.block.addr"). OP: = (numbers compare as numbers), !=, <, <=, >, >=, ~
(regular expression), %M= (value modulo M), &M= (value AND M). A VALUE "@KEY" is that field's value.

--plain boots and copies COM1 to the terminal until QEMU ends; exit 0 when
the test kernel passed.
"""
import argparse
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

import efi_devices
import pe_road
from report_sum import fnv1a64

PASS_STATUS = 33  # isa-debug-exit 0x10
LOADER_FAILED_STATUS = 65

LINE_RE = re.compile(r"^ORVIK-(TK|TL) (\S+)(.*)$")
FIELD_RE = re.compile(r'(\w+)=("(?:[^"\\]|\\.)*"|\S*)')
EXPECTATION_RE = re.compile(r"^(?P<key>[\w.]+?)(?P<op>!=|<=|>=|=|<|>|~|[%&](?P<mod>\w+)=)(?P<value>.*)$")


def record_payload(k):
    """The payload of the loader's setup record k (test_loader/README.md)."""
    return bytes((k * 0x25 + i * 7 + 1) & 0xFF for i in range(32 + 16 * k))


def as_number(text):
    try:
        return int(text, 0)
    except (TypeError, ValueError):
        return None


def unquote(v):
    if len(v) >= 2 and v[0] == '"' and v[-1] == '"':
        # The kernel writes every byte outside 0x20-0x7e, and '"' and '\\', as \xNN.
        return re.sub(r"\\x([0-9a-fA-F]{2})", lambda m: chr(int(m.group(1), 16)), v[1:-1])
    return v


def parse_report(text):
    """Fields of the report lines: {key: value-text}."""
    fields = {}
    seen = {}
    for line in text.splitlines():
        m = LINE_RE.match(line.rstrip("\r"))
        if not m:
            continue
        who, tag, rest = m.groups()
        prefix = "tl." if who == "TL" else ""
        pairs = [(k, unquote(v)) for k, v in FIELD_RE.findall(rest)]
        d = dict(pairs)
        index = seen.get(prefix + tag, 0)
        seen[prefix + tag] = index + 1
        disc = d.get("kind", d.get("i", str(index)))
        for k, v in pairs:
            fields.setdefault(f"{prefix}{tag}.{k}", v)
            fields.setdefault(f"{prefix}{tag}.{disc}.{k}", v)
        fields[f"{prefix}{tag}.count_lines"] = str(index + 1)
    return fields


def check_field(expectation, fields):
    """None when the expectation holds, else the reason."""
    m = EXPECTATION_RE.match(expectation)
    if not m:
        return f"bad field expectation {expectation!r}"
    key, op, want = m.group("key"), m.group("op"), m.group("value")
    if want.startswith("@"):
        if want[1:] not in fields:
            return f"{expectation}: no field {want[1:]}"
        want = fields[want[1:]]
    if key not in fields:
        return f"{expectation}: no field {key} in the report"
    have = fields[key]
    hn, wn = as_number(have), as_number(want)
    if op == "~":
        ok = re.search(want, have) is not None
    elif op[0] in "%&":
        mod = as_number(m.group("mod"))
        if hn is None or wn is None or not mod:
            return f"{expectation}: {key}={have} is not a number"
        ok = (hn % mod if op[0] == "%" else hn & mod) == wn
    elif op in ("=", "!="):
        eq = (hn == wn) if hn is not None and wn is not None else have == want
        ok = eq if op == "=" else not eq
    else:
        if hn is None or wn is None:
            return f"{expectation}: {key}={have} is not a number"
        ok = {"<": hn < wn, "<=": hn <= wn, ">": hn > wn, ">=": hn >= wn}[op]
    return None if ok else f"{expectation}: {key} is {have}"


def handoff_checks(fields, cmdline, initrd_data, loader_road=True, extra_records=0):
    """Compare what the test kernel found with what the loader handed over;
    extra_records: records the image appends after the loader's."""
    problems = []

    def same(kernel_key, expected, what):
        if kernel_key in fields:
            have = fields[kernel_key]
            hn, en = as_number(have), as_number(str(expected))
            if (hn != en) if (hn is not None and en is not None) else (have != str(expected)):
                problems.append(f"{what}: kernel reports {kernel_key}={have}, expected {expected}")

    if "tl.block.addr" in fields:
        same("entry.rsi", fields["tl.block.addr"], "block address in RSI")
    if "block.cmdline_addr" in fields:
        if loader_road:
            same("block.cmdline_addr", fields.get("tl.cmdline.addr", "0"), "command-line address")
        if cmdline is not None and "block.cmdline" in fields:
            same("block.cmdline", cmdline, "command line")
    if initrd_data is not None:
        if "initrd.size" in fields:
            if loader_road:
                same("initrd.addr", fields.get("tl.initrd.addr"), "initrd address")
            same("initrd.size", hex(len(initrd_data)), "initrd size")
            same("initrd.sum", hex(fnv1a64(initrd_data)), "initrd sum")
    elif "initrd.size" in fields:
        same("initrd.size", "0", "initrd size without an initrd")
    records = int(fields.get("tl.setup_record.count_lines", "0"))
    if (records or extra_records) and "setup_record.count_lines" in fields:
        got = int(fields["setup_record.count_lines"])
        if got != records + extra_records:
            problems.append(f"setup records: kernel reports {got}, loader made {records}, "
                            f"the image should add {extra_records}")
        for k in range(min(got, records)):
            same(f"setup_record.{k}.addr", fields[f"tl.setup_record.{k}.addr"], f"record {k} address")
            same(f"setup_record.{k}.type", fields[f"tl.setup_record.{k}.type"], f"record {k} type")
            same(f"setup_record.{k}.bytes", fields[f"tl.setup_record.{k}.bytes"], f"record {k} length")
            same(f"setup_record.{k}.sum", hex(fnv1a64(record_payload(k))), f"record {k} sum")
    if "tl.e820.count" in fields:
        same("e820.count", fields["tl.e820.count"], "e820 count")
    return problems


def e820_ram_problems(fields, mib):
    """The kernel's e820 slots against the memory QEMU was given: every slot
    non-empty, ordered and disjoint among the usable ones, usable RAM within
    1 MiB of what QEMU has (the firmware keeps a little for itself and the
    legacy holes), and above 4 GiB exactly what QEMU puts there."""
    problems = []
    count = as_number(fields.get("e820.count"))
    if count is None:
        return ["e820: no count in the report"]
    slots = []
    for i in range(min(count, 128)):
        b, n, t = (as_number(fields.get(f"e820.{i}.{k}")) for k in ("base", "length", "type"))
        if None in (b, n, t):
            return [f"e820: slot {i} missing from the report"]
        slots.append((b, n, t))
    ram = sorted((b, b + n) for b, n, t in slots if t == 1 and n)
    for (b0, e0), (b1, e1) in zip(ram, ram[1:]):
        if b1 < e0:
            problems.append(f"e820: usable ranges [{b0:#x}, {e0:#x}) and [{b1:#x}, {e1:#x}) overlap")
    total = sum(e - b for b, e in ram)
    given = mib << 20
    if not (given - (1 << 20) <= total <= given):
        problems.append(f"e820: {total:#x} bytes of usable RAM, QEMU has {given:#x}")
    if not any(b == 0 for b, e in ram):
        problems.append("e820: no usable RAM at address 0")
    # QEMU's pc machine keeps all of its RAM below 4 GiB up to 3.5 GiB; from
    # there on only the first 3 GiB, the rest above 4 GiB.
    high_given = given - (3 << 30) if given >= 0xE0000000 else 0
    high = sum(e - max(b, 1 << 32) for b, e in ram if e > 1 << 32)
    if high != high_given:
        problems.append(f"e820: {high:#x} bytes of RAM above 4 GiB, QEMU has {high_given:#x} there")
    return problems


def screen_text(monitor, work):
    """The VGA text screen (mode 3, 80 x 25 at 0xB8000) as lines."""
    dump = os.path.join(work, "screen.bin")
    monitor.command(f"pmemsave 0xb8000 4000 \"{dump}\"")
    try:
        with open(dump, "rb") as f:
            cells = f.read()
    except OSError:
        return ""
    rows = [bytes(cells[r * 160:(r + 1) * 160:2]).decode("latin-1").rstrip(" \0") for r in range(25)]
    return "\n".join(rows)


# UEFI memory type -> e820 range type; types above 14 give no slot.
EFI_RANGE_TYPE = [2, 1, 1, 1, 1, 2, 2, 1, 5, 3, 4, 2, 2, 2, 7]
EFI_LOADER_TAG = 0x34364C45  # "EL64"
E820_CAPACITY = 128


def efi_map_to_e820(descriptors):
    """The e820 table the map should give: [(base, length, type)]; a
    descriptor extends the last slot only when type and end meet."""
    slots = []
    for dtype, start, pages in descriptors:
        if dtype >= len(EFI_RANGE_TYPE):
            continue
        t = EFI_RANGE_TYPE[dtype]
        if slots and slots[-1][2] == t and slots[-1][0] + slots[-1][1] == start:
            slots[-1] = (slots[-1][0], slots[-1][1] + pages * 4096, t)
        else:
            slots.append((start, pages * 4096, t))
    return slots


def efi_problems(fields, memory_bytes, below_4g=None):
    """firmware_info, the e820 table and the overflow record against the
    firmware map the kernel found; returns (problems, records the image added).
    below_4g: how much of the memory QEMU keeps below 4 GiB (the rest lies
    from 4 GiB up); None: all of it."""
    problems = []
    def num(key):
        return as_number(fields.get(key))
    if num("firmware.tag") != EFI_LOADER_TAG:
        return [f"firmware_info: loader_tag {fields.get('firmware.tag')}, expected EL64"], 0
    if "tl.efi.systab" in fields and num("firmware.systab") != num("tl.efi.systab"):
        problems.append(f"firmware_info: system table {fields.get('firmware.systab')}, "
                        f"the loader had {fields.get('tl.efi.systab')}")
    if num("firmware.above_1m_kib") != 0x8000:
        problems.append(f"above_1m_kib {fields.get('firmware.above_1m_kib')}, expected 0x8000")
    dsize, nbytes = num("firmware.desc_size"), num("firmware.map_bytes")
    if not dsize or dsize < 40 or nbytes is None or nbytes % dsize:
        return problems + [f"firmware_info: map of {nbytes} bytes in descriptors of {dsize}"], 0
    count = int(fields.get("efi_map.count_lines", "0"))
    if count != nbytes // dsize:
        return problems + [f"the kernel read {count} map descriptors, firmware_info names {nbytes // dsize}"], 0
    descriptors = [(num(f"efi_map.{i}.type"), num(f"efi_map.{i}.start"), num(f"efi_map.{i}.pages"))
                   for i in range(count)]
    want = efi_map_to_e820(descriptors)
    have_count = num("e820.count")
    if have_count != min(len(want), E820_CAPACITY):
        problems.append(f"e820 count {have_count}, the map gives {len(want)} slots")
    for i, (base, length, t) in enumerate(want[:E820_CAPACITY]):
        have = (num(f"e820.{i}.base"), num(f"e820.{i}.length"), num(f"e820.{i}.type"))
        if have != (base, length, t):
            problems.append(f"e820 slot {i} is {have}, the map gives {(hex(base), hex(length), t)}")
            break
    extra = 0
    if len(want) > E820_CAPACITY:
        extra = 1
        k = int(fields.get("setup_record.count_lines", "0")) - 1
        payload = b"".join(b.to_bytes(8, "little") + n.to_bytes(8, "little") + t.to_bytes(4, "little")
                           for b, n, t in want[E820_CAPACITY:])
        have = (num(f"setup_record.{k}.type"), num(f"setup_record.{k}.bytes"), num(f"setup_record.{k}.sum"))
        if k < 0 or have != (1, len(payload), fnv1a64(payload)):
            problems.append(f"last setup record {have}, expected the e820 overflow record "
                            f"(1, {len(payload)}, {fnv1a64(payload):#x})")
    # Every byte of RAM from 1 MiB to the top QEMU gave is in the map, as
    # some kind of memory (not I/O space): below 4 GiB, and above it the
    # rest when QEMU put some there.
    ram = sorted((b, b + p * 4096) for t, b, p in descriptors if t not in (11, 12))
    low = memory_bytes if below_4g is None else min(memory_bytes, below_4g)
    given = [(0x100000, low)]
    if memory_bytes > low:
        given.append((1 << 32, (1 << 32) + memory_bytes - low))
    for start, top in given:
        at = start
        for b, e in ram:
            if e <= at:
                continue
            if b > at:
                break
            at = e
        if at < top:
            problems.append(f"the e820 table describes RAM from {start:#x} only up to {at:#x} of {top:#x}")
    return problems, extra


def memory_size(text):
    """QEMU's -m value in bytes ("3G", "512M", "2048")."""
    units = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30, "T": 1 << 40}
    text = text.strip().upper()
    if text and text[-1] in units:
        return int(float(text[:-1]) * units[text[-1]])
    return int(text) << 20


OVMF_CODE = pe_road.OVMF_CODE
OVMF_VARS = pe_road.OVMF_VARS


def efi_volume(work, efi_loader, image, loader_args, cmdline):
    """A FAT volume for OVMF: the loader as the removable-media boot
    application, the image, the loader's options and the command line."""
    texts = {"LOADER.TXT": loader_args}
    if cmdline is not None:
        texts["CMDLINE.TXT"] = cmdline
    files = {"EFI/BOOT/BOOTX64.EFI": efi_loader, "IMAGE.IMG": image}
    for name, text in texts.items():
        files[name] = os.path.join(work, name)
        with open(files[name], "wb") as f:
            f.write(text.encode())
    path = pe_road.volume(work, files)
    vars_copy = os.path.join(work, "vars.fd")
    shutil.copyfile(OVMF_VARS, vars_copy)
    return ["-drive", f"if=pflash,format=raw,readonly=on,file={OVMF_CODE}",
            "-drive", f"if=pflash,format=raw,file={vars_copy}",
            "-drive", f"file={path},format=raw,if=ide"]


def connect_unix(path, deadline, proc):
    """A connection to one of QEMU's unix sockets, once QEMU has made it."""
    while True:
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            sock.connect(path)
            sock.settimeout(10)
            return sock
        except OSError:
            sock.close()
            # A VM that has already ended leaves nothing to wait for.
            if time.monotonic() > deadline or proc.poll() is not None:
                raise
            time.sleep(0.05)


def vm_ended(proc, grace=2.0):
    """Whether QEMU has exited, waiting a little for one that is exiting."""
    try:
        proc.wait(timeout=grace)
    except subprocess.TimeoutExpired:
        return False
    return True


class Monitor:
    """HMP over a unix socket."""

    def __init__(self, path, deadline, proc):
        self.sock = connect_unix(path, deadline, proc)
        self._read_prompt()

    def _read_prompt(self):
        data = b""
        while not data.endswith(b"(qemu) "):
            chunk = self.sock.recv(65536)
            if not chunk:
                raise OSError("monitor closed")
            data += chunk
        return data.decode("latin-1")

    def command(self, text):
        self.sock.sendall(text.encode() + b"\n")
        return self._read_prompt()

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


class GdbStub:
    """Just enough of the GDB remote serial protocol to stop QEMU's gdbstub at
    one address, read registers and memory, and let the VM run on."""

    def __init__(self, path, deadline, proc):
        self.sock = connect_unix(path, deadline, proc)
        self.buf = b""
        self.regs = None  # [(name, bytes)] in 'g' order, from the target description

    def _send(self, packet):
        body = packet.encode("latin-1")
        self.sock.sendall(b"$" + body + b"#%02x" % (sum(body) & 0xFF))

    def _receive(self, deadline=None):
        """The next packet's body, acknowledged; '+' and '-' acks are skipped."""
        while True:
            start = self.buf.find(b"$")
            if start >= 0:
                end = self.buf.find(b"#", start)
                if end >= 0 and len(self.buf) >= end + 3:
                    body = self.buf[start + 1:end]
                    self.buf = self.buf[end + 3:]
                    self.sock.sendall(b"+")
                    return self._unescape(body)
            if deadline is not None:
                self.sock.settimeout(max(0.05, min(1.0, deadline - time.monotonic())))
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                if deadline is not None and time.monotonic() < deadline:
                    continue
                raise OSError("gdbstub: no reply")
            if not chunk:
                raise OSError("gdbstub closed")
            self.buf += chunk

    @staticmethod
    def _unescape(body):
        out = bytearray()
        it = iter(body)
        for b in it:
            if b == 0x7D:  # '}' escapes the next byte, xored with 0x20
                out.append(next(it) ^ 0x20)
            elif b == 0x2A and out:  # '*' run-length: repeat the last byte n - 29 times
                out += bytes([out[-1]]) * (next(it) - 29)
            else:
                out.append(b)
        return out.decode("latin-1")

    def command(self, packet):
        self._send(packet)
        return self._receive()

    def _xfer(self, annex):
        text, offset = "", 0
        while True:
            reply = self.command(f"qXfer:features:read:{annex}:{offset:x},800")
            if not reply or reply[0] not in "ml":
                raise OSError(f"gdbstub: no target description {annex} ({reply!r})")
            text += reply[1:]
            offset += len(reply) - 1
            if reply[0] == "l":
                return text

    def _description(self, annex, depth=0):
        """Register names and sizes in number order, includes followed."""
        # QEMU's files keep registers it does not send inside comments.
        text = re.sub(r"<!--.*?-->", "", self._xfer(annex), flags=re.S)
        regs = []
        for m in re.finditer(r"<xi:include\s+href=\"([^\"]+)\"|<reg\b([^>]*)>", text):
            if m.group(1):
                if depth < 4:
                    regs += self._description(m.group(1), depth + 1)
                continue
            attrs = dict(re.findall(r"(\w+)=\"([^\"]*)\"", m.group(2)))
            regs.append((attrs["name"].lower(), int(attrs["bitsize"]) // 8, attrs.get("regnum")))
        return regs

    def start(self):
        self.command("qSupported:xmlRegisters=i386")
        try:
            described = self._description("target.xml")
        except OSError:
            described = []
        # Explicit register numbers restart the count; the 'g' reply follows it.
        numbered, n = [], 0
        for name, size, regnum in described:
            n = int(regnum) if regnum is not None else n
            numbered.append((n, name, size))
            n += 1
        self.regs = [(name, size) for _, name, size in sorted(numbered)]
        if not self.regs:
            # QEMU's x86-64 core layout; its 'g' reply keeps it in 32-bit mode too.
            self.regs = [(r, 8) for r in "rax rbx rcx rdx rsi rdi rbp rsp r8 r9 r10 r11 r12 r13 r14 r15 rip".split()]
            self.regs += [(r, 4) for r in "eflags cs ss ds es fs gs".split()]

    def registers(self):
        """{name: value} for every register that the 'g' reply holds whole."""
        data = bytes.fromhex(self.command("g"))
        values, at = {}, 0
        for name, size in self.regs:
            if at + size > len(data):
                break
            values[name] = int.from_bytes(data[at:at + size], "little")
            at += size
        return values

    def read_memory(self, addr, length):
        out = b""
        while len(out) < length:
            n = min(0x400, length - len(out))
            reply = self.command(f"m{addr + len(out):x},{n:x}")
            if not reply or reply[0] == "E":
                raise OSError(f"gdbstub: cannot read {addr + len(out):#x} ({reply!r})")
            out += bytes.fromhex(reply)
        return out

    def stop_at(self, addr, deadline):
        """Continue until the CPU reaches addr (a hardware breakpoint)."""
        if self.command(f"Z1,{addr:x},1") != "OK":
            raise OSError(f"gdbstub refused a breakpoint at {addr:#x}")
        self._send("c")
        while True:
            reply = self._receive(deadline)
            if reply[:1] in ("T", "S"):
                return
            if reply[:1] in ("W", "X"):
                raise OSError(f"the VM ended before reaching {addr:#x}")
            # 'O' console output and anything else: keep waiting.

    def write_memory(self, addr, data):
        for at in range(0, len(data), 0x200):
            part = data[at:at + 0x200]
            if self.command(f"M{addr + at:x},{len(part):x}:{part.hex()}") != "OK":
                raise OSError(f"gdbstub: cannot write {addr + at:#x}")

    def detach(self):
        """Drop the breakpoint and let the VM run on without us."""
        try:
            self.command("D")
        except OSError:
            pass  # the VM has ended, or the stub is gone: nothing to let go of
        self.sock.close()


def monitor_registers(monitor):
    """What 'info registers' adds to the 'g' reply: the descriptor table
    registers, the task and LDT selectors, and the control registers."""
    text = monitor.command("info registers")
    values = {}
    for table in ("GDT", "IDT"):
        m = re.search(rf"^{table}=\s*([0-9a-fA-F]+)\s+([0-9a-fA-F]+)", text, re.M)
        if m:
            values[f"{table.lower()}_base"], values[f"{table.lower()}_limit"] = int(m.group(1), 16), int(m.group(2), 16)
    for name in ("LDT", "TR"):
        m = re.search(rf"^{name}\s*=([0-9a-fA-F]+)", text, re.M)
        if m:
            values[name.lower()] = int(m.group(1), 16)
    for name in ("CR0", "CR2", "CR3", "CR4", "EFER"):
        m = re.search(rf"\b{name}=([0-9a-fA-F]+)", text)
        if m:
            values[name.lower()] = int(m.group(1), 16)
    return values


# Bits the processor sets by itself in page entries it walks: accessed, dirty.
PAGE_ENTRY_USED_BITS = 0x60
PAGE_TABLE_PAGES = 6


def identity_table_problems(regs, fields, read_memory):
    """The 32-bit entry's own descriptor table and identity map, as found at
    the 64-bit entry: values against the layout the loader reports."""
    problems = []
    output = as_number(fields.get("tl.image.output"))
    footprint = as_number(fields.get("tl.image.footprint"))
    run = as_number(fields.get("tl.image.run"))
    part_bytes = as_number(fields.get("tl.image.part_bytes"))
    if None in (output, footprint, run, part_bytes):
        return ["tables: the loader's image line is missing"]
    for name in ("cr3", "gdt_base", "gdt_limit", "tr", "ldt", "cr0", "cr4", "efer"):
        if name not in regs:
            return [f"tables: register {name} not available at the breakpoint"]

    # The six pages lie in the loaded part's heap, its first whole pages
    # past the part's bytes (the zero area starts within 64 bytes of their
    # end): the protected-mode part builds them in the copy once it has checked the
    # memory there (judged at the kernel's entry, kernel_table_problems).
    cr3 = regs["cr3"]
    heap_page = (run + part_bytes + 4095) & ~4095
    if cr3 != heap_page:
        problems.append(f"CR3 {cr3:#x}, expected the loaded part's first whole heap page {heap_page:#x}")
    pages = read_memory(cr3, PAGE_TABLE_PAGES * 4096)
    entries = [int.from_bytes(pages[i:i + 8], "little") & ~PAGE_ENTRY_USED_BITS
               for i in range(0, len(pages), 8)]
    want = [0] * len(entries)
    want[0] = cr3 + 0x1000 + 0x7
    for k in range(4):
        want[512 + k] = cr3 + 0x2000 + k * 0x1000 + 0x7
    for k in range(2048):
        want[1024 + k] = k * 0x200000 + 0x183
    bad = [i for i in range(len(entries)) if entries[i] != want[i]]
    if bad:
        i = bad[0]
        problems.append(f"{len(bad)} page entries wrong; first: page {i // 512} entry {i % 512} "
                        f"is {entries[i]:#x}, expected {want[i]:#x}")

    # head_gdt: in the loaded part, its slot 0 its own pseudo-descriptor.
    base, limit = regs["gdt_base"], regs["gdt_limit"]
    if not (run <= base and base + 0x30 <= run + part_bytes) or limit != 0x30:
        problems.append(f"GDT base {base:#x} limit {limit:#x}, expected the part's head_gdt, limit 0x30")
    else:
        gdt = read_memory(base, 0x30)
        slots = [int.from_bytes(gdt[i:i + 8], "little") for i in range(0, 0x30, 8)]
        # ltr marks the task descriptor busy (type 9 -> 0xb) in memory.
        want_slots = [0x30 | (base << 16), 0, 0x00AF9A000000FFFF, 0x00CF92000000FFFF,
                      0x00808B0000000000, 0]
        for i, (have, w) in enumerate(zip(slots, want_slots)):
            if have != w:
                problems.append(f"head_gdt slot {i * 8:#x} is {have:#018x}, expected {w:#018x}")
    # CR0.ET reads as one on QEMU's processors whatever was written.
    checks = [("tr", regs["tr"], 0x20), ("ldt", regs["ldt"], 0),
              ("cr0 without ET", regs["cr0"] & ~0x10, 0x80000001),
              ("cr4 PAE", regs["cr4"] & 0x20, 0x20), ("efer LME+LMA", regs["efer"] & 0x500, 0x500)]
    for what, have, w in checks:
        if have != w:
            problems.append(f"{what} is {have:#x}, expected {w:#x}")
    return problems


LINK_ADDRESS = 0x1000000
KERNEL_ALIGN = 0x200000
CANDIDATE_TOP = 0x40000000


def elf_run_extent(path):
    """Memory the kernel needs from its start: the end of its highest loadable
    segment from the link address, page-rounded."""
    with open(path, "rb") as f:
        elf = f.read()
    if elf[:4] != b"\x7fELF" or elf[4] != 2:
        raise ValueError(f"{path}: not an ELF64 file")
    phoff = int.from_bytes(elf[0x20:0x28], "little")
    phentsize = int.from_bytes(elf[0x36:0x38], "little")
    phnum = int.from_bytes(elf[0x38:0x3a], "little")
    end = 0
    for i in range(phnum):
        ph = elf[phoff + i * phentsize:phoff + (i + 1) * phentsize]
        if int.from_bytes(ph[0:4], "little") != 1:  # PT_LOAD
            continue
        paddr = int.from_bytes(ph[0x18:0x20], "little")
        size = max(int.from_bytes(ph[0x20:0x28], "little"), int.from_bytes(ph[0x28:0x30], "little"))
        end = max(end, paddr - LINK_ADDRESS + size)
    return (end + 0xFFF) & ~0xFFF


def image_unpacked_size(path):
    """The payload's gzip size field, read through the image's header."""
    with open(path, "rb") as f:
        img = f.read()
    part = ((img[0x1f1] or 4) + 1) * 512
    offset = int.from_bytes(img[0x248:0x24c], "little")
    length = int.from_bytes(img[0x24c:0x250], "little")
    end = part + offset + length
    return int.from_bytes(img[end - 4:end], "little")


def expand_footprint_end(text, image):
    """"{end16m}" in loader options, optionally "{end16m-0x1000}" or
    "{end16m+N}": the end of the image's load footprint from the output
    address 16 MiB (read from its header), so that cases at the edge of the
    footprint follow the image's size."""
    if "{end16m" not in text:
        return text
    with open(image, "rb") as f:
        header = f.read(0x268)
    end = 0x1000000 + int.from_bytes(header[0x260:0x264], "little")

    def value(m):
        return hex(end + (int(m.group(2), 0) * (-1 if m.group(1) == "-" else 1) if m.group(1) else 0))
    return re.sub(r"\{end16m(?:([+-])(0x[0-9a-fA-F]+|\d+))?\}", value, text)


def kernel_table_problems(fields):
    """The 32-bit road's tables at the kernel's entry: the last six pages of
    the claimed memory, in the copy."""
    output = as_number(fields.get("tl.image.output"))
    footprint = as_number(fields.get("tl.image.footprint"))
    cr3 = as_number(fields.get("tables.cr3"))
    if None in (output, footprint, cr3):
        return ["tables: the loader's image line or the kernel's tables line is missing"]
    want = output + footprint - PAGE_TABLE_PAGES * 4096
    if cr3 != want:
        return [f"kernel entered with CR3 {cr3:#x}, expected the last six pages below "
                f"output + footprint = {want:#x}"]
    return []


def image_copy_layout(path):
    """(copy distance, load footprint) of the image: the footprint from the
    loader header, the distance as the image's own code reads it. The link
    keeps the payload-dependent words together (copy distance, payload
    length, unpacked size, run extent), so the distance is the word before
    the one pair of payload length and unpacked size in the part."""
    with open(path, "rb") as f:
        img = f.read()
    part = ((img[0x1f1] or 4) + 1) * 512
    footprint = int.from_bytes(img[0x260:0x264], "little")
    payload_bytes = int.from_bytes(img[0x24c:0x250], "little")
    pair = payload_bytes.to_bytes(8, "little") + image_unpacked_size(path).to_bytes(8, "little")
    found = []
    at = img.find(pair, part)
    while at >= 0:
        if (at - part) % 8 == 0 and at - part >= 8:
            found.append(int.from_bytes(img[at - 8:at], "little"))
        at = img.find(pair, at + 1)
    distances = [d for d in found if d % 4096 == 0 and 0 < d < footprint]
    if len(distances) != 1:
        raise ValueError(f"{path}: no single copy distance beside the payload's sizes ({found})")
    return distances[0], footprint


def image_load_alignment(path):
    """The loader header's load_alignment (file offset 0x230)."""
    with open(path, "rb") as f:
        img = f.read(0x234)
    return int.from_bytes(img[0x230:0x234], "little")


def output_address(fields, alignment):
    """The output address of the 64-bit entry: the test loader's, or on the
    EFI roads worked out as the entry does it from where the part ran into
    image_self_copy (entry32_address as the kernel finds it): aligned up to
    load_alignment, at least 16 MiB."""
    output = as_number(fields.get("tl.image.output"))
    if output is not None:
        return output
    run = as_number(fields.get("block.entry32"))
    if run is None or not alignment:
        return None
    return max((run + alignment - 1) & ~(alignment - 1), LINK_ADDRESS)


def candidate_problems(fields, extent, copy_layout, alignment):
    """Is the reported base one of the places the randomisation may choose?
    2 MiB-aligned, not below the output address, [base, base + extent) below
    1 GiB inside one usable slot that begins below 1 GiB, clear of the running
    copy (output + copy distance up to output + load footprint), the initrd,
    the command line, every setup record, the block, the firmware memory map
    and the descriptor table; and the kernel moved by as much."""
    problems = []
    base = as_number(fields.get("placed.base"))
    output = output_address(fields, alignment)
    if base is None or output is None:
        return ["candidate: no placed base, or no output address from the loader or the block"]
    end = base + extent
    lowest = (output + KERNEL_ALIGN - 1) & ~(KERNEL_ALIGN - 1)
    if base % KERNEL_ALIGN:
        problems.append(f"base {base:#x} is not 2 MiB-aligned")
    if base < lowest:
        problems.append(f"base {base:#x} lies below the output address {output:#x}")
    if end > CANDIDATE_TOP:
        problems.append(f"base {base:#x} + extent {extent:#x} passes 1 GiB")
    slots = []
    for i in range(min(as_number(fields.get("e820.count")) or 0, 128)):
        b, n, t = (as_number(fields.get(f"e820.{i}.{k}")) for k in ("base", "length", "type"))
        if t == 1 and b is not None and b < CANDIDATE_TOP:
            slots.append((b, b + n))
    if not any(b <= base and end <= e for b, e in slots):
        problems.append(f"[{base:#x}, {end:#x}) lies in no usable slot that begins below 1 GiB")
    distance, footprint = copy_layout
    avoid = [("running copy", output + distance, footprint - distance)]
    initrd_addr, initrd_size = as_number(fields.get("initrd.addr")), as_number(fields.get("initrd.size"))
    if initrd_size:
        avoid.append(("initrd", initrd_addr, initrd_size))
    cmd_addr = as_number(fields.get("tl.cmdline.addr"))
    if cmd_addr:
        avoid.append(("command line", cmd_addr, as_number(fields.get("tl.cmdline.size")) + 1))
    elif as_number(fields.get("block.cmdline_addr")) and "block.cmdline" in fields:
        # The PE road's own line: where the block names it, its bytes and the zero.
        avoid.append(("command line", as_number(fields["block.cmdline_addr"]),
                      len(fields["block.cmdline"].encode("latin-1")) + 1))
    # What the kernel is handed or runs on: the block (its address in RSI),
    # on the EFI roads the firmware memory map the block names, and the
    # descriptor table the kernel was entered with (the randomisation's
    # choice leaves it loaded, or moves it into the running copy).
    block_addr = as_number(fields.get("tl.block.addr", fields.get("entry.rsi")))
    if block_addr:
        avoid.append(("boot parameter block", block_addr, 4096))
    if as_number(fields.get("firmware.tag")) == 0x34364C45:
        avoid.append(("firmware memory map", as_number(fields.get("firmware.map")),
                      as_number(fields.get("firmware.map_bytes"))))
    gdt_base, gdt_limit = as_number(fields.get("gdt.base")), as_number(fields.get("gdt.limit"))
    if gdt_base is None or gdt_limit is None:
        problems.append("candidate: no descriptor table reported")
    else:
        avoid.append(("descriptor table", gdt_base, gdt_limit + 1))
    for k in range(int(fields.get("setup_record.count_lines", "0"))):
        addr, size = as_number(fields.get(f"setup_record.{k}.addr")), as_number(fields.get(f"setup_record.{k}.bytes"))
        if addr is None or size is None:
            problems.append(f"setup record {k} without an address or a length")
            continue
        avoid.append((f"setup record {k}", addr, 16 + size))
    for what, addr, size in avoid:
        if addr < end and addr + size > base:
            problems.append(f"[{base:#x}, {end:#x}) overlaps the {what} [{addr:#x}, {addr + size:#x})")
    delta = as_number(fields.get("reloc.64.delta"))
    if delta is None or delta != (base - LINK_ADDRESS) & 0xFFFFFFFFFFFFFFFF:
        problems.append(f"the 64-bit fields moved by {fields.get('reloc.64.delta')}, "
                        f"expected base - {LINK_ADDRESS:#x} = {base - LINK_ADDRESS:#x}")
    return problems


def halted_with_interrupts_off(monitor, interrupts_may_be_on=False):
    regs = monitor.command("info registers")
    hlt = re.search(r"\bHLT=(\d)", regs)
    efl = re.search(r"\b[ER]FL=([0-9a-fA-F]+)", regs)  # EFL in 32-bit mode, RFL in 64-bit
    if not hlt or not efl:
        return False, "no HLT/flags in info registers"
    if hlt.group(1) != "1":
        return False, "not halted"
    if int(efl.group(1), 16) & 0x200 and not interrupts_may_be_on:
        return False, "halted with interrupts on"
    return True, ""


def read_text(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode("latin-1")
    except FileNotFoundError:
        return ""


def after_jump(text):
    """COM1 text after the loader's jump line (and its tsc line)."""
    m = re.search(r"^ORVIK-TL jump .*\n(ORVIK-TL tsc .*\n)?", text, re.M)
    return None if m is None else text[m.end():]


def screen_fill():
    """80 x 25 cells: blanks, and "fill row NN" ending in column 79 of row NN."""
    cells = bytearray()
    for row in range(25):
        text = f"fill row {row:02d}".rjust(80)
        for ch in text:
            cells += bytes([ord(ch), 0x07])
    return bytes(cells)


# Where the fill's stub runs: offset 0xC000 of the setup segment on the
# -kernel road, heap the setup does not reach before the fill is over.
FILL_STUB = 0x1C000


def fill_stub(entry, saved):
    """Real-mode code at FILL_STUB: copy the cells to 0xB800:0, put the
    entry's first bytes back, far jump to the entry (segment entry >> 4)."""
    cells_at, saved_at = 0x100, 0x100 + 4000
    seg = entry >> 4
    code = bytes([0x1E, 0x06, 0x56, 0x57, 0x51, 0x9C,  # push ds, es, si, di, cx; pushf
                  0xFC, 0x0E, 0x1F,                    # cld; ds = cs
                  0xB9, 0x00, 0xB8, 0x8E, 0xC1,        # es = 0xB800
                  0x31, 0xFF,                          # di = 0
                  0xBE, cells_at & 0xFF, cells_at >> 8,  # si = the cells
                  0xB9, 0xD0, 0x07, 0xF3, 0xA5,        # rep movsw, 2000 cells
                  0xB9, seg & 0xFF, seg >> 8, 0x8E, 0xC1,  # es = the entry's segment
                  0x31, 0xFF,                          # di = 0
                  0xBE, saved_at & 0xFF, saved_at >> 8,  # si = the saved bytes
                  0xB9, len(saved), 0x00, 0xF3, 0xA4,  # rep movsb
                  0x9D, 0x59, 0x5F, 0x5E, 0x07, 0x1F,  # popf; pop cx, di, si, es, ds
                  0xEA, 0x00, 0x00, seg & 0xFF, seg >> 8])  # jmp seg:0
    return code.ljust(cells_at, b"\x90") + screen_fill() + saved


def fill_screen_at(addr, gdb_path, deadline, proc):
    """At the breakpoint the entry's first five bytes become a far jump to
    the stub (the debugger cannot write text memory itself: it is no RAM)."""
    if addr % 16 or addr >= 0x100000:
        raise OSError(f"--fill-screen-at {addr:#x}: a real-mode entry at offset 0 of its segment")
    gdb = GdbStub(gdb_path, deadline, proc)
    try:
        gdb.start()
        gdb.stop_at(addr, deadline)
        saved = gdb.read_memory(addr, 5)
        gdb.write_memory(FILL_STUB, fill_stub(addr, saved))
        gdb.write_memory(addr, bytes([0xEA, 0x00, 0x00, (FILL_STUB >> 4) & 0xFF, FILL_STUB >> 12]))
    finally:
        gdb.detach()


def stop_and_look(args, gdb_path, deadline, proc, monitor, log, work):
    """Runs the held VM up to --break-at; returns the registers there (the
    'g' reply and the monitor's), the table problems when asked for, and
    the screen there."""
    gdb = GdbStub(gdb_path, deadline, proc)
    try:
        gdb.start()
        gdb.stop_at(args.break_at, deadline)
        regs = monitor_registers(monitor)
        regs.update(gdb.registers())
        problems = []
        if args.expect_break_tables:
            # The loader's lines name the layout; they are on COM1 by now.
            problems = identity_table_problems(regs, parse_report(read_text(log)), gdb.read_memory)
        vga_mode = efi_devices.std_vga_mode(monitor) if args.expect_fb else None
        return regs, problems, screen_text(monitor, work), vga_mode
    finally:
        gdb.detach()


def pattern_failures(port, text, expected, unexpected):
    """What the port's text lacks of the expected patterns and has of the others."""
    return ([f"{port} lacks /{rx}/" for rx in expected if not re.search(rx, text, re.M)] +
            [f"{port} has /{rx}/" for rx in unexpected if re.search(rx, text, re.M)])


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--qemu", default="qemu-system-x86_64")
    ap.add_argument("--loader", help="the Multiboot test loader (loader road)")
    ap.add_argument("--efi-loader", help="the EFI test loader: boot through OVMF (efi road)")
    ap.add_argument("--road", choices=("loader", "kernel", "disk", "efi", "pe"), default="loader")
    pe_road.add_arguments(ap)
    ap.add_argument("--serial-until", help="the run ends when COM1 matches this")
    ap.add_argument("--bios", help="firmware file instead of SeaBIOS")
    ap.add_argument("--halt-interrupts-on", action="store_true",
                    help="--expect-halt: the halt keeps interrupts on")
    ap.add_argument("--expect-screen", action="append", default=[])
    ap.add_argument("--screen-key", action="append", default=[], metavar="RE=KEY")
    ap.add_argument("--screen-until")
    ap.add_argument("--expect-e820-ram", type=int, metavar="MIB")
    ap.add_argument("--image", required=True)
    ap.add_argument("--loader-args", default="", help="test loader options, e.g. 'mode=64 run=0x1000000'")
    ap.add_argument("--cmdline", help="kernel command line (none when not given)")
    ap.add_argument("--initrd")
    ap.add_argument("--memory", default="3G")
    ap.add_argument("--max-ram-below-4g", metavar="SIZE",
                    help="QEMU keeps only this much of --memory below 4 GiB, the rest above it")
    ap.add_argument("--cpu")
    ap.add_argument("--virtual-clock", type=int, metavar="SHIFT",
                    help="the clocks follow the instruction count (2**SHIFT ns each), the RTC too: "
                         "a wait of the guest's seconds passes in a fraction of the time (not with --kvm)")
    ap.add_argument("--kvm", action="store_true")
    ap.add_argument("--com2", action="store_true", help="give the VM a second serial port")
    ap.add_argument("--name", default="boot")
    ap.add_argument("--log-dir", default=".")
    ap.add_argument("--timeout", type=float, default=120)
    ap.add_argument("--idle-timeout", type=float,
                    help="longest stretch without serial output (30 s; 90 s with OVMF, whose start "
                         "writes nothing for long stretches on a busy machine)")
    ap.add_argument("--plain", action="store_true")
    ap.add_argument("--expect-exit", type=int)
    ap.add_argument("--expect-field", action="append", default=[])
    ap.add_argument("--expect", action="append", default=[])
    ap.add_argument("--expect-not", action="append", default=[])
    ap.add_argument("--expect-com2", action="append", default=[])
    ap.add_argument("--expect-com2-not", action="append", default=[])
    ap.add_argument("--expect-halt", nargs="?", const="", help="MESSAGE; alone: a halt without a message")
    ap.add_argument("--expect-silent", action="store_true")
    ap.add_argument("--nmi-after", metavar="RE",
                    help="inject one non-maskable interrupt (the monitor's nmi) as soon as COM1 "
                         "shows RE after the loader's jump")
    ap.add_argument("--break-at", type=lambda v: int(v, 0),
                    help="stop the VM when it first reaches this address and read the registers")
    ap.add_argument("--fill-screen-at", type=lambda v: int(v, 0), metavar="ADDR")
    ap.add_argument("--expect-break-reg", action="append", default=[],
                    help="EXPECTATION on a register at the breakpoint, as for --expect-field: ds=0x28")
    ap.add_argument("--expect-break-tables", action="store_true",
                    help="at the breakpoint (the 64-bit entry on the 32-bit road): the entry's "
                         "descriptor table, task and LDT registers and identity page tables")
    ap.add_argument("--expect-copy-over", type=lambda v: int(v, 0), metavar="OFFSET",
                    help="the running copy (from the image's layout) covers output + OFFSET: a case "
                         "built on a layout edge fails once the edge has moved")
    ap.add_argument("--vga", default="std", help="QEMU's -vga (none: no display)")
    ap.add_argument("--device", action="append", default=[], help="a further QEMU -device")
    ap.add_argument("--expect-fb", action="store_true",
                    help="at the breakpoint: the screen record describes the standard VGA's mode")
    ap.add_argument("--expect-candidate", metavar="ELF|EXTENT",
                    help="the base is a place the randomisation may choose for a kernel of this "
                         "run extent (a number, or the kernel's ELF file; the image's unpacked "
                         "size counts when it is larger)")
    args = ap.parse_args()
    if args.efi_loader:
        args.road = "efi"
    if args.idle_timeout is None:
        args.idle_timeout = 90 if args.road in ("efi", "pe") else 30
    if args.road == "loader" and not args.loader:
        ap.error("the loader road needs --loader")
    if args.road == "efi" and args.initrd:
        ap.error("the EFI test loader takes no initrd")
    screen_keys = [k.rsplit("=", 1) for k in args.screen_key]
    if (args.expect_break_reg or args.expect_break_tables or args.expect_fb) and args.break_at is None:
        ap.error("--expect-break-reg, --expect-break-tables and --expect-fb need --break-at")
    if args.fill_screen_at is not None and args.break_at is not None:
        ap.error("--fill-screen-at and --break-at both need the gdbstub: one of them at a time")
    candidate_extent = None
    copy_layout = None
    if args.expect_candidate:
        # Read now: a signed or changed image lives in the work folder, gone by the judging.
        copy_layout = image_copy_layout(args.image)
        candidate_alignment = image_load_alignment(args.image)
        number = as_number(args.expect_candidate)
        candidate_extent = number if number is not None else elf_run_extent(args.expect_candidate)
        candidate_extent = max(candidate_extent, image_unpacked_size(args.image))
    if args.expect_com2 or args.expect_com2_not:
        args.com2 = True
    args.loader_args = expand_footprint_end(args.loader_args, args.image)

    os.makedirs(args.log_dir, exist_ok=True)
    log = os.path.join(args.log_dir, args.name + ".log")
    log2 = os.path.join(args.log_dir, args.name + ".com2.log")
    work = tempfile.mkdtemp(prefix="orvik-boot-")
    monitor_path = os.path.join(work, "monitor")
    gdb_path = os.path.join(work, "gdb")
    for p in (log, log2):
        if os.path.exists(p):
            os.remove(p)

    failures = []
    if args.sign or args.tamper is not None or args.pe_record_head is not None:
        args.image = pe_road.prepared_image(work, args)
        failures += pe_road.signing_problems(args, args.image)
    modules = [f"{os.path.abspath(args.image)} image"]
    cmdline = None
    if args.cmdline is not None:
        cmdline = args.cmdline
        cmd_file = os.path.join(work, "cmdline")
        with open(cmd_file, "w") as f:
            f.write(cmdline)
        modules.append(f"{cmd_file} cmdline")
    initrd_data = None
    if args.initrd:
        with open(args.initrd, "rb") as f:
            initrd_data = f.read()
        modules.append(f"{os.path.abspath(args.initrd)} initrd")
    for m in modules:
        if "," in m:
            sys.exit(f"module path with a comma: {m}")
    if args.road == "loader":
        boot = ["-kernel", os.path.abspath(args.loader), "-append", args.loader_args, "-initrd", ",".join(modules)]
    elif args.road == "kernel":
        boot = ["-kernel", os.path.abspath(args.image)]
        if cmdline is not None:
            boot += ["-append", cmdline]
        if args.initrd:
            boot += ["-initrd", os.path.abspath(args.initrd)]
    elif args.road == "efi":
        boot = efi_volume(work, args.efi_loader, args.image, args.loader_args, cmdline)
    elif args.road == "pe":
        machine, boot, cmdline = pe_road.pe_boot(work, args, cmdline)
        initrd_data = pe_road.expected_initrd(args) or initrd_data
    else:
        boot = ["-drive", f"file={os.path.abspath(args.image)},format=raw,if=ide,snapshot=on"]
    if args.bios:
        boot += ["-bios", args.bios]
    if args.road != "pe":
        machine = ["-machine", "pc"]
    if args.max_ram_below_4g:
        machine[1] += f",max-ram-below-4g={args.max_ram_below_4g}"

    qemu = [args.qemu] + machine + ["-m", args.memory, "-display", "none", "-no-reboot",
            "-nodefaults", "-vga", args.vga,
            "-serial", f"file:{log}"]
    if args.com2:
        qemu += ["-serial", f"file:{log2}"]
    qemu += ["-monitor", f"unix:{monitor_path},server,nowait",
             "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04"] + boot
    for device in args.device:
        qemu += ["-device", device]
    qemu += ["-accel", "kvm"] if args.kvm else ["-accel", "tcg"]
    if args.break_at is not None or args.fill_screen_at is not None:
        # Held at the reset vector until the breakpoint is in.
        qemu += ["-S", "-gdb", f"unix:{gdb_path},server,nowait"]
    if args.cpu:
        qemu += ["-cpu", args.cpu]
    if args.virtual_clock is not None and not args.kvm:  # KVM counts no instructions: real time then
        qemu += ["-icount", f"shift={args.virtual_clock},sleep=off", "-rtc", "clock=vm"]

    start = time.monotonic()
    deadline = start + args.timeout
    proc = subprocess.Popen(qemu, stdin=subprocess.DEVNULL, stderr=subprocess.PIPE)
    monitor = None
    halt_state = None  # None, or (consecutive halted readings, next check time)
    nmi_sent = False
    screen = ""
    screen_done = False
    serial_done = False
    next_screen = start
    keys_left = list(screen_keys)

    def tail_of(com1):
        """What the image wrote: after the loader's jump, or all of it on the other roads."""
        return after_jump(com1) if args.road in ("loader", "efi") else com1

    printed = 0
    last_size, last_change = -1, start
    break_regs = None
    break_problems = []
    vga_mode = None
    pci = None  # QEMU's PCI devices (EFI roads)
    try:
        try:
            monitor = Monitor(monitor_path, deadline, proc)
        except OSError:
            if not vm_ended(proc):
                raise
            monitor = None  # the VM ended before the monitor could be reached
        if monitor and args.road in ("efi", "pe"):
            # Identities, locations and ROM files do not change while the VM runs.
            pci = efi_devices.pci_devices(monitor.command("info qtree"))
        if args.fill_screen_at is not None and monitor:
            fill_screen_at(args.fill_screen_at, gdb_path, deadline, proc)
        if args.break_at is not None and monitor:
            break_regs, break_problems, screen, vga_mode = stop_and_look(args, gdb_path, deadline, proc, monitor,
                                                                         log, work)
        while True:
            status = proc.poll()
            text = read_text(log)
            if args.plain and len(text) > printed:
                sys.stdout.write(text[printed:])
                sys.stdout.flush()
                printed = len(text)
            size = len(text) + len(read_text(log2)) if args.com2 else len(text)
            now = time.monotonic()
            if size != last_size:
                last_size, last_change = size, now
            if status is not None:
                break
            watch_screen = args.expect_screen or keys_left or args.screen_until or args.halt_interrupts_on
            if monitor and watch_screen and now >= next_screen:
                screen = screen_text(monitor, work)
                next_screen = now + 0.5
                if keys_left and re.search(keys_left[0][0], screen):
                    monitor.command(f"sendkey {keys_left.pop(0)[1]}")
                elif not keys_left and args.screen_until and re.search(args.screen_until, screen):
                    screen_done = True
                    break
            if args.serial_until and re.search(args.serial_until, text, re.M):
                serial_done = True
                break
            if monitor and args.nmi_after and not nmi_sent and re.search(args.nmi_after, tail_of(text) or "", re.M):
                monitor.command("nmi")
                nmi_sent = True
            if args.expect_halt is not None:
                tail = tail_of(text)
                shown = tail is not None and args.expect_halt in tail
                if args.halt_interrupts_on:
                    shown = shown or args.expect_halt in screen
                if shown and (halt_state is None or now >= halt_state[1]):
                    ok, why = halted_with_interrupts_off(monitor, args.halt_interrupts_on)
                    count = (halt_state[0] + 1) if ok and halt_state else (1 if ok else 0)
                    halt_state = (count, now + 0.5)
                    if count >= 2:
                        break
            if now > deadline:
                failures.append(f"time-out after {args.timeout:.0f} s")
                break
            if now - last_change > args.idle_timeout and not (halt_state and halt_state[0]) and not watch_screen:
                failures.append(f"no serial output for {args.idle_timeout:.0f} s")
                break
            time.sleep(0.05)
    except OSError as e:
        # A VM that ends drops the monitor's connection, maybe in the middle
        # of a command: then the run is over and the log and the status judge
        # it; a connection lost while the VM runs on is a failure.
        if not vm_ended(proc):
            failures.append(f"monitor or gdbstub: {e}")
    finally:
        if monitor and proc.poll() is None and args.expect_screen and args.break_at is None:
            try:
                screen = screen_text(monitor, work)
            except OSError:
                pass
        if proc.poll() is None:
            try:
                if monitor:
                    monitor.sock.sendall(b"quit\n")
                proc.wait(timeout=5)
            except (OSError, subprocess.TimeoutExpired):
                proc.kill()
                proc.wait()
        if monitor:
            monitor.close()
        shutil.rmtree(work, ignore_errors=True)
    status = proc.returncode
    stderr = proc.stderr.read().decode(errors="replace") if proc.stderr else ""
    elapsed = time.monotonic() - start

    text = read_text(log)
    if args.plain:
        sys.stdout.write(text[printed:])
        if stderr:
            sys.stderr.write(stderr)
        return 0 if status == PASS_STATUS else 1

    halted = halt_state is not None and halt_state[0] >= 2
    if args.expect_halt is not None:
        if not halted and not failures:
            if status is not None:
                failures.append(f"QEMU ended (status {status}: a reset or an exit) instead of halting")
            else:
                failures.append("no halt" + ("" if args.halt_interrupts_on else " with interrupts off"))
        shown = args.expect_halt in (tail_of(text) or "")
        if args.halt_interrupts_on:
            shown = shown or args.expect_halt in screen
        if not shown:
            failures.append(f"message {args.expect_halt!r} missing" +
                            (" after the loader's jump" if args.road == "loader" else ""))
    elif args.serial_until:
        if not serial_done and not failures:
            failures.append(f"COM1 never showed /{args.serial_until}/ (status {status})")
    elif args.screen_until:
        if not screen_done and not failures:
            failures.append(f"the screen never showed /{args.screen_until}/ (status {status})")
    else:
        want = PASS_STATUS if args.expect_exit is None else args.expect_exit
        if not failures and status != want:
            why = " (the test loader failed)" if status == LOADER_FAILED_STATUS else ""
            failures.append(f"QEMU exit status {status}, expected {want}{why}")
    if args.expect_silent:
        tail = tail_of(text)
        if tail is None:
            failures.append("the loader never jumped")
        elif tail.strip():
            failures.append(f"output after the loader's jump: {tail.strip()[:200]!r}")
    if args.nmi_after and not nmi_sent:
        failures.append(f"COM1 never showed /{args.nmi_after}/: no NMI sent")
    failures += pattern_failures("COM1", text, args.expect, args.expect_not)
    failures += pattern_failures("screen", screen, args.expect_screen, [])
    failures += pattern_failures("COM2", read_text(log2), args.expect_com2, args.expect_com2_not)
    fields = parse_report(text)
    if args.break_at is not None:
        if break_regs is None:
            failures.append(f"the VM never stopped at {args.break_at:#x}")
        else:
            for name, value in break_regs.items():
                fields[f"break.{name}"] = hex(value)
            failures += break_problems
            if args.expect_break_tables:
                failures += kernel_table_problems(fields)
        args.expect_field += [f"break.{expectation}" for expectation in args.expect_break_reg]
    if candidate_extent is not None:
        failures += candidate_problems(fields, candidate_extent, copy_layout, candidate_alignment)
    if args.expect_copy_over is not None:
        distance, footprint = image_copy_layout(args.image)
        if not distance <= args.expect_copy_over < footprint:
            failures.append(f"the copy [output + {distance:#x}, output + {footprint:#x}) does not cover "
                            f"output + {args.expect_copy_over:#x}")
    for expectation in args.expect_field:
        why = check_field(expectation, fields)
        if why:
            failures.append(why)
    extra_records = 0
    if args.road in ("efi", "pe") and "efi_map.count_lines" in fields:
        below_4g = memory_size(args.max_ram_below_4g) if args.max_ram_below_4g else None
        problems, extra_records = efi_problems(fields, memory_size(args.memory), below_4g)
        failures += problems
    elif args.road in ("efi", "pe") and "firmware.tag" in fields:
        failures.append("the kernel found no firmware memory map")
    if args.road in ("efi", "pe") and "fb.kind" in fields:
        if pci is None:
            failures.append("no device list from QEMU's monitor to judge the PCI ROM records by")
        else:
            first = int(fields.get("tl.setup_record.count_lines", "0"))
            problems, pci_records = efi_devices.pci_rom_problems(fields, pci, first)
            failures += problems
            extra_records += pci_records
    if args.expect_fb and break_regs is not None:
        failures += efi_devices.frame_buffer_problems(fields, vga_mode)
    failures += handoff_checks(fields, cmdline, initrd_data, args.road in ("loader", "efi"), extra_records)
    if args.expect_e820_ram is not None:
        failures += e820_ram_problems(fields, args.expect_e820_ram)

    print(f"{args.name}: {elapsed:.1f} s, QEMU status {status}, log {log}")
    if failures:
        for f in failures:
            print("FAIL: " + f)
        if stderr.strip():
            print("QEMU stderr:\n" + stderr.strip())
        print("---- COM1 (last 40 lines) ----")
        print("\n".join(text.splitlines()[-40:]))
        if screen.strip():
            print("---- screen ----")
            print(screen.rstrip())
        return 1
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
