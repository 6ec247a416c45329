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
    os.kill(os.getpid(), signal.SIGINT)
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
if with_module:
    import mivra
    from tests.fixtures import render_frame
    with contextlib.redirect_stdout(io.StringIO()):
        miners = [mivra.Mivra(pathlib.Path(folder)) for _ in range(2)]
    frames = [render_frame("wide_centre_720").image]
    sys.stdout = io.StringIO()
stop = threading.Event()
called = threading.Barrier(5)


def work(k):
    called.wait()
    while not stop.is_set():
        if with_module:
            miners[k % 2].predict_batch(frames, 0, 32)
        else:
            time.sleep(0.05)


def interrupt():
    called.wait()
    time.sleep(0.3)
    os.kill(os.getpid(), signal.SIGINT)


workers = [threading.Thread(target=work, args=(k,)) for k in range(4)]
for t in workers:
    t.start()
threading.Thread(target=interrupt, daemon=True).start()
print("the host's last line", file=sys.__stdout__)
if join == "own":
    try:
        for t in workers:
            t.join()
    except KeyboardInterrupt:
        stop.set()
        raise
"""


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
    deadline = time.monotonic() + TIMEOUT
    while pending or running:
        while pending and len(running) < PARALLEL:
            i, (template, args) = pending.pop(0)
            first = i * CORES_EACH % len(machine)
            running[i] = start(template, args, set(machine[first:first + CORES_EACH]) or machine)
        for i, process in list(running.items()):
            if process.poll() is None:
                continue
            out, err = process.communicate()
            results[i] = (process.returncode, out, err)
            del running[i]
        if time.monotonic() > deadline:
            for i, process in running.items():
                os.killpg(process.pid, signal.SIGKILL)
                out, err = process.communicate()
                results[i] = ("hung", out, err)
            break
        time.sleep(0.05)
    return results


def faults(result, status):
    returncode, out, err = result
    found = []
    if returncode != status:
        found.append("status %s, not %s" % (returncode, status))
    if "the host's last line" not in out:
        found.append("the host's output was lost")
    for word in ("FATAL", "terminate called", "Segmentation", "core dumped", "has not stopped"):
        if word in err:
            found.append("stderr says %r" % word)
    return found


def check_all(cases, results, expected):
    failed = []
    for case, result, status in zip(cases, results, expected):
        found = faults(result, status)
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
    results = run_side_by_side(runs)
    n = len(DAEMON_CASES)
    return {"daemon": results[:n], "sleeping": results[n:n + len(JOINS)],
            "joining": results[n + len(JOINS):]}


def test_exit_while_a_daemon_thread_is_inside_a_call(outcomes):
    check_all(DAEMON_CASES, outcomes["daemon"], [status for *_, status in DAEMON_CASES])


def test_ctrl_c_while_the_main_thread_joins_workers_inside_calls(outcomes):
    for join, control in zip(JOINS, outcomes["sleeping"]):
        assert "the host's last line" in control[1], (join, control)
    check_all(JOINS, outcomes["joining"], [control[0] for control in outcomes["sleeping"]])
