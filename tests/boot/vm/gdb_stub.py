"""QEMU's gdbstub over a unix socket."""
import re
import socket
import time

from vm.monitor import connect_unix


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
