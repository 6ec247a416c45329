"""Records and template state: convert_keypoints_to_val_format and the per-batch call of
_initialize_template_variables (state already loaded) against the plain host code they are
specified as. Results are compared first; the ratios are plain / ours (above 1: ours faster)."""
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [os.path.join(ROOT, "build", "python"), ROOT]

import contextlib  # noqa: E402
import io  # noqa: E402

import numpy as np  # noqa: E402
import mivra  # noqa: E402
from tests.fixtures import draw_template_image  # noqa: E402
from bench.timing import best_of  # noqa: E402


def plain_convert(keypoints):
    return [tuple(int(v) for v in pair) for pair in keypoints]


def plain_initialize(state):
    # What a loaded state costs per batch: the OpenCV flag test and two tests for None.
    if state["_OPENCV_THREADS_INITIALIZED"]:
        pass
    if state["_TEMPLATE_KEYPOINTS"] is not None and state["_TEMPLATE_IMAGE"] is not None:
        return None


def main():
    rng = np.random.default_rng(0)
    inputs = {
        "list of 32 float pairs": [tuple(p) for p in (rng.random((32, 2)) * 1000).tolist()],
        "32 x 2 float array": rng.random((32, 2)) * 1000,
        "list of 32 int pairs": [(int(x), int(y)) for x, y in rng.integers(0, 1000, (32, 2))],
    }
    for name, kps in inputs.items():
        assert mivra.convert_keypoints_to_val_format(kps) == plain_convert(kps)
        ours = best_of(lambda: [mivra.convert_keypoints_to_val_format(kps) for _ in range(2000)])
        plain = best_of(lambda: [plain_convert(kps) for _ in range(2000)])
        print("convert_keypoints_to_val_format, %s: plain/ours %.2f" % (name, plain / ours))

    with contextlib.redirect_stdout(io.StringIO()):
        mivra._initialize_template_variables(mivra.TEMPLATE_KEYPOINTS, draw_template_image())
    state = vars(mivra)
    ours = best_of(lambda: [mivra._initialize_template_variables(None, None) for _ in range(20000)])
    plain = best_of(lambda: [plain_initialize(state) for _ in range(20000)])
    print("_initialize_template_variables once loaded: plain/ours %.2f (%.2f us per call)" % (
        plain / ours, ours / 20000 * 1e6))


if __name__ == "__main__":
    main()
