"""A host that sets libtorch's thread count (`torch.set_num_threads(n)`): `predict_batch` on 2
frames of the demo model folder in one process, calls in turn, for the count unset, 1, 2, 4 and
8 (the count unset is libtorch's default, printed beside it),
this build against another one (`--old PATH`, a build's python folder, e.g. a copy of
`build/python` made before a change), side by side in one run; without `--old`, this build
alone (as `bench/run_all.py` runs it).

Each (count, build) runs in a fresh interpreter, the two builds alternately, `--rounds` times;
each run builds its object, makes one warm-up call and times `MIVRA_BENCH_CALLS` calls (default
6), `MIVRA_BENCH_GAP` seconds apart (default 0). Printed per count and build: CPU seconds per call (all threads of the process; the best
round), calls per second (the best round), and thread starts per call, counted by strace
(`clone`/`clone3` between two markers around the timed calls, in a run of its own, not timed).
The results of every run must be equal (their digest is compared). No timing is asserted.
"""
import argparse
import contextlib
import hashlib
import io
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CALLS = int(os.environ.get("MIVRA_BENCH_CALLS", "6"))
# Seconds between the timed calls (MIVRA_BENCH_GAP, default 0): with 1.9 the calls come just
# within the parked threads' idle time. The calls per second then count the gaps too.
GAP = float(os.environ.get("MIVRA_BENCH_GAP", "0"))
COUNTS = [None, 1, 2, 4, 8]
# A system call the timed calls never make: strace's record of it marks their start and end.
MARKER = "getpgid"


def worker(folder, count):
    import torch
    if count:
        torch.set_num_threads(count)
    import mivra
    from tests.fixtures import render_frame
    frames = [render_frame("wide_centre_720").image] * 2
    with contextlib.redirect_stdout(io.StringIO()):
        miner = mivra.Mivra(folder)
    results = []

    def call():
        with contextlib.redirect_stdout(io.StringIO()):
            out = miner.predict_batch(frames, 0, 32)
        results.append(repr([(r.frame_id, r.keypoints, [(b.x1, b.y1, b.x2, b.y2, b.cls_id, b.conf)
                                                        for b in r.boxes]) for r in out]))

    call()
    os.getpgid(0)
    cpu, wall = time.process_time(), time.monotonic()
    for n in range(CALLS):
        if n and GAP:
            time.sleep(GAP)
        call()
    cpu, wall = time.process_time() - cpu, time.monotonic() - wall
    os.getpgid(0)
    digest = hashlib.sha256("".join(results).encode()).hexdigest()[:16]
    print(json.dumps({"cpu": cpu / CALLS, "rate": CALLS / wall, "digest": digest,
                      "threads": torch.get_num_threads()}), flush=True)


def run(build, folder, count, strace=None):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("PYTHON", "OMP_"))}
    env["PYTHONPATH"] = os.pathsep.join([build, ROOT])
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    command = [sys.executable, __file__, "--worker", folder, "--count", str(count or 0)]
    if strace:
        command = [strace, "-f", "-qq", "-o", folder + ".trace", "-e",
                   "trace=clone,clone3," + MARKER] + command
    out = subprocess.run(command, env=env, capture_output=True, text=True)
    if out.returncode != 0:
        raise RuntimeError("%s at count %s failed:\n%s" % (build, count, out.stderr[-3000:]))
    row = json.loads(out.stdout.strip().splitlines()[-1])
    if strace:
        with open(folder + ".trace") as f:
            lines = f.read().splitlines()
        marks = [i for i, line in enumerate(lines) if MARKER + "(" in line]
        between = lines[marks[0]:marks[-1]]
        row["starts"] = sum(1 for line in between if re.search(r"\bclone3?\(", line)) / CALLS
        os.remove(folder + ".trace")
    return row


def main():
    from bench.timing import builds_to_compare
    builds, rounds = builds_to_compare(__doc__, 3)
    from tests.fixtures import make_model_folder
    strace = shutil.which("strace")
    print("load average before: %.2f %.2f %.2f" % os.getloadavg())
    print("predict_batch on 2 frames, %d timed calls a run, %d rounds, %d cores"
          % (CALLS, rounds, os.cpu_count()))
    with tempfile.TemporaryDirectory() as work:
        folder = make_model_folder(os.path.join(work, "models"))
        best = {}
        digests = set()
        for count in COUNTS:
            for _ in range(rounds):
                for name, build in builds.items():
                    row = run(build, folder, count)
                    digests.add(row["digest"])
                    key = (count, name)
                    if key not in best:
                        best[key] = row
                    else:
                        best[key]["cpu"] = min(best[key]["cpu"], row["cpu"])
                        best[key]["rate"] = max(best[key]["rate"], row["rate"])
            for name, build in builds.items():
                starts = run(build, folder, count, strace)["starts"] if strace else float("nan")
                best[(count, name)]["starts"] = starts
    print("%-8s %-5s %12s %10s %14s %16s" % ("count", "build", "CPU s/call", "calls/s",
                                            "starts/call", "CPU vs unset"))
    print("(unset: libtorch's default, %d threads here)" % best[(None, "new")]["threads"])
    for count in COUNTS:
        for name in builds:
            row, unset = best[(count, name)], best[(None, name)]
            print("%-8s %-5s %12.2f %10.2f %14.1f %15.2fx" % (
                count or "unset", name, row["cpu"], row["rate"], row["starts"],
                row["cpu"] / unset["cpu"]))
    print("results: %s" % ("equal in every run" if len(digests) == 1 else "DIFFER"))
    print("load average after: %.2f %.2f %.2f" % os.getloadavg())
    if len(digests) != 1:
        sys.exit(1)


if __name__ == "__main__":
    for path in (ROOT,):
        if path not in sys.path:
            sys.path.insert(0, path)
    if "--worker" in sys.argv:
        parser = argparse.ArgumentParser()
        parser.add_argument("--worker")
        parser.add_argument("--count", type=int)
        a = parser.parse_args()
        worker(a.worker, a.count)
    else:
        main()
