"""A small client of QEMU's gdb stub (the GDB remote serial protocol over a
Unix socket): breakpoints, registers, memory, and monitor commands. Just
what bench/guest_phases.py needs; x86-64 register numbers."""
import socket

RSP = 7
RIP = 16
RAX = 0


class GdbRemote:
    def __init__(self, path, timeout):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(timeout)
        self.sock.connect(path)
        self.buffer = b""

    def close(self):
        self.sock.close()

    def _byte(self):
        if not self.buffer:
            self.buffer = self.sock.recv(65536)
            if not self.buffer:
                raise EOFError("the gdb stub closed the connection")
        b, self.buffer = self.buffer[:1], self.buffer[1:]
        return b

    def _send(self, body):
        data = body.encode()
        self.sock.sendall(b"$" + data + b"#%02x" % (sum(data) & 0xFF))

    def _reply(self):
        """The next packet's body; acknowledgements and stray bytes before it are skipped."""
        while self._byte() != b"$":
            pass
        body = bytearray()
        while (b := self._byte()) != b"#":
            body += b
        self._byte(), self._byte()  # checksum: the stub's transport is reliable
        self.sock.sendall(b"+")
        return body.decode(errors="replace")

    def request(self, body):
        self._send(body)
        return self._reply()

    def ok(self, body):
        reply = self.request(body)
        if reply != "OK":
            raise RuntimeError(f"gdb stub: {body!r} answered {reply!r}")

    def monitor(self, command):
        """A monitor (HMP) command's output."""
        self._send("qRcmd," + command.encode().hex())
        text = ""
        while (reply := self._reply()) != "OK":
            if reply.startswith("O") and reply != "OK":
                text += bytes.fromhex(reply[1:]).decode(errors="replace")
            elif reply.startswith("E") or reply == "":
                raise RuntimeError(f"gdb stub: monitor {command!r} answered {reply!r}")
            else:
                text += bytes.fromhex(reply).decode(errors="replace")
        return text

    def register(self, number):
        # QEMU's stub answers no "p" packet: all registers, 8 bytes each in long mode.
        text = self.request("g")
        return int.from_bytes(bytes.fromhex(text[number * 16:number * 16 + 16]), "little")

    def read_u64(self, address):
        return int.from_bytes(bytes.fromhex(self.request(f"m{address:x},8")), "little")

    def break_at(self, address):
        self.ok(f"Z0,{address:x},1")

    def unbreak(self, address):
        self.ok(f"z0,{address:x},1")

    def cont(self):
        """Runs until the next stop; returns the stop reply ("T05..." at a
        breakpoint, "W.." or "X.." when the machine ended)."""
        return self.request("c")
