"""Sparse template keypoints: the module's call against the plain sequence (cv2 calls and a
band-by-band numpy scan); in the core, on a frame whose edges are computed (as the
post-processing's choice pass runs them), against one single-frame score; and many frames on
one thread against all cores."""
import os
import sys
from concurrent.futures import ThreadPoolExecutor

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [os.path.join(ROOT, "build", "python"), ROOT]

import cv2  # noqa: E402
import mivra  # noqa: E402
from bench import core_bench  # noqa: E402
from bench.timing import best_of  # noqa: E402
from tests.fixtures import TEMPLATE_KEYPOINTS, draw_template_image, render_frame  # noqa: E402
from tests.sparse.plain_sequence import plain_sequence  # noqa: E402


def main():
    cv2.setNumThreads(1)  # as post-processing sets it: the parallelism is ours
    template = draw_template_image()
    mivra._TEMPLATE_KEYPOINTS = TEMPLATE_KEYPOINTS
    mivra._TEMPLATE_IMAGE = template
    mivra._TEMPLATE_MAX_X, mivra._TEMPLATE_MAX_Y = 1045, 675
    sparse = mivra._generate_sparse_template_keypoints
    for view in ("wide_centre_720", "wide_centre_1080"):
        frame = render_frame(view).image
        h, w = frame.shape[:2]
        assert sparse(w, h, frame) == plain_sequence(w, h, frame, template, TEMPLATE_KEYPOINTS)
        ours = best_of(lambda: sparse(w, h, frame))
        plain = best_of(lambda: plain_sequence(w, h, frame, template, TEMPLATE_KEYPOINTS))
        print(f"{view}: module {ours * 1e3:.1f} ms, plain sequence {plain * 1e3:.1f} ms, "
              f"ratio plain/module {plain / ours:.1f}")
        keypoints = render_frame(view).keypoints
        core = core_bench.core_times("sparse_bench", frame, template, keypoints, 15)
        full = core["full"]
        print(f"  on computed edges, in single-frame scores ({full * 1e3:.2f} ms): the call's "
              f"first frame of its size {core['first'] / full:.3f}, later frames "
              f"{core['shared'] / full:.3f} (the steps one by one on whole-frame masks "
              f"{core['whole'] / full:.3f}); the frame's edges alone {core['edges'] / full:.2f}")

    frames = [render_frame(v).image for v in ("wide_centre_720", "left_half_720", "right_half_720")] * 8
    def run_all(workers):
        with ThreadPoolExecutor(workers) as pool:
            list(pool.map(lambda f: sparse(f.shape[1], f.shape[0], f), frames))
    cores = os.cpu_count() or 1
    one = best_of(lambda: run_all(1), 3)
    many = best_of(lambda: run_all(cores), 3)
    print(f"{len(frames)} frames: one thread {one * 1e3:.0f} ms, {cores} threads {many * 1e3:.0f} ms, "
          f"ratio {one / many:.1f}")


if __name__ == "__main__":
    main()
