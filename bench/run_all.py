"""Runs every bench/bench_*.py in turn. Benchmarks print ratios; nothing is asserted."""
import glob
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))

failed = []
for path in sorted(glob.glob(os.path.join(HERE, "bench_*.py"))):
    print("==", os.path.basename(path), flush=True)
    if subprocess.run([sys.executable, path]).returncode != 0:
        failed.append(os.path.basename(path))
if failed:
    print("failed:", ", ".join(failed))
    sys.exit(1)
