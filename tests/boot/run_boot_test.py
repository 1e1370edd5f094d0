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
import subprocess
import sys
import tempfile
import time

import efi_devices
import pe_road
from image_layout import elf_run_extent, expand_footprint_end, image_copy_layout, image_load_alignment, \
    image_unpacked_size
from judges.field_expectations import check_field
from judges.handoff import handoff_checks
from judges.memory_map import e820_ram_problems, efi_problems, memory_size
from judges.patterns import pattern_failures
from judges.random_base import candidate_problems
from judges.tables import kernel_table_problems
from report_lines import after_jump, as_number, parse_report, read_text
from vm.breakpoint import stop_and_look
from vm.efi_volume import efi_volume
from vm.monitor import Monitor, halted_with_interrupts_off, screen_text, vm_ended
from vm.screen_fill import fill_screen_at

PASS_STATUS = 33  # isa-debug-exit 0x10
LOADER_FAILED_STATUS = 65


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
        copy_layout = image_copy_layout(args.image)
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
        failures += candidate_problems(fields, candidate_extent, copy_layout, image_load_alignment(args.image))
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
