"""The interpreter exits while calls run on other threads: the end of the script, sys.exit and
Ctrl-C. The module stops those calls (they raise SystemExit, which ends a host thread quietly),
and the process ends as the host's own code would have it end: its exit status, its output
flushed, no crash, no abort message.

Each case runs in a fresh interpreter, started through the tables below; the cases run side by
side to keep the whole short."""
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from tests.conftest import BUILD_PYTHON, ROOT

# Interpreters at once (each takes some 1.3 GB at its peak), each on two of the machine's cores
# (its loops still run threads of their own, which is what the exit must stop).
CORES_EACH = 2
PARALLEL = max(1, min(len(os.sched_getaffinity(0)) // CORES_EACH + 1,
                      os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE") // (3 << 30)))
TIMEOUT = 240

# A daemon thread calls one function of the module again and again; the main thread waits until
# the first call reaches a moment of it, then ends: at the end of the script, by sys.exit(3) or
# by Ctrl-C. The moment: the call's start, or a line the call prints (the stream that takes the
# call's output tells when it passes), then `after` seconds.
DAEMON_CHILD = """
import contextlib, io, os, pathlib, signal, sys, threading, time
import mivra
from tests.fixtures import render_frame

folder, method, line, after, ending = {args!r}
# A child started with SIGINT ignored (a background job) would drop the signal.
signal.signal(signal.SIGINT, signal.default_int_handler)
real_stdout = sys.stdout
with contextlib.redirect_stdout(io.StringIO()):
    miner = mivra.Mivra(pathlib.Path(folder))
frames = [render_frame("wide_centre_720").image]
started = threading.Event()
reached = threading.Event()


class Watch(io.TextIOBase):
    def write(self, text):
        if started.is_set() and line and line in text:
            reached.set()
        return len(text)


def call():
    if method == "predict_batch":
        miner.predict_batch(frames, 0, 32)
    elif method == "predict_objects":
        miner.predict_objects(frames)
    elif method == "network":
        mivra.process_batch_input(frames, miner.keypoints_model, 0.1, "cpu", 1)
    else:
        mivra.run_keypoints_post_processing(records, 1280, 720, frames, miner.template_keypoints,
                                            miner.template_image, 0)


sys.stdout = Watch()
if method == "post-processing":
    records = miner.predict_batch(frames, 0, 32)


def calls():
    started.set()
    while True:
        call()


threading.Thread(target=calls, daemon=True).start()
started.wait()
if line:
    reached.wait()
time.sleep(after)
print("the host's last line", file=real_stdout)
if ending == "sys.exit":
    sys.exit(3)
if ending == "Ctrl-C":
    signal.raise_signal(signal.SIGINT)  # to this thread: another one may take os.kill's
    time.sleep(60)
"""

# (method, the moment the main thread ends, how it ends, the status the host gets)
DAEMON_CASES = [
    ("predict_batch", (None, 0.0), "end", 0),  # detection
    ("predict_batch", ("Detection time", 0.0), "end", 0),  # team classification
    ("predict_batch", ("Team classify time", 0.3), "end", 0),  # the network pass
    ("predict_batch", ("Keypoint time", 0.0), "end", 0),  # post-processing
    ("predict_batch", ("[Parallel Eval] Starting", 0.0), "end", 0),  # its pool threads
    ("predict_batch", ("Team classify time", 0.2), "sys.exit", 3),
    ("predict_batch", ("Team classify time", 0.1), "Ctrl-C", -signal.SIGINT),
    ("predict_objects", (None, 0.05), "end", 0),
    ("network", (None, 0.3), "end", 0),
    ("post-processing", (None, 0.0), "end", 0),
    ("post-processing", ("[Parallel Eval] Starting", 0.0), "end", 0),
]

# Four non-daemon threads call two objects again and again (two run a call, two wait for the
# object); Ctrl-C comes soon after the first calls start, while the main thread joins them: in
# its own join (it stops the workers and lets KeyboardInterrupt out) or in the interpreter's, at
# the end of the script. The same script with a sleep for the call gives the status the host
# expects.
JOINING_CHILD = """
import contextlib, io, os, pathlib, signal, sys, threading, time

folder, join, with_module = {args!r}
signal.signal(signal.SIGINT, signal.default_int_handler)  # as above
if with_module:
    import mivra
    from tests.fixtures import render_frame
    with contextlib.redirect_stdout(io.StringIO()):
        miners = [mivra.Mivra(pathlib.Path(folder)) for _ in range(2)]
    frames = [render_frame("wide_centre_720").image]
    sys.stdout = io.StringIO()
stop = threading.Event()
called = threading.Barrier(5)
joining = threading.Event()
main = threading.main_thread().ident


def work(k):
    called.wait()
    while not stop.is_set():
        if with_module:
            miners[k % 2].predict_batch(frames, 0, 32)
        else:
            time.sleep(0.05)


def interrupt():
    called.wait()
    joining.wait()
    time.sleep(0.3)
    signal.pthread_kill(main, signal.SIGINT)  # as a terminal's Ctrl-C reaches it


workers = [threading.Thread(target=work, args=(k,)) for k in range(4)]
for t in workers:
    t.start()
threading.Thread(target=interrupt, daemon=True).start()
print("the host's last line", file=sys.__stdout__)
if join == "own":
    try:
        joining.set()
        for t in workers:
            t.join()
    except KeyboardInterrupt:
        stop.set()
        raise
joining.set()
"""


# Host code that a call runs on the module's pool threads (a stream that takes their lines)
# holds them for `hold` seconds (for good when negative), polling in 10 ms sleeps; the main
# thread ends as soon as it is held, with `status`. The exit waits 20 s for the call: the stream
# returns before that, after it, or never.
STUCK_CHILD = """
import contextlib, io, pathlib, sys, threading, time
import mivra
from tests.fixtures import render_frame

folder, hold, status = {args!r}
with contextlib.redirect_stdout(io.StringIO()):
    miner = mivra.Mivra(pathlib.Path(folder))
frames = [render_frame("wide_centre_720").image] * 4
held = threading.Event()


class Stuck(io.TextIOBase):
    def write(self, text):
        if isinstance(threading.current_thread(), threading._DummyThread):
            held.set()
            start = time.monotonic()
            while hold < 0 or time.monotonic() - start < hold:
                time.sleep(0.01)
        return len(text)


real_stdout, sys.stdout = sys.stdout, Stuck()
threading.Thread(target=miner.predict_batch, args=(frames, 0, 32), daemon=True).start()
held.wait()
sys.stdout = real_stdout
print("the host's last line")
sys.exit(status)
"""

# (how long the stream holds the pool thread, the status the main thread ends with)
STUCK_CASES = [(-1, 0), (-1, 3), (19, 0), (21, 3)]

# A child forked after the parent called predict_batch calls it too, then ends: by sys.exit(3),
# at the end of the script, by an exception nobody catches, by a SIGTERM handler that exits,
# or by sys.exit(5) after a grandchild that calls it too and exits by sys.exit(4). Each parent
# prints its child's wait status.
FORKING_CHILD = """
import contextlib, io, os, pathlib, signal, sys, time
import mivra
from tests.fixtures import render_frame

folder, endings = {args!r}
with contextlib.redirect_stdout(io.StringIO()):
    miner = mivra.Mivra(pathlib.Path(folder))
frames = [render_frame("wide_centre_720").image] * 2


def call():
    with contextlib.redirect_stdout(io.StringIO()):
        miner.predict_batch(frames, 0, 32)


def fork_and_wait(ending):
    pid = os.fork()
    if pid == 0:
        return ending
    print(ending, os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]), flush=True)
    return None


call()
mine = None
for ending in endings:
    mine = fork_and_wait(ending)
    if mine is not None:
        break
if mine is None:
    print("the host's last line")
else:
    call()
    if mine == "sys.exit":
        sys.exit(3)
    if mine == "exception":
        raise RuntimeError("the child's own error")
    if mine == "SIGTERM":
        signal.signal(signal.SIGTERM, lambda *_: sys.exit(6))
        os.kill(os.getpid(), signal.SIGTERM)
        time.sleep(60)
    if mine == "grandchild":
        pid = os.fork()
        if pid == 0:
            call()
            sys.exit(4)
        print("grandchild's", os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]), flush=True)
        sys.exit(5)
"""

# How each child ends, and the status it gives.
FORK_ENDINGS = {"sys.exit": 3, "end": 0, "exception": 1, "SIGTERM": 6, "grandchild": 5}

# A child forked by a host that set libtorch's thread count (before or after it built its
# object: `when`), or whose own threads call the module, gives the parent's results at every
# call, its first included, and ends with its own status. Shapes: "fork" (os.fork, two calls in
# the child), "pool" (a 'fork' Pool(2), four calls on the parent's object), "thread" (a thread
# of the child calls) and "executor" (a ThreadPoolExecutor of the child, two calls).
SHAPED_CHILD = """
import io, multiprocessing, os, pathlib, sys, threading
from concurrent.futures import ThreadPoolExecutor
import torch
import mivra
from tests.fixtures import render_frame

folder, shape, when = {args!r}
# What the module prints goes nowhere: several threads of the child call at once.
out, sys.stdout = sys.stdout, io.StringIO()
if when == "before":
    torch.set_num_threads(2)
miner = mivra.Mivra(pathlib.Path(folder))
if when == "after":
    torch.set_num_threads(2)
frames = [render_frame("wide_centre_720").image] * 2


def call():
    results = miner.predict_batch(frames, 0, 32)
    return [(r.keypoints, [(b.x1, b.y1, b.x2, b.y2, b.cls_id, b.conf) for b in r.boxes])
            for r in results]


expected = call()


def verdict(_=None):
    try:
        return "equal" if call() == expected else "different"
    except Exception as e:
        return "%s:%s" % (type(e).__name__, str(e).splitlines()[0][:100].replace(" ", "_"))


if shape == "pool":
    with multiprocessing.get_context("fork").Pool(2) as pool:
        print("calls", *pool.map(verdict, range(4), chunksize=1), file=out, flush=True)
        workers = list(pool._pool)
        pool.close()
        pool.join()
    print("status", *sorted({worker.exitcode for worker in workers}), file=out, flush=True)
else:
    pid = os.fork()
    if pid == 0:
        if shape == "fork":
            got = [verdict(), verdict()]
        elif shape == "thread":
            got = []
            worker = threading.Thread(target=lambda: got.append(verdict()))
            worker.start()
            worker.join()
        else:
            with ThreadPoolExecutor(2) as executor:
                got = list(executor.map(verdict, range(2)))
        # A thread comes and goes with a stack larger than the C library keeps for reuse: as it
        # ends, every stack that the fork left in that cache is unmapped, on any machine (with
        # many cores the parent's threads alone fill it past its bound).
        threading.stack_size(48 << 20)
        passing = threading.Thread(target=lambda: None)
        passing.start()
        passing.join()
        print("calls", *got, file=out, flush=True)
        sys.exit(0)
    print("status", os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]), file=out, flush=True)
print("the host's last line", file=out)
"""

# (shape, when the host sets libtorch's thread count: None for never)
SHAPES = [("fork", "before"), ("fork", "after"), ("pool", "before"), ("pool", "after"),
          ("thread", None), ("executor", None), ("executor", "after")]


def start(template, args, cores):
    env = {k: v for k, v in os.environ.items() if not k.startswith("PYTHON")}
    env["PYTHONPATH"] = os.pathsep.join([BUILD_PYTHON, ROOT])
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    code = textwrap.dedent(template).replace("{args!r}", repr(args))
    return subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=env, cwd=ROOT,
                            start_new_session=True,
                            preexec_fn=lambda: os.sched_setaffinity(0, cores))


def run_side_by_side(runs):
    """Runs each (template, args) in its own interpreter, PARALLEL at a time; returns
    (returncode, stdout, stderr) of each, in order."""
    machine = sorted(os.sched_getaffinity(0))
    results = [None] * len(runs)
    running = {}
    pending = list(enumerate(runs))
    while pending or running:
        while pending and len(running) < PARALLEL:
            i, (template, args) = pending.pop(0)
            first = i * CORES_EACH % len(machine)
            process = start(template, args, set(machine[first:first + CORES_EACH]) or machine)
            running[i] = (process, time.monotonic() + TIMEOUT)
        for i, (process, deadline) in list(running.items()):
            if process.poll() is None and time.monotonic() < deadline:
                continue
            if process.poll() is None:
                os.killpg(process.pid, signal.SIGKILL)
                out, err = process.communicate()
                results[i] = ("hung", out, err)
            else:
                out, err = process.communicate()
                results[i] = (process.returncode, out, err)
            del running[i]
        time.sleep(0.05)
    return results


def faults(result, status, gives_up=False):
    returncode, out, err = result
    found = []
    if returncode != status:
        found.append("status %s, not %s" % (returncode, status))
    if "the host's last line" not in out:
        found.append("the host's output was lost")
    words = ["FATAL", "Fatal", "terminate called", "Segmentation", "core dumped", "pure virtual"]
    if not gives_up:
        words.append("has not stopped")
    for word in words:
        if word in err:
            found.append("stderr says %r" % word)
    return found


def check_all(cases, results, expected, gives_up=False):
    failed = []
    for case, result, status in zip(cases, results, expected):
        found = faults(result, status, gives_up)
        if found:
            failed.append("%s: %s\n%s" % (case, ", ".join(found), result[2][-1500:]))
    assert not failed, "\n\n".join(failed)


JOINS = ["own", "interpreter's"]


@pytest.fixture(scope="module")
def outcomes(model_folder):
    """The result of every case of both tables, and of the joining script's sleeping runs."""
    runs = [(DAEMON_CHILD, (model_folder, method, line, after, ending))
            for method, (line, after), ending, _ in DAEMON_CASES]
    runs += [(JOINING_CHILD, (model_folder, join, with_module))
             for with_module in (False, True) for join in JOINS]
    runs += [(STUCK_CHILD, (model_folder, hold, status)) for hold, status in STUCK_CASES]
    runs += [(FORKING_CHILD, (model_folder, list(FORK_ENDINGS)))]
    runs += [(SHAPED_CHILD, (model_folder, shape, when)) for shape, when in SHAPES]
    # The longest first: the stuck streams hold their runs for 20 s and more.
    order = sorted(range(len(runs)), key=lambda i: runs[i][0] is not STUCK_CHILD)
    ordered = run_side_by_side([runs[i] for i in order])
    results = [None] * len(runs)
    for k, i in enumerate(order):
        results[i] = ordered[k]
    n, j, s = len(DAEMON_CASES), 2 * len(JOINS), len(STUCK_CASES)
    return {"daemon": results[:n], "sleeping": results[n:n + len(JOINS)],
            "joining": results[n + len(JOINS):n + j], "stuck": results[n + j:n + j + s],
            "forking": results[n + j + s], "shaped": results[n + j + s + 1:]}


def test_exit_while_a_daemon_thread_is_inside_a_call(outcomes):
    check_all(DAEMON_CASES, outcomes["daemon"], [status for *_, status in DAEMON_CASES])


def test_ctrl_c_while_the_main_thread_joins_workers_inside_calls(outcomes):
    for join, control in zip(JOINS, outcomes["sleeping"]):
        assert "the host's last line" in control[1], (join, control)
    check_all(JOINS, outcomes["joining"], [control[0] for control in outcomes["sleeping"]])


def test_exit_while_host_code_holds_a_pool_thread_past_the_wait(outcomes):
    # The stream returns before the exit stops waiting, after it, or never: the process ends
    # with the host's status and its output, the call's threads park where they are.
    check_all(STUCK_CASES, outcomes["stuck"], [status for _, status in STUCK_CASES],
              gives_up=True)


def test_forked_children_end_with_their_own_status(outcomes):
    returncode, out, err = outcomes["forking"]
    assert faults((returncode, out, err), 0) == [], err[-3000:]
    statuses = dict(line.split() for line in out.splitlines() if line.count(" ") == 1)
    expected = {ending: str(status) for ending, status in FORK_ENDINGS.items()}
    expected["grandchild's"] = "4"  # from the child that waited for it
    assert statuses == expected, (out, err[-3000:])
    assert "the child's own error" in err


def test_forked_children_of_a_host_with_a_thread_count_or_threads_of_their_own(outcomes):
    failed = []
    for (shape, when), result in zip(SHAPES, outcomes["shaped"]):
        returncode, out, err = result
        lines = dict(line.split(" ", 1) for line in out.splitlines() if " " in line)
        calls = lines.get("calls", "").split()
        found = faults(result, 0)
        if not calls or set(calls) != {"equal"}:
            found.append("calls: %s" % (calls or "none"))
        if lines.get("status") != "0":
            found.append("the child's status: %s" % lines.get("status"))
        if found:
            failed.append("%s, count set %s: %s\n%s" % (shape, when, ", ".join(found), err[-1500:]))
    assert not failed, "\n\n".join(failed)
