#!/usr/bin/env python3
"""The setup's stack budget, checked at build time.

With the loader's SS not the setup segment and no heap end from the loader,
setup_entry puts the stack in the 512 bytes above setup_bss; with a heap
end, setup_main keeps 512 bytes below the stack pointer free of heap. So
every call chain from setup_main, with the BIOS's own use of the stack during
a call, must fit 512 bytes.

Reads the call graphs and frame sizes GCC writes with -fcallgraph-info=su
(one .ci file beside each object) and walks every chain from the roots.
The hand-written routines are counted from their pushes (below); a BIOS
service is granted BIOS_ALLOWANCE bytes. A call pushes a 4-byte return
address. An indirect call, recursion, or a frame of unbounded size fails
the check, except the calls through the video backend table: those are
counted as calls of every routine the table can hold (INDIRECT).

usage: check_stack_budget.py OBJECT... (the .ci beside each OBJECT.o)
"""
import re
import sys

BUDGET = 0x200
BIOS_ALLOWANCE = 192
CALL = 4
ROOTS = ["setup_main"]
# Assembly routines: bytes they push below their return address.
ASSEMBLY = {
    # EFLAGS, FS, GS, pushal, the out pointer, the 44-byte frame; then the BIOS.
    "bios_interrupt_call": 4 + 2 + 2 + 32 + 4 + 44 + BIOS_ALLOWANCE,
    "halt_forever": 0,
    "pm_far_jump": 0,
}

# Callers whose indirect calls go through video_backend_table's rows, and
# the routines those rows hold.
INDIRECT = {
    "video_mode_apply": ["fixed_mode_apply", "vbe_mode_apply", "bios_entry_apply"],
    "video_backends_probe": ["fixed_modes_probe", "vbe_text_modes_probe", "bios_text_modes_scan"],
}


def plain_name(title):
    """The identifier of a (possibly mangled) function name: _Z16video_mode_applyt -> video_mode_apply."""
    m = re.match(r"_Z(\d+)", title)
    return title[m.end():m.end() + int(m.group(1))] if m else title


node_re = re.compile(r'node: \{ title: "([^"]+)" label: "([^"]*)"')
edge_re = re.compile(r'edge: \{ sourcename: "([^"]+)" targetname: "([^"]+)"')


def main(objects):
    frames, calls, problems, indirect = {}, {}, [], set()
    for obj in objects:
        if obj.endswith(".S.o"):
            continue  # hand-written: counted from ASSEMBLY
        ci = re.sub(r"\.o(bj)?$", "", obj) + ".ci"
        try:
            text = open(ci).read()
        except OSError:
            sys.exit(f"stack budget: no call graph {ci} (build with -fcallgraph-info=su)")
        for title, label in node_re.findall(text):
            m = re.search(r"\\n(\d+) bytes \(([^)]*)\)", label)
            if m:
                frames[title] = int(m.group(1))
                if m.group(2) not in ("static", "dynamic,bounded"):
                    problems.append(f"{title}: a frame of {m.group(2)} size")
        for src, dst in edge_re.findall(text):
            if dst.startswith("__indirect_call"):
                if plain_name(src) in INDIRECT:
                    indirect.add(src)
                else:
                    problems.append(f"{src}: an indirect call")
                continue
            calls.setdefault(src, set()).add(dst)
    for src in indirect:
        for target in INDIRECT[plain_name(src)]:
            found = [t for t in frames if plain_name(t) == target]
            if not found:
                problems.append(f"{src} calls {target} through the backend table, which has no frame size")
            calls.setdefault(src, set()).update(found)

    def plain(name):
        return name if name in frames or name in ASSEMBLY else None

    def depth(fn, path):
        if fn in ASSEMBLY:
            return ASSEMBLY[fn], [fn]
        if fn not in frames:
            problems.append(f"{path[-1] if path else '?'} calls {fn}, which has no frame size")
            return 0, [fn]
        best, chain = 0, []
        for callee in sorted(calls.get(fn, ())):
            if callee in path or callee == fn:
                problems.append(f"recursion through {fn} and {callee}")
                continue
            d, c = depth(callee, path + [fn])
            if CALL + d > best:
                best, chain = CALL + d, c
        return frames[fn] + best, [fn] + chain

    worst = 0
    for root in ROOTS:
        name = root if root in frames else next((t for t in frames if t == root or t.endswith(root)), root)
        d, chain = depth(name, [])
        d += CALL
        print(f"stack budget: {root}: {d} of {BUDGET} bytes, deepest through {' > '.join(chain)}")
        worst = max(worst, d)
    if worst > BUDGET:
        problems.append(f"the deepest chain needs {worst} bytes, more than the {BUDGET} the stack is given")
    for p in problems:
        print("stack budget: " + p, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
