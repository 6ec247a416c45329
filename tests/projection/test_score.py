"""The single-frame score on the host: printed lines, the integer 0, the log record, and
bad input turned into a rejection, never a crash."""
import logging
import threading
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import mivra
from tests.fixtures import TEMPLATE_KEYPOINTS, draw_template_image, render_frame
from tests.projection import plain_sequence as plain

TKP = list(TEMPLATE_KEYPOINTS)
FRAME_1080 = np.zeros((1080, 1920, 3), np.uint8)


@pytest.fixture(scope="module")
def template():
    return draw_template_image()


@pytest.fixture(scope="module")
def rendered():
    return render_frame("right_half_720")


def only(points, n=32):
    kps = [(0, 0)] * n
    for number, p in points.items():
        kps[number - 1] = p
    return kps


def run(capsys, *args):
    capsys.readouterr()
    score = mivra.evaluate_keypoints_for_frame(*args)
    return score, capsys.readouterr().out


@pytest.mark.parametrize("kps, line, result", [
    ([(0, 0)] * 32, "Suspect keypoints!: []", 0),
    ([(0, 0)] * 23, "Unexpected error in keypoint evaluation: list index out of range", 0.0),
    (only({23: (50, 30), 24: (60, 900)}), "Suspect keypoints!: [23, 24]", 0),
    (only({23: (500, 500), 24: (600, 500)}),
     "InvalidMask or ValueError in keypoint evaluation: At least 4 valid keypoints are required for homography.", 0.0),
    (only({27: (1000, 500)}), "Suspect keypoints!: [27]", 0),
    # Outside the frame counts as missing; x = 0 with y > 0 is present.
    (only({23: (-1, 500), 24: (1920, 500), 27: (500, 1080), 28: (500, -1)}), "Suspect keypoints!: []", 0),
    (only({23: (0, 10), 24: (5, 1079)}), "Suspect keypoints!: [23, 24]", 0),
    (only({27: (1919, 1079)}), "Suspect keypoints!: [27]", 0),
    (only({1: (float("nan"), 3), 2: (float("inf"), 5)}), "Suspect keypoints!: [1]", 0),
    (only({23: (10 ** 400, 5), 24: (-10 ** 400, 5), 27: (500, 500)}), "Suspect keypoints!: [27]", 0),
    ([(0, 0)] * 31 + [(1, 2, 3)],
     "InvalidMask or ValueError in keypoint evaluation: too many values to unpack (expected 2)", 0.0),
    ([(0, 0)] * 31 + [None],
     "Unexpected error in keypoint evaluation: cannot unpack non-iterable NoneType object", 0.0),
    ([("a", "b")] + [(0, 0)] * 31,
     "Unexpected error in keypoint evaluation: '<' not supported between instances of 'str' and 'int'", 0.0),
])
def test_rejections_print_their_line(kps, line, result, capsys, template):
    before = [p for p in kps]
    score, out = run(capsys, TKP, kps, FRAME_1080, template)
    assert out == line + "\n"
    assert type(score) is type(result) and score == result
    assert kps == before and all(a is b for a, b in zip(kps, before))  # caller's list untouched
    ref_score, ref_line = plain.score(TKP, kps, FRAME_1080, template)
    assert ref_line == line and type(ref_score) is type(result)


def test_keypoints_with_nan_reach_the_projection_and_are_rejected(capsys, template, rendered):
    kps = list(rendered.keypoints)
    i = next(i for i, p in enumerate(kps) if p != (0, 0))
    kps[i] = (float("nan"), kps[i][1])
    score, out = run(capsys, TKP, kps, rendered.image, template)
    ref_score, ref_line = plain.score(TKP, kps, rendered.image, template)
    assert (score, out) == (ref_score, ref_line + "\n")


def bad_frames(rendered):
    img = rendered.image
    return [
        ("grey frame", img[:, :, 0].copy()),
        ("float frame", img.astype(np.float64)),
        ("int64 frame", img.astype(np.int64)),
        ("bool frame", img > 100),
        ("1-D frame", img.reshape(-1)),
        ("list frame", img.tolist()),
        ("None frame", None),
        ("strided frame", img[:, ::2]),
        ("4-D frame", img.reshape(720, 1280, 3, 1)),
    ]


def test_odd_frames_and_templates_give_the_plain_sequences_result(capsys, template, rendered):
    cases = [(name, f, template) for name, f in bad_frames(rendered)]
    cases += [
        ("small template", rendered.image, template[:100, :100].copy()),
        ("grey template", rendered.image, template[:, :, 0].copy()),
        ("None template", rendered.image, None),
        ("list template", rendered.image, [[1, 2], [3, 4]]),
        ("float template", rendered.image, template.astype(np.float32)),
        ("coloured template", rendered.image, np.where(template == 90, np.uint8(70), template)
         + np.array([0, 25, 50], np.uint8) * (template < 255)),
    ]
    for name, frame, tmpl in cases:
        score, out = run(capsys, TKP, rendered.keypoints, frame, tmpl)
        ref_score, ref_line = plain.score(TKP, rendered.keypoints, frame, tmpl)
        # The system's own unpacking text for a shape of fewer than two values.
        ref_line = ref_line and ref_line.replace("not enough values to unpack (expected 2, got 1)",
                                    "need more than 1 value to unpack")
        assert out == (ref_line + "\n" if ref_line else ""), name
        assert float(score).hex() == float(ref_score).hex(), name


def test_noise_rejection_logs_then_prints(capsys, caplog, template, rendered):
    # The true set scaled by 1.6 about its centre: detected lines off the expected ones
    # dominate the union.
    idx = [i for i, p in enumerate(rendered.keypoints) if p != (0, 0)]
    cx = sum(rendered.keypoints[i][0] for i in idx) / len(idx)
    cy = sum(rendered.keypoints[i][1] for i in idx) / len(idx)
    kps = [(0, 0) if p == (0, 0) else (int(cx + (p[0] - cx) * 1.6), int(cy + (p[1] - cy) * 1.6))
           for p in rendered.keypoints]
    with caplog.at_level(logging.INFO, logger="mivra"):
        score, out = run(capsys, TKP, kps, rendered.image, template)
    assert (score, out) == (0.0, "threshold exceeded\n") and type(score) is float
    assert [(r.name, r.levelno, r.getMessage()) for r in caplog.records] == [
        ("mivra", logging.INFO, "threshold exceeded")]


def test_mask_rejection_text(capsys, rendered):
    no_white = np.full((680, 1050, 3), 90, np.uint8)
    score, out = run(capsys, TKP, rendered.keypoints, rendered.image, no_white)
    assert (score, out) == (0.0, "InvalidMask or ValueError in keypoint evaluation: No projected lines\n")


def test_blacklists_are_read_at_call_time(capsys, template):
    saved = mivra.blacklists
    try:
        mivra.blacklists = []
        score, out = run(capsys, TKP, [(0, 0)] * 32, FRAME_1080, template)
        assert out.startswith("InvalidMask or ValueError in keypoint evaluation: At least 4")
    finally:
        mivra.blacklists = saved


def test_interrupts_pass_through(template):
    class Interrupting:
        def __eq__(self, other):
            raise KeyboardInterrupt

        __lt__ = __eq__

    with pytest.raises(KeyboardInterrupt):
        mivra.evaluate_keypoints_for_frame(TKP, [(Interrupting(), 5)], FRAME_1080, template)


def test_scores_from_many_threads_match_one_thread(template, rendered, capsys):
    sets = [rendered.keypoints] + [
        [(0, 0) if p == (0, 0) else (p[0] + d, p[1] - d) for p in rendered.keypoints] for d in (3, 9, 20)]
    alone = [mivra.evaluate_keypoints_for_frame(TKP, k, rendered.image, template) for k in sets]
    with ThreadPoolExecutor(4) as pool:
        together = list(pool.map(lambda k: mivra.evaluate_keypoints_for_frame(TKP, k, rendered.image, template),
                                 sets * 3))
    assert together == alone * 3


def test_a_template_changed_in_place_is_never_scored_stale(capsys, rendered):
    # The prepared template is kept across calls; the same array changed between calls (some
    # lines erased, painted back, all erased) must score as the plain sequence does.
    tmpl = draw_template_image()
    lines = tmpl == 255
    some = np.zeros_like(lines)
    some[:, 900:] = lines[:, 900:]
    changes = [None, (some, 90), (some, 255), (lines, 90)]
    scores = []
    for change in changes:
        if change is not None:
            tmpl[change[0]] = change[1]
        score, out = run(capsys, TKP, rendered.keypoints, rendered.image, tmpl)
        ref_score, ref_line = plain.score(TKP, rendered.keypoints, rendered.image, tmpl)
        assert out == (ref_line + "\n" if ref_line else "")
        assert float(score).hex() == float(ref_score).hex()
        scores.append(score)
    assert scores[0] == scores[2] != scores[1] and scores[3] == 0.0
