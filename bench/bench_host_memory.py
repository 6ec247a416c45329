"""Resident memory of a long-running host, round after round: 8 threads a round
(`MIVRA_BENCH_THREADS` sets another number), each
  - drop: builds a `Mivra` on the demo model folder (all 8 at the same moment), calls
    `predict_batch` 3 times on 2 frames of 1280x720 and drops it;
  - keep: the same with the 8 objects built once and kept, only the calls each round;
  - torch: plain torch, no `mivra`: builds the plain copy of the tiny keypoint network and runs
    3 forwards on the network's input of 2 frames;
and `gc.collect()` after each round, one process a shape. Printed: the resident size after each
round, side by side, with this build against another one (`--old PATH`, a build's python folder,
e.g. a copy of `build/python` made before a change); then, per column, the last 10 rounds'
spread (largest against smallest) and the C library's heaps (arenas) at the end.

The shapes run at the same time, each in an interpreter of its own (a round's time is not what
is measured). Every call of an object must give the result the first call of the run gave
(their digests are compared). No figure is asserted.
"""
import contextlib
import gc
import hashlib
import json
import os
import subprocess
import sys
import tempfile
import threading

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD_PYTHON = os.environ.get("MIVRA_BUILD_PYTHON", os.path.join(ROOT, "build", "python"))
THREADS = int(os.environ.get("MIVRA_BENCH_THREADS", "8"))
CALLS = 3


def resident_mb():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:")) / 1024


def worker(shape, folder, rounds):
    from tests.fixtures import render_frame
    frame = render_frame("wide_centre_720").image
    frames = [frame, frame.copy()]
    if shape == "torch":
        import torch
        from tests.fixtures.network_files import tiny_config
        from tests.network.plain_network import HighResolutionNet
        state = torch.load(os.path.join(folder, "keypoint"), weights_only=True)
        batch = torch.rand(2, 3, 540, 960)

        def work(_):
            net = HighResolutionNet(tiny_config())
            net.load_state_dict(state)
            net.eval()
            with torch.no_grad():
                return [hashlib.sha256(net(batch).numpy().tobytes()).hexdigest()
                        for _ in range(CALLS)]
    else:
        import mivra
        kept = {}

        def digest(results):
            return hashlib.sha256(repr([(r.frame_id, list(r.keypoints),
                                         [(b.x1, b.y1, b.x2, b.y2, b.cls_id, b.conf)
                                          for b in r.boxes]) for r in results]).encode()).hexdigest()

        def work(number):
            miner = kept.get(number) or mivra.Mivra(folder)
            if shape == "keep":
                kept[number] = miner
            return [digest(miner.predict_batch(frames, 0, 32)) for _ in range(CALLS)]

    digests = set()
    with open(os.devnull, "w") as devnull, contextlib.redirect_stdout(devnull):
        for number in range(rounds):
            barrier = threading.Barrier(THREADS)
            found = [None] * THREADS

            def run(i):
                barrier.wait()  # every thread builds (or calls) at the same moment
                found[i] = work(i)

            threads = [threading.Thread(target=run, args=(i,)) for i in range(THREADS)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            for calls in found:
                digests.update(calls)
            gc.collect()
            print(json.dumps({"round": number, "mb": resident_mb(), "equal": len(digests) == 1}),
                  file=sys.__stdout__, flush=True)
    from tests.fixtures.process import c_library_heaps
    print(json.dumps({"heaps": c_library_heaps()}), file=sys.__stdout__, flush=True)


def start(build, shape, folder, rounds):
    env = {k: v for k, v in os.environ.items() if not k.startswith("PYTHON")}
    env["PYTHONPATH"] = os.pathsep.join([build, ROOT])
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    env["MIVRA_BUILD_PYTHON"] = build  # the test fixtures put it first on the import path
    return subprocess.Popen([sys.executable, __file__, "--worker", shape, folder, str(rounds)],
                            env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def main():
    from bench.timing import builds_to_compare
    builds, rounds = builds_to_compare(__doc__, 40)
    from tests.fixtures import make_model_folder
    columns = [(name, shape) for shape in ("drop", "keep") for name in builds]
    columns.append(("-", "torch"))
    print("load average before: %.2f %.2f %.2f; %d cores" % (os.getloadavg() + (os.cpu_count(),)))
    print("%d threads a round, %d calls of predict_batch on 2 frames of 1280x720 each"
          % (THREADS, CALLS))
    with tempfile.TemporaryDirectory() as work:
        folder = make_model_folder(os.path.join(work, "models"))
        procs = {column: start(builds.get(column[0], BUILD_PYTHON), column[1], folder,
                               rounds) for column in columns}
        rows = {}
        for column, proc in procs.items():
            out, err = proc.communicate()
            if proc.returncode != 0:
                raise RuntimeError("%s %s failed:\n%s" % (column + (err[-3000:],)))
            rows[column] = [json.loads(line) for line in out.strip().splitlines()]
    names = ["%s %s" % (shape, name) if name != "-" else shape for name, shape in columns]
    print("resident MB after each round")
    print("%-6s" % "round" + "".join("%12s" % n for n in names))
    for number in range(rounds):
        print("%-6d" % number + "".join("%12.0f" % rows[c][number]["mb"] for c in columns))
    print("%-6s" % "spread" + "".join(
        "%11.1f%%" % (100 * (max(r["mb"] for r in rows[c][-11:-1]) /
                             min(r["mb"] for r in rows[c][-11:-1]) - 1)) for c in columns))
    print("%-6s" % "heaps" + "".join("%12d" % rows[c][-1]["heaps"] for c in columns))
    equal = all(row["equal"] for c in columns for row in rows[c][:-1])
    print("(spread: the last 10 rounds, largest against smallest; heaps: the C library's, at "
          "the end)")
    print("results: %s" % ("every call equal to its object's first" if equal else "DIFFER"))
    print("load average after: %.2f %.2f %.2f" % os.getloadavg())
    if not equal:
        sys.exit(1)


if __name__ == "__main__":
    if ROOT not in sys.path:
        sys.path.insert(0, ROOT)
    if "--worker" in sys.argv:
        worker(sys.argv[2], sys.argv[3], int(sys.argv[4]))
    else:
        main()
