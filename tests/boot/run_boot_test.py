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
  --vga TYPE, --device DEVICE  QEMU's display (std by default) and more devices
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
import sys

import pe_road
from image_layout import elf_run_extent, expand_footprint_end, image_copy_layout, image_load_alignment, \
    image_unpacked_size
from judges.breakpoint import breakpoint_problems, field_expectations
from judges.copy_layout import copy_over_problems
from judges.devices import frame_buffer_judgement, pci_rom_judgement
from judges.ending import PASS_STATUS, after_jump_problems, ending_problems
from judges.field_expectations import field_problems
from judges.handoff import handoff_checks
from judges.memory_map import e820_ram_problems, firmware_map_judgement
from judges.patterns import pattern_failures
from judges.random_base import candidate_problems
from report_lines import as_number, parse_report, read_text
from vm.command import Handover, RunFiles, qemu_command, road_options
from vm.watch import run_vm


def road_and_screen_options(ap):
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


def image_and_machine_options(ap):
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


def expectation_options(ap):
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


def parse_options():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    road_and_screen_options(ap)
    image_and_machine_options(ap)
    expectation_options(ap)
    args = ap.parse_args()
    if args.efi_loader:
        args.road = "efi"
    if args.idle_timeout is None:
        args.idle_timeout = 90 if args.road in ("efi", "pe") else 30
    if args.road == "loader" and not args.loader:
        ap.error("the loader road needs --loader")
    if args.road == "efi" and args.initrd:
        ap.error("the EFI test loader takes no initrd")
    if (args.expect_break_reg or args.expect_break_tables or args.expect_fb) and args.break_at is None:
        ap.error("--expect-break-reg, --expect-break-tables and --expect-fb need --break-at")
    if args.fill_screen_at is not None and args.break_at is not None:
        ap.error("--fill-screen-at and --break-at both need the gdbstub: one of them at a time")
    return args


def candidate_inputs(args):
    """--expect-candidate: (run extent, (copy distance, load footprint), load
    alignment) of the image; None when not asked."""
    if not args.expect_candidate:
        return None
    # Read now: a signed or changed image lives in the work folder, gone by the judging.
    copy_layout = image_copy_layout(args.image)
    alignment = image_load_alignment(args.image)
    number = as_number(args.expect_candidate)
    extent = number if number is not None else elf_run_extent(args.expect_candidate)
    return max(extent, image_unpacked_size(args.image)), copy_layout, alignment


def prepared_pe_image(args, work):
    """The PE road's signed or damaged copy of the image; the signature's problems."""
    if args.sign or args.tamper is not None or args.pe_record_head is not None:
        args.image = pe_road.prepared_image(work, args)
        return pe_road.signing_problems(args, args.image)
    return []


def judgement(args, run, text, files, handover, candidate, failed_already):
    """Every judge, in the order their messages are printed."""
    failures = ending_problems(args, run, text, failed_already)
    failures += after_jump_problems(args, run, text)
    failures += pattern_failures("COM1", text, args.expect, args.expect_not)
    failures += pattern_failures("screen", run.screen, args.expect_screen, [])
    failures += pattern_failures("COM2", read_text(files.log2), args.expect_com2, args.expect_com2_not)
    fields = parse_report(text)
    if args.break_at is not None:
        failures += breakpoint_problems(args, run, fields)
    if candidate is not None:
        extent, copy_layout, alignment = candidate
        failures += candidate_problems(fields, extent, copy_layout, alignment)
    if args.expect_copy_over is not None:
        failures += copy_over_problems(args.image, args.expect_copy_over)
    failures += field_problems(field_expectations(args), fields)
    problems, map_records = firmware_map_judgement(args, fields)
    failures += problems
    problems, rom_records = pci_rom_judgement(args, run, fields)
    failures += problems
    failures += frame_buffer_judgement(args, run, fields)
    failures += handoff_checks(fields, handover.cmdline, handover.initrd_data, args.road in ("loader", "efi"),
                               map_records + rom_records)
    if args.expect_e820_ram is not None:
        failures += e820_ram_problems(fields, args.expect_e820_ram)
    return failures


def plain_end(run, text):
    """--plain: the rest of COM1 and QEMU's complaints; 0 when the kernel passed."""
    sys.stdout.write(text[run.printed:])
    if run.stderr:
        sys.stderr.write(run.stderr)
    return 0 if run.status == PASS_STATUS else 1


def verdict(args, run, log, text, failures):
    """PASS, or every failure with QEMU's complaints, the end of COM1 and the screen."""
    print(f"{args.name}: {run.elapsed:.1f} s, QEMU status {run.status}, log {log}")
    if failures:
        for f in failures:
            print("FAIL: " + f)
        if run.stderr.strip():
            print("QEMU stderr:\n" + run.stderr.strip())
        print("---- COM1 (last 40 lines) ----")
        print("\n".join(text.splitlines()[-40:]))
        if run.screen.strip():
            print("---- screen ----")
            print(run.screen.rstrip())
        return 1
    print("PASS")
    return 0


def main():
    args = parse_options()
    candidate = candidate_inputs(args)
    if args.expect_com2 or args.expect_com2_not:
        args.com2 = True
    args.loader_args = expand_footprint_end(args.loader_args, args.image)
    files = RunFiles(args)
    failures = prepared_pe_image(args, files.work)
    handover = Handover(args, files.work)
    machine, boot = road_options(args, files.work, handover)
    run = run_vm(args, qemu_command(args, files, machine, boot), files)
    failures += run.failures
    text = read_text(files.log)
    if args.plain:
        return plain_end(run, text)
    failures += judgement(args, run, text, files, handover, candidate, bool(failures))
    return verdict(args, run, files.log, text, failures)


if __name__ == "__main__":
    sys.exit(main())
