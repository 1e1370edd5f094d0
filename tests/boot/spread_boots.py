#!/usr/bin/env python3
"""Boots one image several times through run_boot_test.py and checks that the
kernel lands at many different places.

  spread_boots.py --runner run_boot_test.py --boots N --min-distinct K
                  --name NAME --log-dir DIR -- runner-options...

Every boot must pass the runner's own judging (the runner options given after
"--"); then the bases reported on the "ORVIK-TK placed" lines must number at
least K different values. Bases drawn from a few hundred places collide now
and then, so K stays below N.
"""
import argparse
import os
import re
import subprocess
import sys

PLACED_RE = re.compile(r"^ORVIK-TK placed base=(0x[0-9a-fA-F]+)", re.M)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runner", required=True)
    ap.add_argument("--boots", type=int, required=True)
    ap.add_argument("--min-distinct", type=int, required=True)
    ap.add_argument("--name", required=True)
    ap.add_argument("--log-dir", required=True)
    ap.add_argument("runner_args", nargs=argparse.REMAINDER)
    args = ap.parse_args()
    rest = args.runner_args[1:] if args.runner_args[:1] == ["--"] else args.runner_args

    bases = []
    for i in range(args.boots):
        name = f"{args.name}_{i}"
        rc = subprocess.call([sys.executable, args.runner, "--name", name, "--log-dir", args.log_dir] + rest)
        if rc != 0:
            print(f"FAIL: boot {i} failed its checks")
            return 1
        with open(os.path.join(args.log_dir, name + ".log"), "rb") as f:
            found = PLACED_RE.findall(f.read().decode("latin-1"))
        if not found:
            print(f"FAIL: boot {i} reported no placed base")
            return 1
        bases.append(int(found[0], 16))

    distinct = len(set(bases))
    print("bases:", " ".join(hex(b) for b in bases))
    print(f"{distinct} different bases in {args.boots} boots (at least {args.min_distinct} wanted)")
    if distinct < args.min_distinct:
        print("FAIL: too few different bases")
        return 1
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
