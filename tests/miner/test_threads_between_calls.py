"""The module's threads between calls: they stay parked for the idle time counted from the
return of the host call (not from the end of its last loop), and from the module's exit callback
on none of them ends any more. Each shape runs in a fresh interpreter; the threads are told apart
by their ids in /proc/self/task."""
from tests.fixtures.process import PARKED_IDLE_SECONDS, run_python

COMMON = """
import atexit, contextlib, io, os, pathlib, sys, time
from tests.fixtures import render_frame

folder = pathlib.Path({folder!r})
idle = {idle!r}
frames = [render_frame("wide_centre_720").image] * 2


def threads():
    return set(os.listdir("/proc/self/task"))
"""

# The call's last line is written by a stream that takes longer than the idle time: its loops
# have all ended long before it returns. The next call, right after, runs on their threads: by
# its own last line it has started none.
LATE_RETURN = """
import mivra


class SlowLastLine(io.StringIO):
    def write(self, text):
        if text.startswith("Keypoint post processing time"):
            at_last_line.append(threads())
            time.sleep(idle + 1)
        return len(text)


at_last_line = []
with contextlib.redirect_stdout(io.StringIO()):
    miner = mivra.Mivra(folder)
    miner.predict_batch(frames, 0, 32)
with contextlib.redirect_stdout(SlowLastLine()):
    miner.predict_batch(frames, 0, 32)
    after_first = threads()
    miner.predict_batch(frames, 0, 32)
print("STARTED", len(at_last_line[1] - after_first))
"""

# Registered before the module is imported, so it runs after the module's exit callback: the
# threads parked by the last call are all still there after more than the idle time.
AT_EXIT = """
def late():
    before = threads()
    time.sleep(idle + 1)
    print("ENDED", len(before - threads()), flush=True)


atexit.register(late)
import mivra

with contextlib.redirect_stdout(io.StringIO()):
    mivra.Mivra(folder).predict_batch(frames, 0, 32)
"""


def run(model_folder, shape):
    r = run_python(COMMON.format(folder=str(model_folder), idle=PARKED_IDLE_SECONDS) + shape,
                   timeout=300)
    assert r.returncode == 0, r.stderr[-3000:]
    return r.stdout


def test_the_idle_time_counts_from_the_calls_return(model_folder):
    assert "STARTED 0" in run(model_folder, LATE_RETURN).splitlines()


def test_no_parked_thread_ends_once_the_interpreter_exits(model_folder):
    assert "ENDED 0" in run(model_folder, AT_EXIT).splitlines()
