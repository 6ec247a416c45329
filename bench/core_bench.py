"""Runs a core micro-benchmark binary (build/bench/<name>) on one frame and keypoint set."""
import os
import subprocess
import tempfile

import cv2

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def core_times(name, frame, template, keypoints, repeat, *extra):
    """The binary's "name value" pairs as a dict of floats."""
    with tempfile.TemporaryDirectory() as tmp:
        paths = [os.path.join(tmp, n) for n in ("frame.png", "template.png", "keypoints.txt")]
        cv2.imwrite(paths[0], frame)
        cv2.imwrite(paths[1], template)
        with open(paths[2], "w") as f:
            f.writelines(f"{x} {y}\n" for x, y in keypoints)
        binary = os.path.join(ROOT, "build", "bench", name)
        out = subprocess.run([binary, *paths, str(repeat), *map(str, extra)], check=True,
                             capture_output=True, text=True).stdout.split()
    return {key: float(value) for key, value in zip(out[::2], out[1::2])}
