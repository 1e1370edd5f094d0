"""The EFI roads' device records against QEMU's devices (efi_devices.py):
the PCI option ROM records, and at the breakpoint the frame buffer."""
import efi_devices


def pci_rom_judgement(args, run, fields):
    """(problems, the records the image added) whenever the kernel reports the block."""
    if args.road not in ("efi", "pe") or "fb.kind" not in fields:
        return [], 0
    if run.pci is None:
        return ["no device list from QEMU's monitor to judge the PCI ROM records by"], 0
    first = int(fields.get("tl.setup_record.count_lines", "0"))
    return efi_devices.pci_rom_problems(fields, run.pci, first)


def frame_buffer_judgement(args, run, fields):
    if args.expect_fb and run.break_regs is not None:
        return efi_devices.frame_buffer_problems(fields, run.vga_mode)
    return []
