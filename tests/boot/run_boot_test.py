#!/usr/bin/env python3
"""Boots a boot image in QEMU through the test loader and judges the run.

The serial console (COM1, and COM2 when asked) is kept in a log per run.
Judging, all of which must hold:
  --expect-exit N          QEMU's exit status (default 33: the test kernel passed)
  --expect-field SPEC      a field of an "ORVIK-TK"/"ORVIK-TL" report line (below)
  --expect RE / --expect-not RE          on the COM1 text
  --expect-com2 RE / --expect-com2-not RE on the COM2 text
  --expect-halt [MESSAGE]  MESSAGE appears (after the loader's jump), then the
                           processor stays halted with interrupts off
  --expect-silent          nothing on COM1 after the loader's jump line
Hand-off checks run by themselves whenever the test kernel reports the item:
block address in RSI, command line, initrd (size and FNV-1a 64 sum of the
file), setup records (address, type, length, sum of the loader's pattern),
e820 count.

Field SPEC: KEY OP VALUE. KEY is TAG.FIELD for the first line of a tag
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

PASS_STATUS = 33  # isa-debug-exit 0x10
LOADER_FAILED_STATUS = 65

LINE_RE = re.compile(r"^ORVIK-(TK|TL) (\S+)(.*)$")
FIELD_RE = re.compile(r'(\w+)=("(?:[^"\\]|\\.)*"|\S*)')
SPEC_RE = re.compile(r"^(?P<key>[\w.]+?)(?P<op>!=|<=|>=|=|<|>|~|[%&](?P<mod>\w+)=)(?P<value>.*)$")


def fnv1a64(data):
    h = 0xcbf29ce484222325
    for b in data:
        h = ((h ^ b) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    return h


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


def check_field(spec, fields):
    """None when the expectation holds, else the reason."""
    m = SPEC_RE.match(spec)
    if not m:
        return f"bad field expectation {spec!r}"
    key, op, want = m.group("key"), m.group("op"), m.group("value")
    if want.startswith("@"):
        if want[1:] not in fields:
            return f"{spec}: no field {want[1:]}"
        want = fields[want[1:]]
    if key not in fields:
        return f"{spec}: no field {key} in the report"
    have = fields[key]
    hn, wn = as_number(have), as_number(want)
    if op == "~":
        ok = re.search(want, have) is not None
    elif op[0] in "%&":
        mod = as_number(m.group("mod"))
        if hn is None or wn is None or not mod:
            return f"{spec}: {key}={have} is not a number"
        ok = (hn % mod if op[0] == "%" else hn & mod) == wn
    elif op in ("=", "!="):
        eq = (hn == wn) if hn is not None and wn is not None else have == want
        ok = eq if op == "=" else not eq
    else:
        if hn is None or wn is None:
            return f"{spec}: {key}={have} is not a number"
        ok = {"<": hn < wn, "<=": hn <= wn, ">": hn > wn, ">=": hn >= wn}[op]
    return None if ok else f"{spec}: {key} is {have}"


def handoff_checks(fields, cmdline, initrd_data):
    """Compare what the test kernel found with what the loader handed over."""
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
        same("block.cmdline_addr", fields.get("tl.cmdline.addr", "0"), "command-line address")
        if cmdline is not None and "block.cmdline" in fields:
            same("block.cmdline", cmdline, "command line")
    if initrd_data is not None:
        if "initrd.size" in fields:
            same("initrd.addr", fields.get("tl.initrd.addr"), "initrd address")
            same("initrd.size", hex(len(initrd_data)), "initrd size")
            same("initrd.sum", hex(fnv1a64(initrd_data)), "initrd sum")
    elif "initrd.size" in fields:
        same("initrd.size", "0", "initrd size without an initrd")
    records = int(fields.get("tl.setup_record.count_lines", "0"))
    if records and "setup_record.count_lines" in fields:
        got = int(fields["setup_record.count_lines"])
        if got != records:
            problems.append(f"setup records: kernel reports {got}, loader made {records}")
        for k in range(min(got, records)):
            same(f"setup_record.{k}.addr", fields[f"tl.setup_record.{k}.addr"], f"record {k} address")
            same(f"setup_record.{k}.type", fields[f"tl.setup_record.{k}.type"], f"record {k} type")
            same(f"setup_record.{k}.bytes", fields[f"tl.setup_record.{k}.bytes"], f"record {k} length")
            same(f"setup_record.{k}.sum", hex(fnv1a64(record_payload(k))), f"record {k} sum")
    if "tl.e820.count" in fields:
        same("e820.count", fields["tl.e820.count"], "e820 count")
    return problems


class Monitor:
    """HMP over a unix socket."""

    def __init__(self, path, deadline, proc):
        while True:
            try:
                self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                self.sock.connect(path)
                break
            except OSError:
                self.sock.close()
                # A VM that has already ended leaves no monitor to wait for.
                if time.monotonic() > deadline or proc.poll() is not None:
                    raise
                time.sleep(0.05)
        self.sock.settimeout(10)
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


def halted_with_interrupts_off(monitor):
    regs = monitor.command("info registers")
    hlt = re.search(r"\bHLT=(\d)", regs)
    efl = re.search(r"\b[ER]FL=([0-9a-fA-F]+)", regs)  # EFL in 32-bit mode, RFL in 64-bit
    if not hlt or not efl:
        return False, "no HLT/flags in info registers"
    if hlt.group(1) != "1":
        return False, "not halted"
    if int(efl.group(1), 16) & 0x200:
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


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--qemu", default="qemu-system-x86_64")
    ap.add_argument("--loader", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--loader-args", default="", help="test loader options, e.g. 'mode=64 run=0x1000000'")
    ap.add_argument("--cmdline", help="kernel command line (none when not given)")
    ap.add_argument("--initrd")
    ap.add_argument("--memory", default="3G")
    ap.add_argument("--cpu")
    ap.add_argument("--kvm", action="store_true")
    ap.add_argument("--com2", action="store_true", help="give the VM a second serial port")
    ap.add_argument("--name", default="boot")
    ap.add_argument("--log-dir", default=".")
    ap.add_argument("--timeout", type=float, default=120)
    ap.add_argument("--idle-timeout", type=float, default=30, help="longest stretch without serial output")
    ap.add_argument("--plain", action="store_true")
    ap.add_argument("--expect-exit", type=int)
    ap.add_argument("--expect-field", action="append", default=[])
    ap.add_argument("--expect", action="append", default=[])
    ap.add_argument("--expect-not", action="append", default=[])
    ap.add_argument("--expect-com2", action="append", default=[])
    ap.add_argument("--expect-com2-not", action="append", default=[])
    ap.add_argument("--expect-halt", nargs="?", const="", help="MESSAGE; alone: a halt without a message")
    ap.add_argument("--expect-silent", action="store_true")
    args = ap.parse_args()
    if args.expect_com2 or args.expect_com2_not:
        args.com2 = True

    os.makedirs(args.log_dir, exist_ok=True)
    log = os.path.join(args.log_dir, args.name + ".log")
    log2 = os.path.join(args.log_dir, args.name + ".com2.log")
    work = tempfile.mkdtemp(prefix="orvik-boot-")
    monitor_path = os.path.join(work, "monitor")
    for p in (log, log2):
        if os.path.exists(p):
            os.remove(p)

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

    qemu = [args.qemu, "-machine", "pc", "-m", args.memory, "-display", "none", "-no-reboot",
            "-nodefaults", "-vga", "std",
            "-serial", f"file:{log}"]
    if args.com2:
        qemu += ["-serial", f"file:{log2}"]
    qemu += ["-monitor", f"unix:{monitor_path},server,nowait",
             "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04",
             "-kernel", os.path.abspath(args.loader), "-append", args.loader_args,
             "-initrd", ",".join(modules)]
    qemu += ["-accel", "kvm"] if args.kvm else ["-accel", "tcg"]
    if args.cpu:
        qemu += ["-cpu", args.cpu]

    start = time.monotonic()
    deadline = start + args.timeout
    proc = subprocess.Popen(qemu, stdin=subprocess.DEVNULL, stderr=subprocess.PIPE)
    monitor = None
    failures = []
    halt_state = None  # None, or (consecutive halted readings, next check time)
    printed = 0
    last_size, last_change = -1, start
    try:
        try:
            monitor = Monitor(monitor_path, deadline, proc)
        except OSError:
            if proc.poll() is None:
                raise
            monitor = None  # the VM ended before the monitor could be reached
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
            if args.expect_halt is not None:
                tail = after_jump(text)
                if tail is not None and args.expect_halt in tail and (halt_state is None or now >= halt_state[1]):
                    ok, why = halted_with_interrupts_off(monitor)
                    count = (halt_state[0] + 1) if ok and halt_state else (1 if ok else 0)
                    halt_state = (count, now + 0.5)
                    if count >= 2:
                        break
            if now > deadline:
                failures.append(f"time-out after {args.timeout:.0f} s")
                break
            if now - last_change > args.idle_timeout and not (halt_state and halt_state[0]):
                failures.append(f"no serial output for {args.idle_timeout:.0f} s")
                break
            time.sleep(0.05)
    except OSError as e:
        failures.append(f"monitor: {e}")
    finally:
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
                failures.append("no halt with interrupts off")
        if after_jump(text) is None or args.expect_halt not in (after_jump(text) or ""):
            failures.append(f"message {args.expect_halt!r} missing after the loader's jump")
    else:
        want = PASS_STATUS if args.expect_exit is None else args.expect_exit
        if not failures and status != want:
            why = " (the test loader failed)" if status == LOADER_FAILED_STATUS else ""
            failures.append(f"QEMU exit status {status}, expected {want}{why}")
    if args.expect_silent:
        tail = after_jump(text)
        if tail is None:
            failures.append("the loader never jumped")
        elif tail.strip():
            failures.append(f"output after the loader's jump: {tail.strip()[:200]!r}")
    for rx in args.expect:
        if not re.search(rx, text, re.M):
            failures.append(f"COM1 lacks /{rx}/")
    for rx in args.expect_not:
        if re.search(rx, text, re.M):
            failures.append(f"COM1 has /{rx}/")
    text2 = read_text(log2)
    for rx in args.expect_com2:
        if not re.search(rx, text2, re.M):
            failures.append(f"COM2 lacks /{rx}/")
    for rx in args.expect_com2_not:
        if re.search(rx, text2, re.M):
            failures.append(f"COM2 has /{rx}/")
    fields = parse_report(text)
    for spec in args.expect_field:
        why = check_field(spec, fields)
        if why:
            failures.append(why)
    failures += handoff_checks(fields, cmdline, initrd_data)

    print(f"{args.name}: {elapsed:.1f} s, QEMU status {status}, log {log}")
    if failures:
        for f in failures:
            print("FAIL: " + f)
        if stderr.strip():
            print("QEMU stderr:\n" + stderr.strip())
        print("---- COM1 (last 40 lines) ----")
        print("\n".join(text.splitlines()[-40:]))
        return 1
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
