"""Team classification helpers: the module's colour signature and best match against the plain
cv2/numpy sequence they are specified as (results compared for equality first)."""
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [os.path.join(ROOT, "build", "python"), ROOT]

import contextlib  # noqa: E402
import io  # noqa: E402
import pathlib  # noqa: E402
import tempfile  # noqa: E402

import cv2  # noqa: E402
import numpy as np  # noqa: E402
import mivra  # noqa: E402
from bench.timing import best_of  # noqa: E402
from tests.team.plain_sequence import plain_best_match, plain_color_signature  # noqa: E402


def main():
    cv2.setNumThreads(1)
    with tempfile.TemporaryDirectory() as folder, contextlib.redirect_stdout(io.StringIO()):
        miner = mivra.Mivra(pathlib.Path(folder))
    rng = np.random.default_rng(0)
    for shape in [(60, 25, 3), (180, 90, 3), (400, 200, 3)]:
        crops = [rng.integers(0, 256, shape, dtype=np.uint8) for _ in range(64)]
        for c in crops:
            assert (miner._extract_color_signature(c).tolist()
                    == plain_color_signature(miner._extract_jersey_region(c)).tolist())
        ours = best_of(lambda: [miner._extract_color_signature(c) for c in crops])
        plain = best_of(lambda: [plain_color_signature(miner._extract_jersey_region(c)) for c in crops])
        print(f"colour signature {shape[0]}x{shape[1]}: module {ours / 64 * 1e6:.0f} us, plain "
              f"{plain / 64 * 1e6:.0f} us per crop, ratio plain/module {plain / ours:.1f}")
    data = {k: (tuple(rng.uniform(0, 1900, 4)), str(6 + k % 2)) for k in range(22)}
    targets = [tuple(rng.uniform(0, 1900, 4)) for _ in range(200)]
    for t in targets:
        assert miner._find_best_match(t, data, 0.3) == plain_best_match(t, data, 0.3)
    ours = best_of(lambda: [miner._find_best_match(t, data, 0.3) for t in targets])
    plain = best_of(lambda: [plain_best_match(t, data, 0.3) for t in targets])
    print(f"best match over 22 players: ratio plain/module {plain / ours:.1f}")


if __name__ == "__main__":
    main()
