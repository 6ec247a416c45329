"""The batch entry and keypoint post-processing part of the main job.

predict_batch runs on the generated model folder over rendered frames. The fixture network is
random, so the same frames are then post-processed from records holding their true keypoints
with duplicates and shifts added; for each frame the set that won is printed with both scores
(marked when it scores below 0.5), and a picture is written: a title strip (frame id, the set
chosen, both scores, where the keypoints come from, why a sparse set won, a legend) over the
frame, on a margin that keeps edge keypoints whole, with the chosen keypoints numbered and the
pitch template's lines projected through them."""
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


def disturbed(points, rng):
    """True keypoints with three shifted and a duplicate planted next to the first present one,
    under the number of a keypoint out of view; returns them and the planted (number, point)."""
    points = list(points)
    present = [i for i, p in enumerate(points) if p != (0, 0)]
    for i in rng.sample(present, 3):
        points[i] = (points[i][0] + rng.randint(-8, 8), points[i][1] + rng.randint(-8, 8))
    missing = [i for i, p in enumerate(points) if p == (0, 0)]
    planted = None
    if missing:
        anchor = points[present[0]]
        slot = rng.choice(missing)
        points[slot] = (anchor[0] + 5, anchor[1] + 4)
        planted = (slot + 1, points[slot])
    return points, planted


# "Removing duplicate detection: keypoint 6 at (103, 256) conflicts with keypoint 1 at (98, 252)
# (...). Keeping keypoint 1 (...)."
REMOVAL = re.compile(r"Removing duplicate detection: keypoint (\d+) at \((-?\d+), (-?\d+)\) "
                     r"conflicts with keypoint (\d+) at \((-?\d+), (-?\d+)\).*Keeping keypoint (\d+)")


def kept_planted(lines, planted):
    """The true keypoint dropped in favour of the planted duplicate, or None. The pass's lines
    name no frame: the planted number at its point tells the frame."""
    if planted is None:
        return None
    for line in lines:
        m = REMOVAL.match(line)
        if not m:
            continue
        a, b = (int(m.group(1)), (int(m.group(2)), int(m.group(3)))), \
            (int(m.group(4)), (int(m.group(5)), int(m.group(6))))
        if planted in (a, b) and int(m.group(7)) == planted[0]:
            return a if b == planted else b
    return None


# "Frame 2: Using calculated keypoints (score: 0.7000 > sparse: 0.5000)" and its sparse twin.
CHOICE = re.compile(r"Frame (\d+): Using (calculated|sparse) keypoints "
                    r"\(score: (-?[\d.]+) >=? (?:sparse|calculated): (-?[\d.]+)\)")
LOW_SCORE = 0.5
KEYPOINT_COLOUR = (0, 255, 255)
OUTSIDE_COLOUR = (0, 140, 255)
LINE_COLOUR = (0, 0, 255)
MARGIN_COLOUR = (48, 48, 48)
FONT = cv2.FONT_HERSHEY_SIMPLEX
# The frame sits on a canvas this much larger on every side, so that a keypoint on the frame's
# edge keeps its whole circle (radius 5, 2 px line) and its number.
MARGIN = 24
SOURCE = ("keypoints: this rendered view's true keypoints, disturbed (3 shifted by up to 8 px, "
          "a duplicate planted), then post-processed; not predict_batch's output")
# Where the sparse keypoints are placed from the densest band of painted lines.
PLACED_SLOTS = {13, 17, 24, 25}


class Choice:
    """The set the choice pass kept for one frame, with both scores (None: not scored)."""

    def __init__(self, chosen="no set reported", calculated=None, sparse=None):
        self.chosen = chosen
        self.calculated = calculated
        self.sparse = sparse

    @property
    def score(self):
        return self.calculated if self.chosen == "calculated" else self.sparse

    def describe(self):
        if self.score is None:
            return f"chosen: {self.chosen}"
        return (f"chosen: {self.chosen} keypoints, score {self.score:.4f} "
                f"(calculated {self.calculated:.4f}, sparse {self.sparse:.4f})")


def choices(lines, n_frames):
    """The choice pass's "Frame i: Using ..." lines, by frame position."""
    found = [Choice() for _ in range(n_frames)]
    for line in lines:
        failed = re.match(r"Frame (\d+): Using sparse keypoints \(evaluation failed\)", line)
        if failed and int(failed.group(1)) < n_frames:
            found[int(failed.group(1))] = Choice("sparse keypoints (evaluation failed)")
        m = CHOICE.match(line)
        if m and int(m.group(1)) < n_frames:
            chosen, score, other = m.group(2), float(m.group(3)), float(m.group(4))
            calculated, sparse = (score, other) if chosen == "calculated" else (other, score)
            found[int(m.group(1))] = Choice(chosen, calculated, sparse)
    return found


def sparse_kind(keypoints):
    """What the sparse set is, told by its shape: four points placed from the densest band of
    painted lines, none (no dense line found), or the template scaled plainly to the frame (the
    fall-back after a failed line analysis)."""
    present = {i for i, p in enumerate(keypoints) if tuple(p[:2]) != (0, 0)}
    if not present:
        return "empty: no dense band of painted lines found"
    if present <= PLACED_SLOTS:
        return (f"{len(present)} keypoint{'s' * (len(present) != 1)} placed from the densest "
                "band of painted lines (a rough guess)")
    return "the template scaled plainly to the frame (its line analysis failed)"


def why_sparse(choice, keypoints):
    """What the sparse set is and why it won, or None when the adjusted set won."""
    if choice.chosen == "calculated" or choice.chosen == "no set reported":
        return None
    if choice.score is None:
        return f"sparse set chosen: {sparse_kind(keypoints)}. The adjusted set's evaluation failed"
    return (f"sparse set chosen: {sparse_kind(keypoints)}. It won because the adjusted set "
            f"scored lower ({choice.calculated:.4f} <= {choice.sparse:.4f}).")


def put_label(image, text, x, y, colour, scale=0.5):
    """Text with its lower left corner near (x, y), moved so that all of it stays inside the
    image."""
    (w, h), baseline = cv2.getTextSize(text, FONT, scale, 1)
    x = min(max(x, 0), image.shape[1] - w - 1)
    y = min(max(y, h + 1), image.shape[0] - baseline - 1)
    cv2.putText(image, text, (x, y), FONT, scale, colour, 1, cv2.LINE_AA)


def wrapped(text, width, scale=0.5):
    """`text` in lines that fit `width` pixels, broken between words."""
    lines = [""]
    for word in text.split(" "):
        joined = (lines[-1] + " " + word).strip()
        if lines[-1] and cv2.getTextSize(joined, FONT, scale, 1)[0][0] > width:
            lines.append(word)
        else:
            lines[-1] = joined
    return lines


def title_strip(width, frame_id, view, choice, why=None):
    """Lines above the picture: what it is and what was chosen, where its keypoints come from,
    `why` (what the sparse set is and why it won, a planted duplicate kept), then the legend."""
    title = f"frame_id {frame_id} ({view}): {choice.describe()}"
    if choice.score is not None and choice.score < LOW_SCORE:
        title += f"  BELOW {LOW_SCORE}"
    texts = [(title, (255, 255, 255), 0.55)]
    texts += [(line, (200, 200, 200), 0.5) for line in wrapped(SOURCE, width - 16)]
    if why is not None:
        texts += [(line, (150, 220, 255), 0.5) for line in wrapped(why, width - 16)]
    strip = np.zeros((20 * len(texts) + 36, width, 3), np.uint8)
    for row, (text, colour, scale) in enumerate(texts):
        put_label(strip, text, 8, 20 * row + 20, colour, scale)
    y, x = 20 * len(texts) + 20, 8
    for mark, text, colour in (
            ("circle", "n: keypoint n of the chosen set", KEYPOINT_COLOUR),
            ("line", "template lines projected through the chosen keypoints", LINE_COLOUR),
            ("circle", "n>: keypoint outside the picture, drawn at its edge", OUTSIDE_COLOUR)):
        if mark == "circle":
            cv2.circle(strip, (x + 6, y - 5), 5, colour, 2)
            x += 18
        else:
            cv2.line(strip, (x, y - 5), (x + 24, y - 5), colour, 2)
            x += 32
        put_label(strip, text, x, y, colour)
        x += cv2.getTextSize(text, FONT, 0.5, 1)[0][0] + 30
    return strip


def picture(frame, keypoints, template_image, title, path):
    """The frame on a canvas with a margin, the template's lines projected through `keypoints`,
    the points numbered, under a title strip. A point whose circle would leave the canvas is
    drawn at the canvas's edge in another colour, its number marked."""
    height, width = frame.shape[:2]
    out = np.full((height + 2 * MARGIN, width + 2 * MARGIN, 3), MARGIN_COLOUR, np.uint8)
    out[MARGIN:MARGIN + height, MARGIN:MARGIN + width] = frame
    pairs = [(mivra.TEMPLATE_KEYPOINTS[i], p) for i, p in enumerate(keypoints[:32])
             if tuple(p[:2]) != (0, 0)]
    if len(pairs) >= 4:
        src = np.array([s for s, _ in pairs], np.float32)
        dst = np.array([d[:2] for _, d in pairs], np.float32) + MARGIN
        homography, _ = cv2.findHomography(src, dst)
        if homography is not None:
            warped = cv2.warpPerspective(template_image, homography, (out.shape[1], out.shape[0]))
            lines = cv2.cvtColor(warped, cv2.COLOR_BGR2GRAY) > 200
            out[lines] = LINE_COLOUR
    reach = 7  # the circle's radius and half its line
    for i, p in enumerate(keypoints[:32]):
        if tuple(p[:2]) == (0, 0):
            continue
        x, y = int(p[0]) + MARGIN, int(p[1]) + MARGIN
        cx = min(max(x, reach), out.shape[1] - 1 - reach)
        cy = min(max(y, reach), out.shape[0] - 1 - reach)
        inside = (cx, cy) == (x, y)
        colour = KEYPOINT_COLOUR if inside else OUTSIDE_COLOUR
        cv2.circle(out, (cx, cy), 5, colour, 2)
        put_label(out, str(i + 1) + ("" if inside else ">"), cx + 6, cy - 6, colour)
    cv2.imwrite(path, np.vstack([title, out]))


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
    disturbances = [disturbed(r.keypoints, rng) for r in rendered]
    records = [mivra.OskFrameResult(frame_id=OFFSET + i, boxes=[], keypoints=points)
               for i, (points, _) in enumerate(disturbances)]
    captured = io.StringIO()
    with contextlib.redirect_stdout(captured):
        mivra.run_keypoints_post_processing(
            records, frames[0].shape[1], frames[0].shape[0], frames=frames, offset=OFFSET,
            template_keypoints=miner.template_keypoints, template_image=miner.template_image)
    lines = captured.getvalue().splitlines()
    print("post-processing of the true keypoints with a duplicate planted and three shifted:")
    for line in lines:
        if line.startswith("Removing duplicate detection") or re.match(r"Frame \d+: Using ", line):
            print("  " + line)
    print("summary:")
    lost = False
    for i, (view, record, choice) in enumerate(zip(views, records, choices(lines, len(records)))):
        planted = disturbances[i][1]
        dropped = kept_planted(lines, planted)
        why = why_sparse(choice, record.keypoints)
        if dropped is not None:
            lost = True
            kept = (f"Duplicate removal kept the planted keypoint {planted[0]} at {planted[1]} "
                    f"and dropped the true keypoint {dropped[0]} at {dropped[1]}.")
            why = kept if why is None else why + " " + kept
        path = os.path.join(work, f"postprocess_frame_{i}_{view}.png")
        title = title_strip(frames[i].shape[1] + 2 * MARGIN, record.frame_id, view, choice, why)
        picture(frames[i], record.keypoints, miner.template_image, title, path)
        low = choice.score is not None and choice.score < LOW_SCORE
        print(f"  frame_id {record.frame_id} ({view}): {choice.describe()}"
              + (f"  <- below {LOW_SCORE}" if low else ""))
        if why is not None:
            print("    " + why)
        if low or (choice.calculated is not None and choice.calculated < LOW_SCORE):
            lost = True
        print(f"    picture: {path}")
    if lost:
        print(f"  A demo frame can lose (a score below {LOW_SCORE}, or its adjusted set beaten by "
              "the sparse one): the demo disturbs its true keypoints.\n"
              "  Next to one it plants a duplicate, about 6 px away under the number of a keypoint "
              "out of view, and duplicate removal keeps\n  whichever of the two agrees better with "
              "its neighbours, which can be the planted one; three more keypoints are shifted by up "
              "to 8 px.")
