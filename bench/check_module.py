#!/usr/bin/env python3
"""Refuses a guest module that would need fix-ups at run time: the loader
runs the flat bytes wherever QEMU put them."""
import subprocess
import sys

out = subprocess.run(["readelf", "-W", "-r", sys.argv[1]], capture_output=True, text=True, check=True).stdout
rows = [l for l in out.splitlines() if l[:1].isdigit() or l.startswith("0")]
if rows:
    sys.exit(f"{sys.argv[1]}: run-time relocations left:\n" + "\n".join(rows[:10]))
