"""The two single-call tensor functions, warp_image_pytorch and
evaluate_keypoints_for_frame_gpu, against their plain sequence of torch and cv2 calls in
Python on the same libtorch (every core), side by side at 1920x1080 and 7680x4320: the pitch
template warped by a perspective view, and the right-half view scored. Then how long Ctrl-C
takes to stop a 64-megapixel warp. Prints times and ratios; asserts nothing.

MIVRA_BUILD_PYTHON names another build's python folder (a build from before a change)."""
import contextlib
import io
import logging
import os
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD_PYTHON = os.environ.get("MIVRA_BUILD_PYTHON", os.path.join(ROOT, "build", "python"))
sys.path[:0] = [BUILD_PYTHON, ROOT]

import cv2  # noqa: E402
import numpy as np  # noqa: E402
import torch  # noqa: E402

from tests.fixtures import TEMPLATE_KEYPOINTS, draw_template_image, render_frame  # noqa: E402
from tests.accelerated import plain_single  # noqa: E402
from bench.timing import best_in_turns  # noqa: E402

SIZES = ((1920, 1080), (7680, 4320))


def scaled(rendered, size):
    w, h = size
    sx, sy = w / rendered.image.shape[1], h / rendered.image.shape[0]
    frame = cv2.resize(rendered.image, (w, h), interpolation=cv2.INTER_LINEAR)
    keypoints = [(int(x * sx), int(y * sy)) if (x, y) != (0, 0) else (0, 0)
                 for x, y in rendered.keypoints]
    homography = np.diag([sx, sy, 1.0]) @ rendered.homography
    return frame, keypoints, homography


def ctrl_c_latency(width, height, delay):
    """Seconds from SIGINT (`delay` seconds into the call) to KeyboardInterrupt, or to the
    end of a call that finished first, in a fresh process."""
    code = f"""
import signal, sys, time
sys.path[:0] = {[BUILD_PYTHON, ROOT]!r}
import numpy as np, mivra
from tests.fixtures import draw_template_image, render_frame
from tests.fixtures.process import sigint_timer
signal.signal(signal.SIGINT, signal.default_int_handler)
template = draw_template_image()
homography = render_frame("wide_centre_1080").homography
timer, sent = sigint_timer({delay})
timer.start()
start = time.monotonic()
try:
    mivra.warp_image_pytorch(template, homography, {width}, {height}, "cpu")
    print("finished", time.monotonic() - start)
except KeyboardInterrupt:
    print("stopped", time.monotonic() - sent[0])
"""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         timeout=900).stdout.split()
    return out[0], float(out[1])


def main():
    import mivra
    print(f"mivra from {BUILD_PYTHON}; torch threads {torch.get_num_threads()}; "
          f"load {os.getloadavg()[0]:.2f}")
    template = draw_template_image()
    tkp = [tuple(p) for p in TEMPLATE_KEYPOINTS]
    wide = render_frame("wide_centre_1080")
    right = render_frame("right_half_1080")
    for w, h in SIZES:
        _, _, homography = scaled(wide, (w, h))
        same = np.array_equal(mivra.warp_image_pytorch(template, homography, w, h, "cpu"),
                              plain_single.warp(template, homography, w, h))
        rounds = 2 if w * h > 10_000_000 else 3
        times = best_in_turns({
            "module": lambda: mivra.warp_image_pytorch(template, homography, w, h, "cpu"),
            "plain": lambda: plain_single.warp(template, homography, w, h)}, rounds, repeat=1)
        print(f"warp_image_pytorch {w}x{h}: module {times['module']:.3f} s, plain torch "
              f"{times['plain']:.3f} s (module/plain {times['module'] / times['plain']:.2f}); "
              f"equal: {same}")
    plain_seconds = {}
    for w, h in SIZES:
        frame, keypoints, _ = scaled(right, (w, h))

        def ours():
            with contextlib.redirect_stdout(io.StringIO()):
                return mivra.evaluate_keypoints_for_frame_gpu(tkp, keypoints, frame, template,
                                                              "cpu")

        def plain():
            return plain_single.score(tkp, keypoints, frame, template)[0]

        same = ours() == plain()
        rounds = 2 if w * h > 10_000_000 else 3
        times = best_in_turns({"module": ours, "plain": plain}, rounds, repeat=1)
        plain_seconds[w, h] = times["plain"]
        print(f"evaluate_keypoints_for_frame_gpu {w}x{h}: module {times['module']:.3f} s, "
              f"plain {times['plain']:.3f} s (module/plain "
              f"{times['module'] / times['plain']:.2f}); equal: {same}")
    # A template given channels first (3 x 680 x 1050: 1050 channels of 3 x 680), 1080p.
    frame, keypoints, _ = scaled(right, SIZES[0])
    malformed = np.ascontiguousarray(template.transpose(2, 0, 1))
    logging.getLogger("mivra").addHandler(logging.NullHandler())  # its fallback's record
    with contextlib.redirect_stdout(io.StringIO()):
        t0 = time.perf_counter()
        mivra.evaluate_keypoints_for_frame_gpu(tkp, keypoints, frame, malformed, "cpu")
        seconds = time.perf_counter() - t0
    print(f"evaluate_keypoints_for_frame_gpu, channels-first template, 1920x1080: "
          f"{seconds:.3f} s")
    # OpenCV on one thread, as the first post-processing call of a process leaves it; the
    # plain sequence's time as measured above (OpenCV on its own threads).
    cv2.setNumThreads(1)
    for w, h in SIZES:
        frame, keypoints, _ = scaled(right, (w, h))

        def ours_again():
            return mivra.evaluate_keypoints_for_frame_gpu(tkp, keypoints, frame, template, "cpu")

        seconds = best_in_turns({"module": ours_again}, 2, repeat=2)["module"]
        print(f"evaluate_keypoints_for_frame_gpu {w}x{h}, OpenCV on one thread: module "
              f"{seconds:.3f} s (module/plain {seconds / plain_seconds[w, h]:.2f})")
    if not os.environ.get("MIVRA_BENCH_SKIP_CTRL_C"):
        for w, h in ((8000, 8000), (640, 100000)):
            for delay in (0.25, 1.0):
                how, seconds = ctrl_c_latency(w, h, delay)
                what = (f"stopped {seconds:.3f} s after the signal" if how == "stopped" else
                        f"the call ended first, in {seconds:.2f} s")
                print(f"Ctrl-C {delay} s into a {w}x{h} warp: {what}")


if __name__ == "__main__":
    main()
