"""Fuzz harness: generated calls of the module's host functions (table.py), each batch of
calls in a forked child, so that a crash or a hang is reported instead of ending the run.

    python3 -m tests.fuzz.fuzz --seed 1 --seconds 120      bounded run (CI)
    python3 -m tests.fuzz.fuzz --replay 1:17:4             one call again, in this process

Every call is drawn from its own random source, named seed:batch:call, so a failure is
reported as a one-line reproducer that replays exactly that call. Batches alternate between
the unset and the set template state (the state is process-wide and never resets), and in
pairs between a Mivra on the fixture model folder and one on an empty folder.

The run prints the calls made, the exceptions by type, and every crash (the child died of a
signal or a sanitizer report), hang and memory failure (the child went past --max-gb); it
exits with 1 when there was any. A call hangs when it spins (its CPU time passes
--hang-seconds, times the row's allowance for the few rows whose legal inputs cost minutes,
table.py) or stalls (it has run --hang-seconds and the child used almost no CPU in that
time). CPU time, not wall time, so that a loaded machine does not turn slow calls into hangs.
"""
import argparse
import collections
import json
import os
import random
import select
import signal
import sys
import tempfile
import time
import traceback

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
if ROOT not in sys.path:
    sys.path.insert(0, ROOT)

from tests.conftest import BUILD_PYTHON  # noqa: E402  (puts the build on the path)
from tests.fuzz import table, values  # noqa: E402

CALLS_PER_BATCH = 40


def model_folder(tmp):
    """The fixture model folder of the run (made once, in `tmp`)."""
    return os.path.join(tmp, "models")


def make_model_folder(tmp):
    from tests.fixtures.model_folder import make_model_folder as make
    if not os.path.isdir(model_folder(tmp)):
        make(model_folder(tmp))


def make_fixtures(batch, tmp):
    """The batch's shared values and its template state (set in odd batches)."""
    import numpy as np
    import mivra
    from tests.fixtures import pitch

    rendered = pitch.render_frame("wide_centre_720", noise_sigma=2.0)
    template_image = pitch.draw_template_image()
    if batch % 2 == 1:
        mivra._initialize_template_variables(None, template_image)
    ground = np.zeros(rendered.image.shape[:2], np.uint8)
    ground[200:, 100:1200] = 1
    network = []

    def tiny_network():
        if not network:
            from tests.fixtures.network_files import make_tiny_network
            network.append(make_tiny_network())
            network[0].eval()
        return network[0]

    frames = [rendered.image, rendered.image[::8, ::8].copy()]
    found = []

    def detections():
        # The stand-in detector's results on two frames, made once per batch.
        if not found:
            try:
                from ultralytics import YOLO
                detector = YOLO(os.path.join(model_folder(tmp), "detection.onnx"))
                found.append(detector(frames, verbose=False, save=False))
            except Exception:
                found.append(None)
        return found[0]

    return {
        "frame": rendered.image,
        "small_frame": rendered.image[::8, ::8].copy(),
        "frame_keypoints": rendered.keypoints,
        "homography": rendered.homography,
        "template_keypoints": list(mivra.TEMPLATE_KEYPOINTS),
        "ground_mask": ground,
        "network": tiny_network,
        "template_png": pitch.write_template_png(tmp),
        "template_image": template_image,
        "detections": detections,
        "mivra_folder": model_folder(tmp) if batch % 4 >= 2 else tempfile.mkdtemp(dir=tmp),
    }


def draw_call(seed, batch, call, fixtures):
    """(function name, positional args, keyword args) of call seed:batch:call."""
    d = values.Draw(random.Random("%d:%d:%d" % (seed, batch, call)), fixtures)
    name, params, keywords = d.pick(table.TARGETS)
    args = [values.generate(d, kind) for kind in params]
    if d.chance(0.05):
        args = args[:-1]
    elif d.chance(0.03):
        args.append(values.generate(d, "any"))
    kwargs = {k: values.generate(d, kind) for k, kind in keywords.items() if d.chance(0.3)}
    return name, args, kwargs


_MIVRA_OBJECT = []


def resolve(name, fixtures):
    import mivra
    if name.startswith("Mivra."):
        if not _MIVRA_OBJECT:
            from pathlib import Path
            with open(os.devnull, "w") as quiet:
                stdout, sys.stdout = sys.stdout, quiet
                try:
                    _MIVRA_OBJECT.append(mivra.Mivra(Path(fixtures["mivra_folder"])))
                finally:
                    sys.stdout = stdout
        return getattr(_MIVRA_OBJECT[0], name.split(".", 1)[1])
    return getattr(mivra, name)


def describe(value):
    text = type(value).__name__
    shape = getattr(value, "shape", None)
    if shape is not None:
        text += "%s %s" % (tuple(shape), getattr(value, "dtype", ""))
    elif isinstance(value, (list, tuple)):
        text += "[%d]" % len(value)
    elif isinstance(value, (int, float)) or value is None:
        text = repr(value)
    return text


def run_call(name, args, kwargs, fixtures):
    """Calls one function; returns the exception type name or "ok"."""
    try:
        resolve(name, fixtures)(*args, **kwargs)
        return "ok"
    except KeyboardInterrupt:
        raise
    except BaseException as e:  # every host exception is a fine outcome (SystemExit of a
        return type(e).__name__  # missing weights file too); crashes are not


def child(seed, batch, report_fd, tmp):
    """Runs one batch; writes "start N" before and "end N <outcome>" after each call."""
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 1)  # the functions' own printed lines
    out = os.fdopen(report_fd, "w", buffering=1)
    import torch
    torch.set_num_threads(1)  # the children share the run's cores
    fixtures = make_fixtures(batch, tmp)
    for call in range(CALLS_PER_BATCH):
        name, args, kwargs = draw_call(seed, batch, call, fixtures)
        out.write("start %d %s\n" % (call, name))
        outcome = run_call(name, args, kwargs, fixtures)
        out.write("end %d %s %s\n" % (call, name, outcome))
    out.close()
    os._exit(0)


def cpu_seconds(pid):
    """The child's CPU time so far (all its threads), or None when it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


# A stalled call (a deadlock, or a wait that never ends) uses less CPU than this share of its
# wall time; a runnable process gets far more even on a machine loaded many times over.
STALL_CPU_SHARE = 0.005


class CallClock:
    """The hang test of the call the child is in: spinning or stalled (see the docstring)."""

    def __init__(self, pid, name, hang_seconds):
        self.pid = pid
        self.cpu_limit = hang_seconds * table.HANG_ALLOWANCE.get(name, 1)
        self.stall_window = hang_seconds
        self.start_cpu = cpu_seconds(pid) or 0.0
        self.samples = [(time.monotonic(), self.start_cpu)]

    def hung(self):
        now, cpu = time.monotonic(), cpu_seconds(self.pid)
        if cpu is None:
            return False
        self.samples.append((now, cpu))
        if cpu - self.start_cpu > self.cpu_limit:
            return True
        # The CPU used over the last window, once the call has run that long.
        while len(self.samples) > 1 and self.samples[1][0] <= now - self.stall_window:
            self.samples.pop(0)
        then, cpu_then = self.samples[0]
        return (now - then >= self.stall_window and
                cpu - cpu_then < STALL_CPU_SHARE * self.stall_window)


def rss_gb(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1e6
    except OSError:
        pass
    return 0.0


def run_batch(args, batch, stats, failures, tmp):
    read_fd, write_fd = os.pipe()
    err_path = os.path.join(tmp, "stderr-%d" % batch)
    pid = os.fork()
    if pid == 0:
        os.close(read_fd)
        err = os.open(err_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
        os.dup2(err, 2)
        try:
            child(args.seed, batch, write_fd, tmp)
        except BaseException:
            traceback.print_exc()
            os._exit(3)
    os.close(write_fd)
    reader = os.fdopen(read_fd)
    current = None
    clock = None
    problem = None
    buffer = ""
    while True:
        ready, _, _ = select.select([reader], [], [], 0.5)
        if ready:
            chunk = os.read(read_fd, 65536).decode()
            if not chunk:
                break
            buffer += chunk
            *lines, buffer = buffer.split("\n")
            for line in lines:
                words = line.split()
                if words[0] == "start":
                    current = (int(words[1]), words[2])
                    clock = CallClock(pid, words[2], args.hang_seconds)
                else:
                    stats["calls"] += 1
                    stats["outcomes"][words[3]] += 1
                    current = clock = None
        if clock is not None and clock.hung():
            problem = "hang"
        elif rss_gb(pid) > args.max_gb:
            problem = "memory"
        if problem:
            os.kill(pid, signal.SIGKILL)
            break
    _, status = os.waitpid(pid, 0)
    reader.close()
    if problem is None and status != 0:
        problem = "crash (%s)" % (("signal %d" % os.WTERMSIG(status)) if os.WIFSIGNALED(status)
                                  else "exit %d" % os.WEXITSTATUS(status))
    if problem:
        call = current[0] if current else -1
        name = current[1] if current else "?"
        with open(err_path, errors="replace") as f:
            tail = f.read()[-3000:]
        failures.append((problem, call, name, tail))
        print("%s in %s: python3 -m tests.fuzz.fuzz --replay %d:%d:%d" %
              (problem, name, args.seed, batch, call), flush=True)
        if tail.strip():
            print("    " + tail.strip().replace("\n", "\n    "), flush=True)


def replay(spec):
    seed, batch, call = (int(v) for v in spec.split(":"))
    tmp = tempfile.mkdtemp()
    make_model_folder(tmp)
    fixtures = make_fixtures(batch, tmp)
    name, args, kwargs = draw_call(seed, batch, call, fixtures)
    print("%s(%s)" % (name, ", ".join([describe(a) for a in args] +
                                      ["%s=%s" % (k, describe(v)) for k, v in kwargs.items()])),
          flush=True)
    resolve(name, fixtures)(*args, **kwargs)
    print("returned")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--seconds", type=float, default=120)
    parser.add_argument("--first-batch", type=int, default=0)
    parser.add_argument("--hang-seconds", type=float, default=120,
                        help="CPU seconds a call may use (times its row's allowance)")
    parser.add_argument("--max-gb", type=float, default=3.0)
    parser.add_argument("--replay", metavar="SEED:BATCH:CALL")
    parser.add_argument("--json", help="also write the summary to this file")
    args = parser.parse_args()
    if args.replay:
        replay(args.replay)
        return 0
    # Imported once here so that every forked child starts warm; nothing may run torch or
    # OpenCV work before the fork (their thread pools do not survive it).
    import numpy  # noqa: F401
    import torch  # noqa: F401
    import mivra  # noqa: F401

    stats = {"calls": 0, "outcomes": collections.Counter()}
    failures = []
    start = time.monotonic()
    batch = args.first_batch
    with tempfile.TemporaryDirectory() as tmp:
        # Made in a child: the run itself does no torch work before it forks.
        pid = os.fork()
        if pid == 0:
            try:
                make_model_folder(tmp)
            except BaseException:
                traceback.print_exc()
                os._exit(1)
            os._exit(0)
        if os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) != 0:
            raise SystemExit("the model folder could not be made")
        while time.monotonic() - start < args.seconds:
            run_batch(args, batch, stats, failures, tmp)
            batch += 1
    kinds = collections.Counter(f[0].split(" ")[0] for f in failures)
    summary = {
        "seed": args.seed, "batches": batch - args.first_batch, "calls": stats["calls"],
        "seconds": round(time.monotonic() - start, 1),
        "outcomes": dict(stats["outcomes"].most_common()),
        "crashes": kinds["crash"], "hangs": kinds["hang"], "memory": kinds["memory"],
    }
    print(json.dumps(summary, indent=1))
    if args.json:
        with open(args.json, "w") as f:
            json.dump(summary, f, indent=1)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
