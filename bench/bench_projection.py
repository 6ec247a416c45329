"""Single-frame keypoint score: the module's evaluate_keypoints_for_frame against the plain
cv2 sequence in Python; in the core, one more keypoint set on a frame whose edges are
already computed against a full score, the template warp against warpPerspective, and where
the time of one more keypoint set goes. Prints ratios; asserts nothing."""
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [os.path.join(ROOT, "build", "python"), ROOT]

import cv2  # noqa: E402
import mivra  # noqa: E402
from tests.fixtures import TEMPLATE_KEYPOINTS, draw_template_image, render_frame  # noqa: E402
from tests.projection import plain_sequence as plain  # noqa: E402
from bench import core_bench  # noqa: E402
from bench.timing import best_of  # noqa: E402

REPEAT = 15


def core_times(frame, template, keypoints, threads):
    return core_bench.core_times("projection_score_bench", frame, template, keypoints, REPEAT, threads)


def main():
    template = draw_template_image()
    tkp = list(TEMPLATE_KEYPOINTS)
    for threads in (1, cv2.getNumberOfCPUs()):
        cv2.setNumThreads(threads)
        print(f"OpenCV threads: {threads}")
        for view in ("wide_centre_720", "wide_centre_1080"):
            rendered = render_frame(view)
            frame, kps = rendered.image, rendered.keypoints
            ours_score = mivra.evaluate_keypoints_for_frame(tkp, kps, frame, template)
            plain_score, _ = plain.score(tkp, kps, frame, template)
            assert float(ours_score).hex() == float(plain_score).hex()
            ours = best_of(lambda: mivra.evaluate_keypoints_for_frame(tkp, kps, frame, template), REPEAT)
            ref = best_of(lambda: plain.score(tkp, kps, frame, template), REPEAT)
            core = core_times(frame, template, kps, threads)
            assert core["score"] == ours_score
            full, cached = core["full"], core["cached"]
            h, w = frame.shape[:2]
            print(f"  {w}x{h}: module {ours * 1e3:.2f} ms, plain cv2 {ref * 1e3:.2f} ms "
                  f"(module/plain {ours / ref:.2f}); core full {full * 1e3:.2f} ms, "
                  f"one more set with cached edges {cached * 1e3:.2f} ms "
                  f"(cached/full {cached / full:.2f})")
            print(f"    template warp {core['warp'] * 1e3:.2f} ms, warpPerspective "
                  f"{core['cv_warp'] * 1e3:.2f} ms (warp/warpPerspective "
                  f"{core['warp'] / core['cv_warp']:.2f})")
            steps = ", ".join(f"{name} {core[name] * 1e3:.2f}" for name in
                              ("fit", "warp", "masks", "rules", "predicted", "lines"))
            print(f"    one more set, by step (ms): {steps}; a full score adds the frame's "
                  f"edges {core['edges'] * 1e3:.2f}; a changed template costs its preparation "
                  f"{core['prepare'] * 1e3:.2f}")

if __name__ == "__main__":
    main()
