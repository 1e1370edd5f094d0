"""The image's instructions phase by phase, in one guest boot, without a
byte added to the image: QEMU counts instructions (-icount shift=0, in
record mode so that the monitor's `info replay` reports the count), and
its gdb stub stops the guest at the image's entry, at the continuation in
the copy, and at the entry and the return of the decompressor's steps
(addresses from the part's link, pm.elf). A stop falls before the
instruction it is set on, so a phase is a difference of two counts."""
import os
import re
import subprocess
import time

import gdb_remote

# The steps decompress_kernel calls, in its order, with the phase each is.
STEPS = [("pick_output_address", "randomisation"), ("gzip_member_unpack", "inflation"),
         ("elf_segments_place", "placement"), ("relocation_table_apply", "relocation")]
PHASES = ["self-copy", "clean-up and console", "randomisation", "inflation", "placement", "relocation"]


def part_symbols(pm_elf):
    """Link offsets of the part's functions by plain name (no signature)."""
    out = subprocess.run(["nm", "-C", "--defined-only", pm_elf], check=True, capture_output=True, text=True).stdout
    symbols = {}
    for line in out.splitlines():
        value, _, name = line.split(" ", 2)
        symbols.setdefault(name.split("(", 1)[0], int(value, 16))
    return symbols


def instruction_count(gdb):
    text = gdb.monitor("info replay")
    m = re.search(r"instruction count = (\d+)", text)
    if not m:
        raise RuntimeError(f"no instruction count in {text!r}")
    return int(m.group(1))


def output_address(log):
    """The output address the test loader reports (the image derives the same)."""
    m = re.search(r"ORVIK-TL image .* output=(0x[0-9a-f]+)", open(log, errors="replace").read())
    if not m:
        raise RuntimeError("the loader's image line is not in the log")
    return int(m.group(1), 16)


def stops(gdb, symbols, run_address, copy_distance, log):
    """Runs the boot from the image's entry to the kernel's and returns the
    instruction count at each stop, by name: entry, copy (the continuation
    in the copy), NAME in and NAME out for decompress_kernel and its steps,
    kernel."""
    pending = {run_address + symbols["long_mode_entry_64"]: "entry"}
    for address in pending:
        gdb.break_at(address)
    counts = {}
    while "kernel" not in counts:
        reply = gdb.cont()
        if not reply.startswith("T"):
            raise RuntimeError(f"the guest ended before the kernel's entry ({reply!r})")
        rip = gdb.register(gdb_remote.RIP)
        what = pending.pop(rip, None)
        if what is None:
            raise RuntimeError(f"a stop at {rip:#x}, where none was set")
        gdb.unbreak(rip)
        counts[what] = instruction_count(gdb)
        if what == "entry":
            copy_base = output_address(log) + copy_distance
            pending[copy_base + symbols["after_copy_continue"]] = "copy"
            for name in ["decompress_kernel"] + [s for s, _ in STEPS]:
                pending[copy_base + symbols[name]] = name + " in"
            for address in pending:
                gdb.break_at(address)
        elif what.endswith(" in"):
            back = gdb.read_u64(gdb.register(gdb_remote.RSP))
            pending[back] = what[:-3] + " out"
            gdb.break_at(back)
        elif what == "decompress_kernel out":
            kernel = gdb.register(gdb_remote.RAX)
            pending[kernel] = "kernel"
            gdb.break_at(kernel)
    return counts


def phases(counts):
    """Instructions of each phase; they add up to the image's, entry to kernel."""
    steps = {phase: counts[name + " out"] - counts[name + " in"] for name, phase in STEPS}
    result = {"self-copy": counts["copy"] - counts["entry"]}
    # The rest: the start in the copy (zero area, descriptor table, exception
    # table), decompress_kernel's own code (the block's clean-up, console
    # set-up and lines) and the jump into the kernel.
    result["clean-up and console"] = counts["kernel"] - counts["copy"] - sum(steps.values())
    result.update(steps)
    result["image"] = counts["kernel"] - counts["entry"]
    return result


def phase_boot(qemu_command, log, pm_elf, run_address, copy_distance, workdir, pass_status):
    """One boot under the gdb stub; returns phases() of it. qemu_command
    is the benchmark's command without -icount."""
    socket_path = os.path.join(workdir, "gdb.sock")
    for stale in (socket_path, log):
        if os.path.exists(stale):
            os.remove(stale)
    command = qemu_command + [
        "-icount", f"shift=0,rr=record,rrfile={os.path.join(workdir, 'replay.bin')}",
        "-chardev", f"socket,id=gdb,path={socket_path},server=on,wait=off", "-gdb", "chardev:gdb", "-S"]
    vm = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + 30
        while not os.path.exists(socket_path):
            if vm.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError(f"QEMU did not open its gdb socket: {vm.stderr.read().decode()[-2000:]}")
            time.sleep(0.02)
        gdb = gdb_remote.GdbRemote(socket_path, timeout=600)
        try:
            counts = stops(gdb, part_symbols(pm_elf), run_address, copy_distance, log)
            try:
                gdb.cont()  # on to the test kernel's verdict
            except (EOFError, OSError):
                pass  # QEMU ends at the verdict without a last reply
        finally:
            gdb.close()
        rc = vm.wait(timeout=600)
    finally:
        if vm.poll() is None:
            vm.kill()
            vm.wait()
    if rc != pass_status:
        text = open(log, errors="replace").read()
        raise RuntimeError(f"phase boot ended with status {rc}:\n{text[-2000:]}")
    return phases(counts)
