"""Keypoint network: mivra's process_batch_input against the plain torch sequence (cv2
preprocessing, a plain torch.nn copy of the network with the same weights, the channel
maxima), batch 8 of 1280x720 frames, for the tiny test configuration and the full size (48
channels in the first branch).

Each arm runs in a fresh interpreter, one at a time: one warm-up call, then measured calls
(the full size: one, a call takes most of a minute on a loaded CPU). Printed per arm: wall,
user and system time, page faults, peak resident memory above the level before the call and
the resident memory left after it; then mivra / plain for wall time and peak. The arms'
results are compared. No timing is asserted.

`first` (after the sizes, or alone: `bench_network.py first`): the cost of a first call at a
new batch size, full size, each arm in a fresh interpreter: a first call on 2 frames, then
the first on 8 frames and a later one on 8, each call's wall time and peak memory above the
level before it."""
import json
import os
import statistics
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD_PYTHON = os.environ.get("MIVRA_BUILD_PYTHON", os.path.join(ROOT, "build", "python"))

BATCH = 8
THRESHOLD = 0.1
REPEATS = {"tiny": 5, "full": 1}

CHILD = r"""
import contextlib, hashlib, io, json, os, resource, sys, time
import cv2
import numpy as np
import torch
import torch.nn.functional as F
import mivra
from tests.network.plain_network import HighResolutionNet as PlainNet
from tests.fixtures.network_files import full_config, make_tiny_network, tiny_config

ARM, SIZE, REPEATS, BATCH, THRESHOLD = sys.argv[1], sys.argv[2], int(sys.argv[3]), {batch}, {threshold}
torch.set_num_threads(os.cpu_count() or 1)
if SIZE == "tiny":
    config, net = tiny_config(), make_tiny_network().eval()
else:
    torch.manual_seed(0)
    config = full_config()
    net = mivra.get_cls_net(config).eval()


def plain_sequence(frames, model):
    out = []
    for i in range(0, len(frames), BATCH):
        chunk = frames[i:i + BATCH]
        planes = [np.transpose(cv2.resize(cv2.cvtColor(f, cv2.COLOR_BGR2RGB), (960, 540))
                               .astype(np.float32) / 255.0, (2, 0, 1)) for f in chunk]
        batch = torch.from_numpy(np.stack(planes)).float()
        with torch.no_grad():
            maps = model(batch)[:, :-1]
        b, c, h, w = maps.shape
        pooled = F.max_pool2d(maps, 3, stride=1, padding=1)
        flat = (maps * (pooled == maps)).view(b, c, h * w)
        scores, idx = torch.topk(flat, 1, dim=-1, sorted=False)
        coords = torch.stack([((idx % w) * 2).float(), (idx // w * 2).float(), scores], -1)
        arr = coords.cpu().numpy()
        for k in range(len(chunk)):
            d = {{}}
            for ch in np.where(arr[k, :, 0, 2] > THRESHOLD)[0]:
                d[ch + 1] = {{"x": float(arr[k, ch, 0, 0]) / 960,
                             "y": float(arr[k, ch, 0, 1]) / 540, "p": float(arr[k, ch, 0, 2])}}
            out.append({{mivra.map_keypoints[key]: v for key, v in d.items()
                        if key in mivra.map_keypoints}})
    return out


if ARM == "plain":
    model = PlainNet(config)
    model.load_state_dict(net.state_dict())
    model.train(net.training)
    del net
    call = lambda frames: plain_sequence(frames, model)
else:
    call = lambda frames: mivra.process_batch_input(frames, net, THRESHOLD, "cuda",
                                                    batch_size=BATCH)

rng = np.random.default_rng(0)
frames = [rng.integers(0, 256, (720, 1280, 3), dtype=np.uint8) for _ in range(BATCH)]


def status(key):
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) for l in f if l.startswith(key + ":")) * 1024


def measure(frames):
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # restarts the high-water mark
    before = status("VmRSS")
    t0 = time.perf_counter()
    result = call(frames)
    return time.perf_counter() - t0, status("VmHWM") - before, result


if REPEATS == 0:  # first calls: 2 frames, then 8 frames twice
    for label, n in (("first call, 2 frames", 2), ("first call, 8 frames", 8),
                     ("later call, 8 frames", 8)):
        wall, peak, result = measure(frames[:n])
        print(json.dumps({{"label": label, "wall": wall, "peak": peak,
                          "result": hashlib.sha1(repr(result).encode()).hexdigest()}}), flush=True)
    sys.exit(0)

call(frames[:1] if SIZE == "full" else frames)  # warm-up: threads, kernels' first set-up
for _ in range(REPEATS):
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # restarts the high-water mark
    before = status("VmRSS")
    r0, t0 = resource.getrusage(resource.RUSAGE_SELF), time.perf_counter()
    result = call(frames)
    wall, r1 = time.perf_counter() - t0, resource.getrusage(resource.RUSAGE_SELF)
    print(json.dumps({{
        "wall": wall, "user": r1.ru_utime - r0.ru_utime, "sys": r1.ru_stime - r0.ru_stime,
        "faults": (r1.ru_minflt - r0.ru_minflt) + (r1.ru_majflt - r0.ru_majflt),
        "peak": status("VmHWM") - before, "after": status("VmRSS") - before,
        "result": hashlib.sha1(repr(result).encode()).hexdigest(),
        "threads": torch.get_num_threads()}}), flush=True)
"""


def run_arm(arm, size, repeats=None):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([BUILD_PYTHON, ROOT]),
               PYTHONDONTWRITEBYTECODE="1")
    code = CHILD.format(batch=BATCH, threshold=THRESHOLD)
    repeats = REPEATS[size] if repeats is None else repeats
    r = subprocess.run([sys.executable, "-c", code, arm, size, str(repeats)],
                       capture_output=True, text=True, env=env)
    if r.returncode != 0:
        raise SystemExit("%s %s failed:\n%s" % (arm, size, r.stderr[-3000:]))
    return [json.loads(line) for line in r.stdout.splitlines() if line.startswith("{")]


def median(runs, key):
    return statistics.median(run[key] for run in runs)


def describe(arm, runs):
    walls = [run["wall"] for run in runs]
    spread = " [%.2f-%.2f]" % (min(walls), max(walls)) if len(walls) > 1 else ""
    user, system = median(runs, "user"), median(runs, "sys")
    print("  %-6s wall %7.2f s%s  user %7.2f s  sys %6.2f s (%2.0f %% of CPU)  faults %9.0f  "
          "peak +%6.0f MiB  after +%5.0f MiB" % (
              arm, median(runs, "wall"), spread, user, system,
              100 * system / max(user + system, 1e-9), median(runs, "faults"),
              median(runs, "peak") / 2 ** 20, median(runs, "after") / 2 ** 20), flush=True)


def first_calls():
    print("full network, first calls at new batch sizes (fresh interpreter per arm):", flush=True)
    for arm in ("mivra", "plain"):
        for run in run_arm(arm, "full", 0):
            print("  %-6s %-22s wall %7.2f s  peak +%6.0f MiB" % (
                arm, run["label"], run["wall"], run["peak"] / 2 ** 20), flush=True)


def main():
    sizes = sys.argv[1:] or ["tiny", "full", "first"]
    for size in sizes:
        if size == "first":
            first_calls()
            continue
        print("%s network, batch %d of 1280x720 frames (medians of %d calls):"
              % (size, BATCH, REPEATS[size]), flush=True)
        arms = {}
        for arm in ("mivra", "plain"):
            arms[arm] = run_arm(arm, size)
            describe(arm, arms[arm])
        same = {run["result"] for runs in arms.values() for run in runs}
        print("  mivra / plain: wall %.2f, peak %.2f; results %s; %d torch threads" % (
            median(arms["mivra"], "wall") / median(arms["plain"], "wall"),
            median(arms["mivra"], "peak") / median(arms["plain"], "peak"),
            "identical" if len(same) == 1 else "DIFFER", arms["mivra"][0]["threads"]),
            flush=True)


if __name__ == "__main__":
    main()
