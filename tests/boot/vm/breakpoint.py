"""--break-at: the held VM run up to one address and looked at there."""
import efi_devices
from judges.tables import identity_table_problems
from report_lines import parse_report, read_text
from vm.gdb_stub import GdbStub
from vm.monitor import monitor_registers, screen_text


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
