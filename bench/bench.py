#!/usr/bin/env python3
"""The benchmark: the host time and the guest instructions of the image's
path to the kernel against zlib, and the memory the image claims, for a
sweep of kernel sizes. Run through scripts/bench.sh, which builds what is
needed first. Prints one table and the guest's phases; see bench/README.md
for what each column means."""
import argparse
import atexit
import os
import platform
import re
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time

import guest_phases

KERNELS_FULL = ["test_kernel_sweep_2", "test_kernel_sweep_8", "test_kernel_full", "test_kernel_sweep_32"]
KERNELS_SMOKE = ["test_kernel_small"]
CMDLINE = "earlyprintk=serial,ttyS0,115200"
PASS_STATUS = 33
LOADER_TOP = 0x800000  # the test loader's own address: a part at 1 MiB must end below it
# Two boots of one image execute the same instructions; more than this
# apart and the figure is not an instruction count.
GUEST_SPREAD_LIMIT = 0.001


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, capture_output=True, text=True, **kw).stdout


def mkimage(build, kernel_elf, image, temps, runs):
    """Builds the image `runs` times, timed, then once more, untimed, keeping
    the part's link (temps/pm.elf) for the phase boot; returns what the tool
    reports, with the wall time of each timed build."""
    seconds = []
    command = [f"{build}/tools/orvik-mkimage", "--kernel", kernel_elf, "--output", image,
               "--parts", f"{build}/image", "--verbose"]
    for _ in range(runs):
        start = time.perf_counter()
        run(command)
        seconds.append(time.perf_counter() - start)
    out = run(command + ["--keep-temps", temps])
    fields = {}
    for line in out.splitlines():
        m = re.match(r"^(\w[\w ]*?)\s+0x([0-9a-f]+)", line)
        if m:
            fields[m.group(1).replace(" ", "_")] = int(m.group(2), 16)
    with open(image, "rb") as f:
        head = f.read(0x268)
    fields["payload_start"], = struct.unpack_from("<I", head, 0x248)
    fields["part_bytes"] = struct.unpack_from("<I", head, 0x1f4)[0] * 16
    fields["seconds"] = seconds
    return fields


def host_figures(build, kernel_elf, input_offset, runs):
    out = run([f"{build}/bench/orvik-bench-host", "--runs", str(runs), f"{kernel_elf}@{input_offset:#x}"])
    line = next(l for l in out.splitlines() if l.startswith("host "))
    return {k: v for k, v in re.findall(r"(\w+)=(\S+)", line)}


def run_address_for(part_bytes):
    return 0x100000 if 0x100000 + part_bytes + 0x40000 <= LOADER_TOP else 0x4000000


def qemu_command(build, image, part_bytes, workdir, memory):
    """The guest's command, without -icount; returns it and its serial log."""
    log = os.path.join(workdir, "com1.log")
    cmd_file = os.path.join(workdir, "cmdline")
    with open(cmd_file, "w") as f:
        f.write(CMDLINE)
    # The bench module first: QEMU puts it right above the loader, below any part.
    modules = [f"{build}/bench/bench_module.bin bench", f"{os.path.abspath(image)} image", f"{cmd_file} cmdline"]
    append = f"mode=64 run={run_address_for(part_bytes):#x} tsc=1"
    return ["qemu-system-x86_64", "-machine", "pc", "-m", memory, "-display", "none", "-no-reboot",
            "-nodefaults", "-vga", "std", "-serial", f"file:{log}",
            "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04",
            "-kernel", f"{build}/test_loader/loader.elf", "-append", append,
            "-initrd", ",".join(modules), "-accel", "tcg"], log


def guest_once(build, image, part_bytes, workdir, memory):
    """Instructions from the loader's jump to the kernel's entry, and of the
    loader's reference inflation, in one boot."""
    qemu, log = qemu_command(build, image, part_bytes, workdir, memory)
    if os.path.exists(log):
        os.remove(log)
    # One instruction, one unit of virtual time (2^0 ns): the guest's TSC
    # counts the instructions executed, whatever the host's load.
    qemu += ["-icount", "shift=0"]
    rc = subprocess.run(qemu, stdin=subprocess.DEVNULL, capture_output=True, timeout=600).returncode
    text = open(log, errors="replace").read()
    if rc != PASS_STATUS:
        sys.exit(f"guest run of {image} ended with status {rc}:\n{text[-2000:]}")

    def field(pattern):
        m = re.search(pattern, text)
        if not m:
            sys.exit(f"guest run of {image}: no {pattern!r} in:\n{text[-2000:]}")
        return int(m.group(1), 16)

    inflate = field(r"ORVIK-TL inflate tsc=(0x[0-9a-f]+)")
    mark = field(r"ORVIK-TL tsc mark=(0x[0-9a-f]+)")
    jump = field(r"ORVIK-TL tsc jump=(0x[0-9a-f]+)")
    entry = field(r"ORVIK-TK tsc entry=(0x[0-9a-f]+)")
    # The loader writes the jump's line after reading the TSC for it: take
    # off what the line of the same form before it cost.
    return entry - jump - (jump - mark), inflate


def zlib_versions(build):
    """The system's zlib (the library the host program ran with) and the boot build's source."""
    boot = "?"
    for line in open(os.path.join(build, "CMakeCache.txt")):
        if line.startswith("ORVIK_ZLIB_SOURCE_DIR:"):
            src = line.split("=", 1)[1].strip()
            m = re.search(r'#define ZLIB_VERSION "([^"]+)"', open(os.path.join(src, "zlib.h")).read())
            boot = m.group(1) if m else "?"
    return boot


def machine():
    info = {}
    try:
        for line in open("/proc/cpuinfo"):
            key, _, value = line.partition(":")
            info.setdefault(key.strip(), value.strip())
    except OSError:
        pass
    model = f"{info.get('model name', '?')} (family {info.get('cpu family', '?')} model {info.get('model', '?')})"
    qemu = run(["qemu-system-x86_64", "--version"]).splitlines()[0]
    cc = run(["c++", "--version"]).splitlines()[0]
    return model, os.cpu_count(), qemu, cc


def spread(low, high, digits=2):
    return f"{low:.{digits}f}-{high:.{digits}f}"


def mib(n):
    return f"{n / 1048576:.2f}"


def signed(x):
    return f"{'-' if x < 0 else '+'} {abs(x):.3f}"


def linear_fit(xs, ys):
    """Slope, intercept and R^2 of the least-squares line."""
    if len(xs) < 2:
        return None
    mx, my = statistics.fmean(xs), statistics.fmean(ys)
    sxx = sum((x - mx) ** 2 for x in xs)
    sxy = sum((x - mx) * (y - my) for x, y in zip(xs, ys))
    slope = sxy / sxx
    icpt = my - slope * mx
    ss_res = sum((y - (slope * x + icpt)) ** 2 for x, y in zip(xs, ys))
    ss_tot = sum((y - my) ** 2 for y in ys)
    return slope, icpt, 1 - ss_res / ss_tot if ss_tot else 1.0


def check_guest_spread(name, guest):
    """Every boot of one image counts the same instructions, within the limit."""
    for what, values in (("image", [g[0] for g in guest]), ("reference", [g[1] for g in guest])):
        low, high = min(values), max(values)
        if high - low > GUEST_SPREAD_LIMIT * low:
            sys.exit(f"{name}: the {what}'s instruction counts of {len(values)} boots spread "
                     f"{low}-{high}, more than {GUEST_SPREAD_LIMIT:.1%}")


def check_phase_sum(name, phases, image_count):
    """The phase boot's count, entry to kernel, is the plain boots' count:
    only the loader's few instructions after its TSC read and the kernel's
    before its own lie between them."""
    if abs(phases["image"] - image_count) > GUEST_SPREAD_LIMIT * image_count:
        sys.exit(f"{name}: the phases add up to {phases['image']} instructions, the boots counted {image_count}")


def print_phases(rows):
    print("guest, phase by phase (one boot each, counted by QEMU's instruction count at gdb-stub stops):")
    print("thousands of instructions, and in brackets each phase's share of the reference inflation, %;")
    print("for the inflation, what it executes beyond the reference")
    names = guest_phases.PHASES
    hdr = f"{'kernel':<20} " + " ".join(f"{n:>20}" for n in names) + f" | {'image':>9} {'ref':>9} {'beyond':>7}"
    print(hdr)
    print("-" * len(hdr))
    for name, _, _, guest, phases in rows:
        if not phases:
            continue
        ref = statistics.median(g[1] for g in guest)
        cells = []
        for n in names:
            if n == "inflation":
                cell = f"{phases[n] / 1e3:.1f} ({(phases[n] - ref) / ref * 100:+.2f})"
            else:
                cell = f"{phases[n] / 1e3:.1f} ({phases[n] / ref * 100:.2f})"
            cells.append(f"{cell:>20}")
        beyond = (phases["image"] - ref) / ref * 100
        print(f"{name:<20} " + " ".join(cells) + f" | {phases['image'] / 1e3:>9.1f} {ref / 1e3:>9.1f} {beyond:>6.2f}%")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", required=True)
    ap.add_argument("--smoke", action="store_true", help="small kernel only, few runs (CI)")
    ap.add_argument("--host-runs", type=int)
    ap.add_argument("--guest-runs", type=int)
    ap.add_argument("--no-guest", action="store_true")
    ap.add_argument("--memory", default="1G", help="guest memory")
    args = ap.parse_args()
    build = os.path.abspath(args.build_dir)
    kernels = KERNELS_SMOKE if args.smoke else KERNELS_FULL
    host_runs = args.host_runs or (3 if args.smoke else 11)
    # The counts do not move from boot to boot; the boots beyond the first
    # are there to show that they do not.
    guest_runs = args.guest_runs or (2 if args.smoke else 5)
    mkimage_runs = 1 if args.smoke else 7
    workdir = tempfile.mkdtemp(prefix="orvik-bench-")
    atexit.register(shutil.rmtree, workdir, True)
    image_dir = os.path.join(build, "bench", "images")
    os.makedirs(image_dir, exist_ok=True)

    rows = []
    for name in kernels:
        elf = f"{build}/test_kernel/{name}.elf"
        image = os.path.join(image_dir, name + ".img")
        mem = mkimage(build, elf, image, os.path.join(image_dir, name), mkimage_runs)
        host = host_figures(build, elf, mem["copy_distance"] + mem["payload_start"], host_runs)
        rows.append((name, mem, host, [], {}))
    for _ in range(0 if args.no_guest else guest_runs):
        for name, mem, host, guest, _ in rows:
            image = os.path.join(image_dir, name + ".img")
            guest.append(guest_once(build, image, mem["part_bytes"], workdir, args.memory))
    for name, mem, host, guest, phases in rows:
        if not guest:
            continue
        check_guest_spread(name, guest)
        image = os.path.join(image_dir, name + ".img")
        qemu, log = qemu_command(build, image, mem["part_bytes"], workdir, args.memory)
        phases.update(guest_phases.phase_boot(qemu, log, os.path.join(image_dir, name, "pm.elf"),
                                              run_address_for(mem["part_bytes"]), mem["copy_distance"],
                                              workdir, PASS_STATUS))
        check_phase_sum(name, phases, statistics.median(g[0] for g in guest))

    model, cpus, qemu, cc = machine()
    print(f"machine: {model}, {cpus} CPUs, {platform.system()} {platform.release()}; "
          f"guest: {qemu}, accelerator tcg with -icount shift=0; host compiler: {cc}")
    sys_zlib = rows[0][2].get("zlib", "?")
    print(f"zlib: system {sys_zlib} (sysz), boot build {zlib_versions(build)} (bootz, and the image's)")
    print(f"host: median of {host_runs} runs, ms; guest: median of {guest_runs} boots, millions of instructions "
          f"(QEMU -icount shift=0: the guest's TSC counts instructions), command line \"{CMDLINE}\", "
          f"randomisation on; mkimage: median of {mkimage_runs} builds, s")
    print()
    hdr = (f"{'kernel':<20} {'unpk MiB':>8} {'gz MiB':>7} | {'path':>8} {'unpack':>8} {'pl+rel':>7} "
           f"{'bootz':>8} {'sysz':>8} {'memcpy':>7} {'ratio':>6} {'min-max':>11} | {'image Minsn':>11} {'ref Minsn':>10} "
           f"{'ratio':>6} {'min-max':>11} |"
           f" {'mkimage':>7} {'min-max':>11} | {'copy dist':>10} {'least':>10} {'margin':>7} {'footprint':>10} {'least fp':>10} {'inplace':>7}")
    print(hdr)
    print("-" * len(hdr))
    sizes, host_ms, guest_mi = [], [], []
    summary = {}
    for name, mem, host, guest, _ in rows:
        path, sysz, h_ratio = float(host["path_ms"]), float(host["sysz_ms"]), float(host["ratio"])
        unpacked = mem["unpacked_size"]
        least_cd = int(host["inplace_min"]) - mem["payload_start"]
        least_fp = max(mem["run_extent"], int(host["inplace_min"]) + mem["payload_bytes"])
        if guest:
            image_i = statistics.median(g[0] for g in guest)
            ref_i = statistics.median(g[1] for g in guest)
            g_ratios = [g[0] / g[1] for g in guest]
            g_ratio = statistics.median(g_ratios)
            gtxt = (f"{image_i / 1e6:>11.3f} {ref_i / 1e6:>10.3f} {g_ratio:>6.3f} "
                    f"{spread(min(g_ratios), max(g_ratios), 3):>11}")
            guest_mi.append(image_i / 1e6)
        else:
            g_ratio = None
            gtxt = f"{'-':>11} {'-':>10} {'-':>6} {'-':>11}"
        sizes.append(unpacked / 1048576)
        host_ms.append(path)
        summary[name] = (h_ratio, g_ratio)
        print(f"{name:<20} {mib(unpacked):>8} {mib(mem['payload_bytes']):>7} | {path:>8.2f} "
              f"{float(host['unpack_ms']):>8.2f} {float(host['place_reloc_ms']):>7.2f} {float(host['bootz_ms']):>8.2f} "
              f"{sysz:>8.2f} {float(host['copy_ms']):>7.2f} {h_ratio:>6.3f} "
              f"{spread(float(host['ratio_min']), float(host['ratio_max'])):>11} | {gtxt} |"
              f" {statistics.median(mem['seconds']):>7.3f} {spread(min(mem['seconds']), max(mem['seconds']), 3):>11} |"
              f" {mem['copy_distance']:>#10x} {least_cd:>#10x} {mem['margin']:>7} {mem['load_footprint']:>#10x}"
              f" {least_fp:>#10x} {host['inplace']:>7}")
    print()
    if any(phases for *_, phases in rows):
        print_phases(rows)
        print()
    fit = linear_fit(sizes, host_ms)
    if fit:
        print(f"growth, host path: {fit[0]:.3f} ms per MiB {signed(fit[1])} ms, R^2 {fit[2]:.4f}")
    fit = linear_fit(sizes, guest_mi) if len(guest_mi) == len(sizes) else None
    if fit:
        print(f"growth, guest image: {fit[0]:.3f} million instructions per MiB {signed(fit[1])} million, "
              f"R^2 {fit[2]:.4f}")
    # The targets hold at every size: the worst median of the sweep.
    worst_host = max(name_ratios[0] for name_ratios in summary.values())
    guest_ratios = [g for _, g in summary.values() if g is not None]
    line = f"worst over the sizes: host ratio {worst_host:.3f} (target <= 1.00)"
    if guest_ratios:
        line += f", guest ratio {max(guest_ratios):.3f} (target <= 1.05)"
    print(line)
    if "test_kernel_full" in summary:
        full = next(mem for name, mem, *_ in rows if name == "test_kernel_full")
        print(f"orvik-mkimage, full-size kernel: {statistics.median(full['seconds']):.3f} s (target <= 0.3)")
    for name, mem, host, *_ in rows:
        if host["same"] != "yes" or host["inplace"] == "CORRUPT":
            sys.exit(f"{name}: the decompressor's output differs from zlib's")


if __name__ == "__main__":
    main()
