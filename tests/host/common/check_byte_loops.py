#!/usr/bin/env python3
"""The byte routines' loops stay loops under every compiler the build accepts.

  check_byte_loops.py --include DIR --compiler CXX [--compiler CXX ...] SOURCE...

Each source is compiled by each compiler at -O2 and -O3, without
-ffreestanding, so that nothing but the routines' own guard keeps the
optimiser from turning a loop into a call of memset, memcpy, memmove, memcmp,
bcmp or strlen (which the image implements with these very routines). Any
such call in an object fails the check.
"""
import argparse
import os
import subprocess
import sys
import tempfile

LIBRARY_CALLS = {"memset", "memcpy", "memmove", "memcmp", "bcmp", "strlen"}
FLAGS = ["-std=c++20", "-fno-exceptions", "-fno-rtti", "-fPIE", "-mno-red-zone",
         "-mno-sse", "-mno-mmx", "-c"]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--include", required=True)
    ap.add_argument("--compiler", action="append", required=True)
    ap.add_argument("sources", nargs="+")
    args = ap.parse_args()
    failures = []
    with tempfile.TemporaryDirectory() as work:
        obj = os.path.join(work, "loop.o")
        for compiler in args.compiler:
            for level in ("-O2", "-O3"):
                for source in args.sources:
                    what = f"{os.path.basename(compiler)} {level} {os.path.basename(source)}"
                    subprocess.run([compiler, level, *FLAGS, "-I", args.include, source, "-o", obj], check=True)
                    undefined = subprocess.run(["nm", "-u", obj], check=True, capture_output=True,
                                               text=True).stdout.split()
                    calls = sorted(LIBRARY_CALLS.intersection(undefined))
                    print(f"{what}: {' '.join(calls) or 'no library calls'}")
                    if calls:
                        failures.append(f"{what} calls {', '.join(calls)}")
    for f in failures:
        print("FAIL: " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
