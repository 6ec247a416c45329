"""Peak resident memory of the largest calls, printed beside their time (the network batch
has its own in bench_network.py).

Each call runs in a fresh interpreter: its peak is the process's resident high-water mark,
restarted once the imports and inputs are made, minus the resident size at that point; so
neither the set-up nor another call hides a call's memory. Calls of host functions that are not built yet are reported as such. A new large
call is one row of CALLS. No figure is asserted.
"""
import os
import subprocess
import sys
import textwrap

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD_PYTHON = os.environ.get("MIVRA_BUILD_PYTHON", os.path.join(ROOT, "build", "python"))

# (name, host function that must exist, set-up code, the call)
CALLS = [
    ("batched scoring: adjust_keypoints_to_avoid_invalid_mask, one 1920x1080 frame",
     "adjust_keypoints_to_avoid_invalid_mask", """
        mivra._initialize_template_variables(None, draw_template_image())
        rendered = render_frame("left_half_1080")
        kps = list(rendered.keypoints)  # one point pushed out of the frame: 31 candidates
        present = [i for i, p in enumerate(kps) if p != (0, 0)]
        kps[present[1]] = (-40, kps[present[1]][1])
     """, "mivra.adjust_keypoints_to_avoid_invalid_mask(1, kps, rendered.image)"),
    ("post-processing of a batch: run_keypoints_post_processing, 8 frames of 1280x720",
     "run_keypoints_post_processing", """
        rendered = render_frame("wide_centre_720")
        frames = [rendered.image] * 8
        results = [mivra.OskFrameResult(frame_id=i, boxes=[], keypoints=list(rendered.keypoints))
                   for i in range(8)]
     """, "mivra.run_keypoints_post_processing(results, frames)"),
]

CHILD = """
import contextlib, io, time
import mivra
from tests.fixtures.pitch import draw_template_image, render_frame
if not hasattr(mivra, {function!r}):
    print("not built yet")
    raise SystemExit(0)
{setup}
def status(key):
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) for l in f if l.startswith(key + ":")) / 1024
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")  # restarts the high-water mark: the set-up's own peak does not count
before = status("VmRSS")
t0 = time.perf_counter()
with contextlib.redirect_stdout(io.StringIO()):
    {call}
seconds = time.perf_counter() - t0
print("%.2f s, peak %.0f MiB above the %.0f MiB of imports and inputs"
      % (seconds, status("VmHWM") - before, before))
"""


def main():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([BUILD_PYTHON, ROOT]),
               PYTHONDONTWRITEBYTECODE="1")
    for name, function, setup, call in CALLS:
        code = CHILD.format(function=function, setup=textwrap.dedent(setup), call=call)
        r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                           env=env)
        text = r.stdout.strip().splitlines()[-1] if r.returncode == 0 and r.stdout.strip() \
            else "failed: " + (r.stderr.strip().splitlines() or ["?"])[-1]
        print("%s: %s" % (name, text), flush=True)


if __name__ == "__main__":
    main()
