"""The batch entry and keypoint post-processing part of the main job.

predict_batch runs on the generated model folder over rendered frames. The fixture network is
random, so the same frames are then post-processed from records holding their true keypoints
with duplicates and shifts added; for each frame the set that won is printed with its score,
and a picture is written: the frame, the chosen keypoints (numbered) and the pitch template's
lines projected through them."""
import collections
import contextlib
import io
import os
import pathlib
import random
import re

import cv2
import numpy as np

import mivra
from tests.fixtures import render_frame

VIEWS = ("wide_centre_720", "left_half_720", "right_half_720", "wide_centre_720")
OFFSET = 250


class Record:
    def __init__(self, keypoints):
        self.keypoints = keypoints


def disturbed(points, rng):
    """True keypoints with three shifted and one duplicated next to another detection."""
    points = list(points)
    present = [i for i, p in enumerate(points) if p != (0, 0)]
    for i in rng.sample(present, 3):
        points[i] = (points[i][0] + rng.randint(-8, 8), points[i][1] + rng.randint(-8, 8))
    missing = [i for i, p in enumerate(points) if p == (0, 0)]
    if missing:
        anchor = points[present[0]]
        points[rng.choice(missing)] = (anchor[0] + 5, anchor[1] + 4)
    return points


def picture(frame, keypoints, template_image, path):
    """The frame with the template's lines projected through `keypoints` and the points
    numbered."""
    out = frame.copy()
    pairs = [(mivra.TEMPLATE_KEYPOINTS[i], p) for i, p in enumerate(keypoints[:32])
             if tuple(p[:2]) != (0, 0)]
    if len(pairs) >= 4:
        src = np.float32([s for s, _ in pairs])
        dst = np.float32([d[:2] for _, d in pairs])
        homography, _ = cv2.findHomography(src, dst)
        if homography is not None:
            warped = cv2.warpPerspective(template_image, homography, (frame.shape[1], frame.shape[0]))
            lines = cv2.cvtColor(warped, cv2.COLOR_BGR2GRAY) > 200
            out[lines] = (0, 0, 255)
    for i, p in enumerate(keypoints[:32]):
        if tuple(p[:2]) != (0, 0):
            x, y = int(p[0]), int(p[1])
            cv2.circle(out, (x, y), 5, (0, 255, 255), 2)
            cv2.putText(out, str(i + 1), (x + 6, y - 6), cv2.FONT_HERSHEY_SIMPLEX, 0.5,
                        (0, 255, 255), 1, cv2.LINE_AA)
    cv2.imwrite(path, out)


def run(folder, work, views=VIEWS):
    with contextlib.redirect_stdout(io.StringIO()):
        miner = mivra.Mivra(pathlib.Path(folder))
    rendered = [render_frame(v) for v in views]
    frames = [r.image for r in rendered]

    captured = io.StringIO()
    with contextlib.redirect_stdout(captured):
        results = miner.predict_batch(frames, OFFSET, 32)
    lines = captured.getvalue().splitlines()
    print(f"predict_batch on {len(frames)} frames (offset {OFFSET}): {len(lines)} lines printed")
    for line in lines:
        if line.startswith(("Detection time", "Team classify time", "Keypoint time",
                            "Keypoint post processing time")):
            print("  " + line)
    for r in results:
        classes = collections.Counter(b.cls_id for b in r.boxes)
        present = [(i + 1, p) for i, p in enumerate(r.keypoints) if p != (0, 0)]
        print(f"frame_id {r.frame_id}: boxes per class {dict(sorted(classes.items()))}, "
              f"{len(present)} keypoints {present}")

    rng = random.Random(7)
    records = [Record(disturbed(r.keypoints, rng)) for r in rendered]
    captured = io.StringIO()
    with contextlib.redirect_stdout(captured):
        mivra.run_keypoints_post_processing(
            records, frames[0].shape[1], frames[0].shape[0], frames=frames, offset=OFFSET,
            template_keypoints=miner.template_keypoints, template_image=miner.template_image)
    print("post-processing of the true keypoints with duplicates and shifts added:")
    for line in captured.getvalue().splitlines():
        if line.startswith("Removing duplicate detection") or re.match(r"Frame \d+: Using ", line):
            print("  " + line)
    for i, (view, record) in enumerate(zip(views, records)):
        path = os.path.join(work, f"postprocess_frame_{i}_{view}.png")
        picture(frames[i], record.keypoints, miner.template_image, path)
        print(f"  picture: {path}")
