"""Many workers on one machine: `predict_batch` on 2 frames of the demo model folder, in every
shape a host deploys the module in, side by side in one run.

Each shape runs in a fresh interpreter (`bench_workers.py --shape NAME`), one shape at a time:
every worker builds its `Mivra` (or takes the parent's), makes one warm-up call, and then the
workers make their measured calls together. Printed per shape: the calls per second of all
workers together, that against one process making every call in turn, and the CPU time per
call (all threads of all workers). The results of every call are compared with those of one
process: boxes and keypoints must be equal in every shape. The load average is printed before
and after. No timing is asserted.

Shapes:
- one process, its calls in turn: with torch's default thread count, with 2 and with 1
  libtorch thread (`torch.set_num_threads`), the network time (`Keypoint time`) shown too;
- 4 independent processes, each with its own object: the default environment, then with
  `OMP_WAIT_POLICY=PASSIVE` and with `OMP_NUM_THREADS=2` for comparison;
- 4 threads in one process, each with its own object;
- a `multiprocessing` `Pool(4)`: 'fork' with an object per worker, 'fork' with the parent's
  object, 'spawn' and 'forkserver' with an object per worker;
- a 'fork' child of a parent that ran `predict_batch`, its calls in turn on the parent's
  object, against the parent's own.

`MIVRA_BENCH_CALLS` sets the calls per worker (default 4; one process makes 4 times as many).
"""
import argparse
import contextlib
import hashlib
import io
import json
import multiprocessing
import os
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD_PYTHON = os.environ.get("MIVRA_BUILD_PYTHON", os.path.join(ROOT, "build", "python"))
for path in (ROOT, BUILD_PYTHON):
    if path not in sys.path:
        sys.path.insert(0, path)

WORKERS = 4
CALLS = int(os.environ.get("MIVRA_BENCH_CALLS", "4"))
FRAMES = 2

_state = {}  # a worker process's object and frames


def _frames():
    from tests.fixtures import render_frame
    return [render_frame("wide_centre_720").image for _ in range(FRAMES)]


def _digest(results):
    text = repr([(r.frame_id, [(b.x1, b.y1, b.x2, b.y2, b.cls_id, b.conf) for b in r.boxes],
                  list(r.keypoints)) for r in results])
    return hashlib.sha256(text.encode()).hexdigest()[:16]


def _build(folder):
    import mivra
    with contextlib.redirect_stdout(io.StringIO()):
        return mivra.Mivra(folder)


def _call(miner, frames):
    """One predict_batch call: (result digest, network time printed by the call). Threads of
    one process share sys.stdout: their shape silences it once around all of them."""
    printed = io.StringIO()
    if _state.get("silenced"):
        results = miner.predict_batch(frames, 0, 32)
    else:
        with contextlib.redirect_stdout(printed):
            results = miner.predict_batch(frames, 0, 32)
    network = [float(line.split(": ")[1]) for line in printed.getvalue().splitlines()
               if line.startswith("Keypoint time: ")]
    return _digest(results), sum(network)


def _calls(miner, frames, n):
    """n calls in turn: (start, end, process CPU seconds, digests, network seconds)."""
    cpu0, t0 = time.process_time(), time.monotonic()
    digests, network = [], 0.0
    for _ in range(n):
        digest, seconds = _call(miner, frames)
        digests.append(digest)
        network += seconds
    return t0, time.monotonic(), time.process_time() - cpu0, digests, network


def _report(spans, digests, calls, cpu, network=0.0, **extra):
    start = min(s for s, _ in spans)
    end = max(e for _, e in spans)
    out = {"calls": calls, "seconds": end - start, "cpu": cpu, "digests": sorted(set(digests)),
           "network": network}
    out.update(extra)
    print(json.dumps(out), flush=True)


# --- shapes run inside one interpreter -------------------------------------------------------

def shape_one_process(folder, threads=None):
    import torch
    if threads:
        torch.set_num_threads(threads)
    miner, frames = _build(folder), _frames()
    _call(miner, frames)
    s, e, cpu, digests, network = _calls(miner, frames, CALLS * WORKERS)
    _report([(s, e)], digests, CALLS * WORKERS, cpu, network, torch_threads=torch.get_num_threads())


def shape_threads(folder):
    with contextlib.redirect_stdout(io.StringIO()):
        _state["silenced"] = True
        out = _threads(folder)
    _report([(o[0], o[1]) for o in out[0]], [d for o in out[0] for d in o[3]], CALLS * WORKERS,
            out[1])


def _threads(folder):
    frames = _frames()
    miners = [_build(folder) for _ in range(WORKERS)]
    for miner in miners:
        _call(miner, frames)
    barrier = threading.Barrier(WORKERS)
    out = [None] * WORKERS

    def work(i):
        barrier.wait()
        out[i] = _calls(miners[i], frames, CALLS)

    cpu0 = time.process_time()
    threads = [threading.Thread(target=work, args=(i,)) for i in range(WORKERS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return out, time.process_time() - cpu0


def _pool_init(folder, own_object):
    _state["frames"] = _frames()
    if own_object:
        _state["miner"] = _build(folder)
    else:
        _state["miner"] = _state["parent"]
    _call(_state["miner"], _state["frames"])


def _pool_task(_):
    cpu0 = time.process_time()
    digest, _seconds = _call(_state["miner"], _state["frames"])
    return digest, time.process_time() - cpu0


def shape_pool(folder, method, own_object=True):
    if not own_object:
        _state["parent"] = _build(folder)
        _call(_state["parent"], _frames())
    ctx = multiprocessing.get_context(method)
    with ctx.Pool(WORKERS, initializer=_pool_init, initargs=(folder, own_object)) as pool:
        # Every worker has finished its initializer (and its warm-up) once each has taken a
        # task that waits for all of them.
        pool.map(time.sleep, [0.5] * WORKERS, chunksize=1)
        t0 = time.monotonic()
        out = pool.map(_pool_task, range(CALLS * WORKERS), chunksize=1)
        t1 = time.monotonic()
    _report([(t0, t1)], [d for d, _ in out], CALLS * WORKERS, sum(c for _, c in out))


def _child_calls(queue, n):
    s, e, cpu, digests, network = _calls(_state["parent"], _state["frames"], n)
    queue.put((s, e, cpu, digests, network))


def shape_forked_child(folder):
    import torch
    _state["parent"], _state["frames"] = _build(folder), _frames()
    _call(_state["parent"], _state["frames"])
    s, e, cpu, digests, network = _calls(_state["parent"], _state["frames"], CALLS)
    ctx = multiprocessing.get_context("fork")
    queue = ctx.Queue()
    child = ctx.Process(target=_child_calls, args=(queue, CALLS))
    child.start()
    cs, ce, ccpu, cdigests, cnetwork = queue.get()
    child.join()
    _report([(cs, ce)], cdigests + digests, CALLS, ccpu, cnetwork, parent_seconds=e - s,
            parent_network=network, parent_threads=torch.get_num_threads())


# --- 4 independent processes ------------------------------------------------------------------

def shape_worker(folder):
    """One independent worker: builds, warms up, says ready, waits for 'go' on stdin."""
    miner, frames = _build(folder), _frames()
    _call(miner, frames)
    print("ready", flush=True)
    sys.stdin.readline()
    s, e, cpu, digests, network = _calls(miner, frames, CALLS)
    print(json.dumps({"start": s, "end": e, "cpu": cpu, "digests": digests}), flush=True)


def shape_processes(folder, environ):
    env = dict(os.environ, **environ)
    procs = [subprocess.Popen([sys.executable, __file__, "--shape", "worker", folder],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
             for _ in range(WORKERS)]
    for p in procs:
        assert p.stdout.readline().strip() == "ready"
    for p in procs:
        p.stdin.write("go\n")
        p.stdin.flush()
    outs = [json.loads(p.stdout.readline()) for p in procs]
    for p in procs:
        p.wait()
    _report([(o["start"], o["end"]) for o in outs], [d for o in outs for d in o["digests"]],
            CALLS * WORKERS, sum(o["cpu"] for o in outs))


SHAPES = {
    "one process": lambda f: shape_one_process(f),
    "one process, 2 libtorch threads": lambda f: shape_one_process(f, 2),
    "one process, 1 libtorch thread": lambda f: shape_one_process(f, 1),
    "4 processes": lambda f: shape_processes(f, {}),
    "4 processes, OMP_WAIT_POLICY=PASSIVE": lambda f: shape_processes(
        f, {"OMP_WAIT_POLICY": "PASSIVE"}),
    "4 processes, OMP_NUM_THREADS=2": lambda f: shape_processes(f, {"OMP_NUM_THREADS": "2"}),
    "4 threads, an object each": shape_threads,
    "fork Pool(4), an object each": lambda f: shape_pool(f, "fork"),
    "fork Pool(4), the parent's object": lambda f: shape_pool(f, "fork", own_object=False),
    "spawn Pool(4)": lambda f: shape_pool(f, "spawn"),
    "forkserver Pool(4)": lambda f: shape_pool(f, "forkserver"),
    "forked child": shape_forked_child,
}


def _run_shape(name, folder):
    env = {k: v for k, v in os.environ.items() if not k.startswith("OMP_")}
    env["PYTHONPATH"] = os.pathsep.join([BUILD_PYTHON, ROOT])
    out = subprocess.run([sys.executable, __file__, "--shape", name, folder], env=env,
                         capture_output=True, text=True)
    if out.returncode != 0 or not out.stdout.strip():
        raise RuntimeError("shape %r failed:\n%s" % (name, out.stderr[-3000:]))
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    from tests.fixtures import make_model_folder
    print("load average before: %.2f %.2f %.2f" % os.getloadavg())
    print("%d workers, %d calls each (one process: %d), predict_batch on %d frames, %d cores"
          % (WORKERS, CALLS, CALLS * WORKERS, FRAMES, os.cpu_count()))
    with tempfile.TemporaryDirectory() as work:
        folder = make_model_folder(os.path.join(work, "models"))
        rows = {}
        for name in SHAPES:
            rows[name] = _run_shape(name, folder)
    base = rows["one process"]
    base_rate = base["calls"] / base["seconds"]
    print("%-40s %9s %8s %9s %s" % ("shape", "calls/s", "x one", "cpu/call", "results"))
    for name, row in rows.items():
        rate = row["calls"] / row["seconds"]
        same = "equal" if row["digests"] == base["digests"] else "DIFFER"
        print("%-40s %9.2f %8.2f %8.2fs %s" % (name, rate, rate / base_rate,
                                               row["cpu"] / row["calls"], same))
    print("network time per call: default %.3fs, 2 libtorch threads %.3fs, 1 libtorch thread "
          "%.3fs (1 thread / 2 threads: %.2f)" % tuple(
              [rows[n]["network"] / rows[n]["calls"] for n in (
                  "one process", "one process, 2 libtorch threads",
                  "one process, 1 libtorch thread")] +
              [rows["one process, 1 libtorch thread"]["network"] /
               rows["one process, 2 libtorch threads"]["network"]]))
    child = rows["forked child"]
    print("forked child: %.3fs per call against the parent's %.3fs (%.2fx; parent on %d libtorch "
          "threads)" % (child["seconds"] / child["calls"], child["parent_seconds"] / child["calls"],
                        child["seconds"] / child["parent_seconds"], child["parent_threads"]))
    print("load average after: %.2f %.2f %.2f" % os.getloadavg())
    if any(row["digests"] != base["digests"] for row in rows.values()):
        sys.exit(1)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--shape")
    parser.add_argument("folder", nargs="?")
    args = parser.parse_args()
    if args.shape == "worker":
        shape_worker(args.folder)
    elif args.shape:
        SHAPES[args.shape](args.folder)
    else:
        main()
