"""Forked children of a host that set libtorch's thread count (`torch.set_num_threads`): every
child is settled at its first entry into the module, whatever its parent did (entered the
module, or only imported it), through any entry point; and a fork that lands while a thread of
the parent is inside a call, setting its threads up, gives a child that completes its calls.

Each shape runs in a fresh interpreter. The parent watches every child with a timeout (a child
that waits for good is killed and reported as "hung"), compares every call of the child with its
own results, and reads the child's wait status."""
import pytest

from tests.fixtures.process import PARKED_IDLE_SECONDS, run_python

# What every shape shares: the parent's frames, a call's comparable result, a watched child.
COMMON = """
import contextlib, io, os, pathlib, pickle, random, signal, sys, threading, time
import torch
import mivra
from tests.fixtures import render_frame

folder = {folder!r}
frames = [render_frame("wide_centre_720").image] * 2


def build():
    with contextlib.redirect_stdout(io.StringIO()):
        return mivra.Mivra(pathlib.Path(folder))


def call(miner):
    with contextlib.redirect_stdout(io.StringIO()):
        results = miner.predict_batch(frames, 0, 32)
    return repr([(r.keypoints, [(b.x1, b.y1, b.x2, b.y2, b.cls_id, b.conf) for b in r.boxes])
                 for r in results])


def verdict(fn):
    try:
        return fn()
    except Exception as e:
        return "%s: %s" % (type(e).__name__, str(e).splitlines()[0][:150])


def watch(pid, timeout=120):
    deadline = time.monotonic() + timeout
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            return "hung"
        time.sleep(0.02)


def fork_child(work, timeout=120):
    # Runs work() in a forked child that ends through the interpreter's own exit (its exit
    # handlers and the libraries' run); returns (wait status, what work returned).
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read)
        with os.fdopen(write, "wb") as out:
            pickle.dump(verdict(work), out)
        raise SystemExit(0)
    os.close(write)
    status = watch(pid, timeout)
    with os.fdopen(read, "rb") as got:
        data = got.read()
    return status, pickle.loads(data) if data else None
"""

# The parent only imports the module (and sets the count) before it forks.
SHAPES = {
    "os.fork, an object of the child's own, two calls": """
torch.set_num_threads(2)
got = fork_child(lambda: (lambda m: [verdict(lambda: call(m)) for _ in range(2)])(build()))
expected = call(build())
print("RESULT", got[0], got[1] == [expected] * 2, got[1] if got[1] != [expected] * 2 else "")
""",
    "a 'fork' Pool(2) whose initializer builds the object": """
import multiprocessing
torch.set_num_threads(2)
miner = None


def init():
    global miner
    miner = build()


def task(_):
    return verdict(lambda: call(miner))


with multiprocessing.get_context("fork").Pool(2, initializer=init) as pool:
    result = pool.map_async(task, range(4), chunksize=1)
    got = result.get(timeout=300)
    workers = list(pool._pool)
    pool.close()
    pool.join()
expected = call(build())
status = sorted({w.exitcode for w in workers})
print("RESULT", status[0] if len(status) == 1 else status, got == [expected] * 4,
      [g for g in got if g != expected][:1])
""",
    "a grandchild, its parent never entered": """
torch.set_num_threads(2)


def middle():
    # Enters nothing: it only forks the grandchild and reports on it. It ends by os._exit, as
    # its own exit is as it would be without the module.
    return fork_child(lambda: (lambda m: [verdict(lambda: call(m)) for _ in range(2)])(build()))


read, write = os.pipe()
pid = os.fork()
if pid == 0:
    os.close(read)
    with os.fdopen(write, "wb") as out:
        pickle.dump(middle(), out)
    os._exit(0)
os.close(write)
watch(pid, 300)
with os.fdopen(read, "rb") as f:
    data = f.read()
got = pickle.loads(data) if data else ("hung", None)
expected = call(build())
print("RESULT", got[0], got[1] == [expected] * 2, got[1] if got[1] != [expected] * 2 else "")
""",
    # OpenCV's parallel work started TBB's workers in the parent. The child enters only through
    # a function that runs no libtorch, then a thread of its own comes and goes with a stack
    # past the C library's cache bound (every stack left in that cache is then unmapped).
    "a child entering through near_edges, then ending a thread": """
import cv2
image = (torch.rand(1500, 1500) * 255).to(torch.uint8).numpy()
for _ in range(3):
    cv2.GaussianBlur(image, (31, 31), 5)
time.sleep(0.3)


def child():
    edges = sorted(mivra.near_edges(5, 5, 100, 100))
    threading.stack_size(48 << 20)
    passing = threading.Thread(target=lambda: None)
    passing.start()
    passing.join()
    return edges


got = fork_child(child)
expected = sorted(mivra.near_edges(5, 5, 100, 100))
print("RESULT", got[0], got[1] == expected, got[1] if got[1] != expected else "")
""",
}


@pytest.mark.parametrize("shape", list(SHAPES))
def test_a_child_of_a_parent_that_only_imported_the_module(model_folder, shape):
    r = run_python(COMMON.format(folder=model_folder) + SHAPES[shape], timeout=600)
    lines = [line for line in r.stdout.splitlines() if line.startswith("RESULT")]
    assert r.returncode == 0 and lines, r.stderr[-3000:]
    _, status, equal, *rest = lines[0].split(" ", 3)
    assert (status, equal) == ("0", "True"), (lines[0][:600], r.stderr[-2000:])


# A thread of the parent calls the object again and again, each call on threads of its own: it
# waits out the idle time of the last call's threads first. The main thread forks at a random
# moment early in a call, as the call's new threads set libtorch up, and each child calls the
# same object once. A high count makes each new thread's set-up of libtorch long (it starts and
# ends that many threads), so forks land inside it often. Forking stops at the first child that
# waits for good.
DURING_A_CALL = """
torch.set_num_threads(16)
miner = build()
expected = call(miner)
stop = threading.Event()
started = threading.Event()


def calls():
    while not stop.is_set():
        time.sleep({idle} + 0.3)
        started.set()
        call(miner)


caller = threading.Thread(target=calls)
caller.start()
chance = random.Random(7)
outcomes = []
for _ in range({forks}):
    started.wait()
    started.clear()
    time.sleep(chance.uniform(0.0, {window}))
    status, got = fork_child(lambda: call(miner), timeout=90)
    outcomes.append((status, got == expected, None if got == expected else got))
    if status == "hung":
        break
stop.set()
caller.join()
for outcome in outcomes:
    print("CHILD", *outcome)
"""


def test_forks_while_another_thread_is_inside_a_call_with_the_count_set(model_folder):
    forks = 12
    r = run_python(COMMON.format(folder=model_folder)
                   + DURING_A_CALL.format(forks=forks, idle=PARKED_IDLE_SECONDS, window=0.5),
                   timeout=1800)
    children = [line.split(" ", 3) for line in r.stdout.splitlines() if line.startswith("CHILD")]
    assert r.returncode == 0, r.stderr[-3000:]
    bad = [child for child in children if child[1:3] != ["0", "True"]]
    assert len(children) == forks and not bad, (bad[:3], r.stderr[-2000:])
