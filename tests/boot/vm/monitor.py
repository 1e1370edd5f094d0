"""QEMU's human monitor (HMP) over a unix socket, and what the runner reads
through it: registers, the halt state, the text screen."""
import os
import re
import socket
import subprocess
import time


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

