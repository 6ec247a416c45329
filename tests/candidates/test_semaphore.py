"""The process-wide batch semaphore, in fresh interpreters (it is never reset)."""
from tests.fixtures import run_python

PRELUDE = """
import sys, threading, time
import mivra
from tests.fixtures import TEMPLATE_KEYPOINTS, draw_template_image, render_frame
view = render_frame("wide_centre_720")
kps = view.keypoints
"""


def run(code):
    result = run_python(PRELUDE + code)
    assert result.returncode == 0, result.stderr
    return result.stdout


def test_made_on_first_use_once_with_two_permits():
    out = run("""
assert mivra._gpu_batch_eval_semaphore is None
mivra.evaluate_keypoints_candidates_parallel(3, [], [], view.image)
assert mivra._gpu_batch_eval_semaphore is None      # an empty search makes none
found = []
threads = [threading.Thread(target=lambda: found.append(mivra._get_gpu_batch_semaphore()))
           for _ in range(8)]
for t in threads: t.start()
for t in threads: t.join()
s = mivra._gpu_batch_eval_semaphore
assert all(f is s for f in found) and mivra._get_gpu_batch_semaphore() is s
assert s.acquire() and s.acquire(blocking=True)
assert s.acquire(False) is False and s.acquire(timeout=0.05) is False
s.release(2)
try:
    with s:
        assert s.acquire(False) and not s.acquire(False)
        s.release()
        raise KeyError("inside")
except KeyError:
    pass
assert s.acquire(False) and s.acquire(False)          # the scope gave its permit back
s.release(); s.release()
s.release(3)                                          # over-release raises the count
assert [s.acquire(False) for _ in range(6)] == [True] * 5 + [False]
for bad in (0, -1):
    try:
        s.release(bad)
    except ValueError as e:
        assert str(e) == "n must be one or more"
    else:
        raise AssertionError("release accepted a count below one")
try:
    s.acquire(False, 1.0)
except ValueError as e:
    assert str(e) == "can't specify timeout for non-blocking acquire"
del mivra._gpu_batch_eval_semaphore        # a missing slot fails the search's fetch
try:
    mivra.evaluate_keypoints_candidates_parallel(3, [kps], [1], view.image)
except NameError as e:
    assert str(e) == "name '_gpu_batch_eval_semaphore' is not defined"
else:
    raise AssertionError("the search ran without its semaphore slot")
print("ok")
""")
    assert out.strip().endswith("ok")


def test_host_permits_hold_the_search_while_host_threads_run():
    out = run("""
mivra._initialize_template_variables(list(TEMPLATE_KEYPOINTS), draw_template_image())
s = mivra._get_gpu_batch_semaphore()
assert s.acquire() and s.acquire()
done, ticks = [], []
t = threading.Thread(target=lambda: done.append(
    mivra.evaluate_keypoints_candidates_parallel(3, [kps], [("a",)], view.image)))
t.start()
for _ in range(20):          # host threads run on while the search waits for a permit
    ticks.append(1)
    time.sleep(0.01)
assert not done and len(ticks) == 20
s.release()
t.join(30)
assert done and done[0][2] is kps
s.release()
assert s.acquire(False) and s.acquire(False) and not s.acquire(False)
print("ok")
""")
    assert out.strip().endswith("ok")


def test_concurrent_searches_print_whole_lines():
    out = run("""
mivra._initialize_template_variables(list(TEMPLATE_KEYPOINTS), draw_template_image())
moved = [[(x + d, y) if (x, y) != (0, 0) else (0, 0) for x, y in kps] for d in range(6)]

class SlowStdout:
    def __init__(self, out):
        self.out = out
    def write(self, text):
        time.sleep(0.0005)      # a printer that gives up the GIL mid-write
        return self.out.write(text)
    def flush(self):
        self.out.flush()

sys.stdout = SlowStdout(sys.stdout)
results = []
threads = [threading.Thread(target=lambda i=i: results.append(
    mivra.evaluate_keypoints_candidates_parallel(i, moved, list(range(6)), view.image)))
    for i in range(6)]
for t in threads: t.start()
for t in threads: t.join(120)
assert len(results) == 6 and all(r[0] for r in results)
print("ok")
""")
    lines = out.splitlines()
    assert lines[-1] == "ok"
    starts = [l for l in lines if l.startswith("[Parallel Eval] Starting evaluation")]
    assert len(starts) == 6
    assert all(l.startswith(("[", "ok")) for l in lines)
