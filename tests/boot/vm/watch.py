"""The watched run: QEMU started, its monitor (and gdbstub) attached, the
serial logs and the screen followed until the run is over (QEMU ends, the
processor stays halted, COM1 or the screen shows what ends the run, or a
time-out), then QEMU stopped and the work folder removed."""
import re
import shutil
import subprocess
import sys
import time

import efi_devices
from report_lines import image_text, read_text
from vm.breakpoint import stop_and_look
from vm.monitor import Monitor, halted_with_interrupts_off, screen_text, vm_ended
from vm.screen_fill import fill_screen_at


class Outcome:
    """What the run leaves for the judges."""

    def __init__(self):
        self.status = None  # QEMU's exit status
        self.stderr = ""
        self.elapsed = 0.0
        self.failures = []  # of the run itself: time-outs, a lost monitor
        self.screen = ""  # the text screen last read
        self.halted = False  # seen halted twice in a row after the message
        self.serial_done = False  # COM1 showed --serial-until
        self.screen_done = False  # the screen showed --screen-until
        self.nmi_sent = False
        self.break_regs = None  # registers at --break-at
        self.break_problems = []
        self.vga_mode = None  # the standard VGA's mode at --break-at (--expect-fb)
        self.pci = None  # QEMU's PCI devices (EFI roads)
        self.printed = 0  # how much of COM1 --plain has copied


def run_vm(args, qemu, files):
    """Runs QEMU to the end of the run; the Outcome."""
    out = Outcome()
    start = time.monotonic()
    proc = subprocess.Popen(qemu, stdin=subprocess.DEVNULL, stderr=subprocess.PIPE)
    watch = Watch(args, files, proc, out, start)
    try:
        try:
            watch.attach()
            while not watch.over():
                time.sleep(0.05)
        except OSError as e:
            # A VM that ends drops the monitor's connection, maybe in the middle
            # of a command: then the run is over and the log and the status judge
            # it; a connection lost while the VM runs on is a failure.
            if not vm_ended(proc):
                out.failures.append(f"monitor or gdbstub: {e}")
    finally:
        watch.stop()
        shutil.rmtree(files.work, ignore_errors=True)
    out.status = proc.returncode
    out.stderr = proc.stderr.read().decode(errors="replace") if proc.stderr else ""
    out.elapsed = time.monotonic() - start
    out.halted = watch.halt_state is not None and watch.halt_state[0] >= 2
    return out


class Watch:
    """One look at the run every 50 ms, each part of it a method."""

    def __init__(self, args, files, proc, out, start):
        self.args, self.files, self.proc, self.out = args, files, proc, out
        self.deadline = start + args.timeout
        self.monitor = None
        self.halt_state = None  # None, or (consecutive halted readings, next check time)
        self.next_screen = start
        self.keys_left = [k.rsplit("=", 1) for k in args.screen_key]
        self.key_pattern_seen = False  # the next key's pattern was on the last look
        self.last_size, self.last_change = -1, start
        self.screen_watched = False  # this look's: the screen is read, no idle time-out

    def attach(self):
        """The monitor, then what is done before the VM runs freely: the
        device list, the screen fill or the breakpoint look."""
        args, files, out = self.args, self.files, self.out
        try:
            self.monitor = Monitor(files.monitor, self.deadline, self.proc)
        except OSError:
            if not vm_ended(self.proc):
                raise
            self.monitor = None  # the VM ended before the monitor could be reached
        if self.monitor and args.road in ("efi", "pe"):
            # Identities, locations and ROM files do not change while the VM runs.
            out.pci = efi_devices.pci_devices(self.monitor.command("info qtree"))
        if args.fill_screen_at is not None and self.monitor:
            fill_screen_at(args.fill_screen_at, files.gdb, self.deadline, self.proc)
        if args.break_at is not None and self.monitor:
            out.break_regs, out.break_problems, out.screen, out.vga_mode = stop_and_look(
                args, files.gdb, self.deadline, self.proc, self.monitor, files.log, files.work)

    def watching_screen(self):
        args = self.args
        return args.expect_screen or self.keys_left or args.screen_until or args.halt_interrupts_on

    def over(self):
        """One look; whether the run is over."""
        status = self.proc.poll()
        text = read_text(self.files.log)
        now = self.follow_logs(text)
        if status is not None:
            return True
        self.screen_watched = self.watching_screen()
        if self.screen_step(now) or self.serial_step(text):
            return True
        self.nmi_step(text)
        return self.halt_step(text, now) or self.time_out(now)

    def follow_logs(self, text):
        """--plain's copy of COM1, and when the serial ports last grew; the time now."""
        args, out = self.args, self.out
        if args.plain and len(text) > out.printed:
            sys.stdout.write(text[out.printed:])
            sys.stdout.flush()
            out.printed = len(text)
        size = len(text) + len(read_text(self.files.log2)) if args.com2 else len(text)
        now = time.monotonic()
        if size != self.last_size:
            self.last_size, self.last_change = size, now
        return now

    def screen_step(self, now):
        """Reads the screen twice a second when it is watched, presses the
        next key once its pattern has shown on two looks in a row (a prompt
        may empty the keyboard buffer just after it is written, so a key
        pressed at its first sight can be lost); true once --screen-until
        shows."""
        args, out = self.args, self.out
        if not (self.monitor and self.screen_watched and now >= self.next_screen):
            return False
        out.screen = screen_text(self.monitor, self.files.work)
        self.next_screen = now + 0.5
        if self.keys_left:
            shown = re.search(self.keys_left[0][0], out.screen) is not None
            if shown and self.key_pattern_seen:
                self.monitor.command(f"sendkey {self.keys_left.pop(0)[1]}")
                shown = False
            self.key_pattern_seen = shown
        elif args.screen_until and re.search(args.screen_until, out.screen):
            out.screen_done = True
            return True
        return False

    def serial_step(self, text):
        if self.args.serial_until and re.search(self.args.serial_until, text, re.M):
            self.out.serial_done = True
            return True
        return False

    def nmi_step(self, text):
        args, out = self.args, self.out
        if self.monitor and args.nmi_after and not out.nmi_sent and \
                re.search(args.nmi_after, image_text(args.road, text) or "", re.M):
            self.monitor.command("nmi")
            out.nmi_sent = True

    def halt_step(self, text, now):
        """Once the message shows, the halt state twice a second; true after
        two halted readings in a row."""
        args = self.args
        if args.expect_halt is None:
            return False
        tail = image_text(args.road, text)
        shown = tail is not None and args.expect_halt in tail
        if args.halt_interrupts_on:
            shown = shown or args.expect_halt in self.out.screen
        if shown and (self.halt_state is None or now >= self.halt_state[1]):
            ok, why = halted_with_interrupts_off(self.monitor, args.halt_interrupts_on)
            count = (self.halt_state[0] + 1) if ok and self.halt_state else (1 if ok else 0)
            self.halt_state = (count, now + 0.5)
            if count >= 2:
                return True
        return False

    def time_out(self, now):
        """The whole run's time-out, and the one for silence on the serial
        ports (not while halted or while the screen is watched)."""
        args = self.args
        if now > self.deadline:
            self.out.failures.append(f"time-out after {args.timeout:.0f} s")
            return True
        if now - self.last_change > args.idle_timeout and not (self.halt_state and self.halt_state[0]) \
                and not self.screen_watched:
            self.out.failures.append(f"no serial output for {args.idle_timeout:.0f} s")
            return True
        return False

    def stop(self):
        """The last screen when it is judged, then QEMU told to quit (or killed)."""
        args, proc, monitor = self.args, self.proc, self.monitor
        if monitor and proc.poll() is None and args.expect_screen and args.break_at is None:
            try:
                self.out.screen = screen_text(monitor, self.files.work)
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
