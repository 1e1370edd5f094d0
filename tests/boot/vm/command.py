"""QEMU's command line for one run: the files the run keeps and uses (serial
logs, work folder, sockets), what is handed over (command line, initrd, the
test loader's modules), the road's boot options and the machine."""
import os
import sys
import tempfile

import pe_road
from vm.efi_volume import efi_volume


class RunFiles:
    """The serial logs (kept in --log-dir) and the work folder (removed after
    the run) with the monitor's and the gdbstub's sockets in it."""

    def __init__(self, args):
        os.makedirs(args.log_dir, exist_ok=True)
        self.log = os.path.join(args.log_dir, args.name + ".log")
        self.log2 = os.path.join(args.log_dir, args.name + ".com2.log")
        self.work = tempfile.mkdtemp(prefix="orvik-boot-")
        self.monitor = os.path.join(self.work, "monitor")
        self.gdb = os.path.join(self.work, "gdb")
        for p in (self.log, self.log2):
            if os.path.exists(p):
                os.remove(p)


class Handover:
    """What the run hands over: the command line and the initrd's bytes the
    kernel must find (None: none), and the test loader's modules."""

    def __init__(self, args, work):
        self.modules = [f"{os.path.abspath(args.image)} image"]
        self.cmdline = None
        if args.cmdline is not None:
            self.cmdline = args.cmdline
            cmd_file = os.path.join(work, "cmdline")
            with open(cmd_file, "w") as f:
                f.write(self.cmdline)
            self.modules.append(f"{cmd_file} cmdline")
        self.initrd_data = None
        if args.initrd:
            with open(args.initrd, "rb") as f:
                self.initrd_data = f.read()
            self.modules.append(f"{os.path.abspath(args.initrd)} initrd")
        for m in self.modules:
            if "," in m:
                sys.exit(f"module path with a comma: {m}")


def road_options(args, work, handover):
    """QEMU's machine and boot options for the road; on the PE road the
    command line and initrd the kernel must find become the road's own."""
    machine = ["-machine", "pc"]
    if args.road == "loader":
        boot = ["-kernel", os.path.abspath(args.loader), "-append", args.loader_args,
                "-initrd", ",".join(handover.modules)]
    elif args.road == "kernel":
        boot = ["-kernel", os.path.abspath(args.image)]
        if handover.cmdline is not None:
            boot += ["-append", handover.cmdline]
        if args.initrd:
            boot += ["-initrd", os.path.abspath(args.initrd)]
    elif args.road == "efi":
        boot = efi_volume(work, args.efi_loader, args.image, args.loader_args, handover.cmdline)
    elif args.road == "pe":
        machine, boot, handover.cmdline = pe_road.pe_boot(work, args, handover.cmdline)
        handover.initrd_data = pe_road.expected_initrd(args) or handover.initrd_data
    else:
        boot = ["-drive", f"file={os.path.abspath(args.image)},format=raw,if=ide,snapshot=on"]
    if args.bios:
        boot += ["-bios", args.bios]
    if args.max_ram_below_4g:
        machine[1] += f",max-ram-below-4g={args.max_ram_below_4g}"
    return machine, boot


def qemu_command(args, files, machine, boot):
    """The whole command: serial ports into the logs, the monitor on its
    socket, the exit device, the boot options, and the gdbstub when held."""
    qemu = [args.qemu] + machine + ["-m", args.memory, "-display", "none", "-no-reboot",
                                    "-nodefaults", "-vga", args.vga,
                                    "-serial", f"file:{files.log}"]
    if args.com2:
        qemu += ["-serial", f"file:{files.log2}"]
    qemu += ["-monitor", f"unix:{files.monitor},server,nowait",
             "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04"] + boot
    for device in args.device:
        qemu += ["-device", device]
    qemu += ["-accel", "kvm"] if args.kvm else ["-accel", "tcg"]
    if args.break_at is not None or args.fill_screen_at is not None:
        # Held at the reset vector until the breakpoint is in.
        qemu += ["-S", "-gdb", f"unix:{files.gdb},server,nowait"]
    if args.cpu:
        qemu += ["-cpu", args.cpu]
    if args.virtual_clock is not None and not args.kvm:  # KVM counts no instructions: real time then
        qemu += ["-icount", f"shift={args.virtual_clock},sleep=off", "-rtc", "clock=vm"]
    return qemu
