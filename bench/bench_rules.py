"""What one more keypoint set costs after its warp, in the core: the mask rules, the
predicted lines in the ground's box and the batched scorer's Step 4 score, each against the
plain OpenCV sequence on the whole frame (one OpenCV thread), on fixture frames with true
and perturbed keypoint sets. Prints ratios; asserts nothing."""
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [os.path.join(ROOT, "build", "python"), ROOT]

from tests.fixtures import draw_template_image, render_frame  # noqa: E402
from bench import core_bench  # noqa: E402
from bench.bench_batched import candidate_sets  # noqa: E402

REPEAT = 30
VIEWS = ("wide_centre_720", "left_half_720", "wide_centre_1080", "right_half_1080")


def main():
    template = draw_template_image()
    for view in VIEWS:
        rendered = render_frame(view)
        frame = rendered.image
        h, w = frame.shape[:2]
        sums = {k: 0.0 for k in ("rules", "cv_rules", "predicted", "cv_predicted", "score", "cv_score")}
        rows = []
        for i, kps in enumerate(candidate_sets(rendered.keypoints, 4, w, h)):
            t = core_bench.core_times("accelerated_rules_bench", frame, template, kps, REPEAT)
            if not t.get("valid"):
                rows.append(f"set {i}: rejected, rules {t['rules'] * 1e3:.3f} ms "
                            f"({t['rules'] / t['cv_rules']:.2f} of OpenCV's)")
                continue
            for k in sums:
                sums[k] += t[k]
            rows.append(f"set {i}: rules {t['rules'] * 1e3:.3f} ms ({t['rules'] / t['cv_rules']:.2f}), "
                        f"predicted {t['predicted'] * 1e3:.3f} ms ({t['predicted'] / t['cv_predicted']:.2f}), "
                        f"score {t['score'] * 1e3:.3f} ms ({t['score'] / t['cv_score']:.2f}); "
                        f"as a mask {t['predicted_mask'] * 1e3:.3f} ms "
                        f"({t['predicted_mask'] / t['cv_predicted']:.2f})")
        ours = sums["rules"] + sums["predicted"] + sums["score"]
        plain = sums["cv_rules"] + sums["cv_predicted"] + sums["cv_score"]
        print(f"{view} ({w}x{h}), ratios against OpenCV's sequence in parentheses:")
        for r in rows:
            print("  " + r)
        if plain > 0:
            print(f"  valid sets together: ours/OpenCV {ours / plain:.3f}")


if __name__ == "__main__":
    main()
