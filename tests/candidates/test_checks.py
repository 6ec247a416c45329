"""The InvalidMask pre-check, the cached-data score and check-and-evaluate on the host."""
import re

import numpy as np
import pytest

import mivra
from tests.candidates import plain_sequence as plain
from tests.candidates.conftest import keypoint_sets
from tests.fixtures import TEMPLATE_KEYPOINTS

PRECHECK = mivra.check_keypoints_would_cause_invalid_mask
TIMING = re.compile(r"^(\w+) time for frame (-?\d+): (\S+) seconds$")


def timing_lines(text):
    return [TIMING.match(l).group(1, 2) for l in text.splitlines() if TIMING.match(l)]


def three_points(view):
    kps = [(0, 0)] * 32
    present = [i for i, p in enumerate(view.keypoints) if p != (0, 0)]
    for i in present[:3]:
        kps[i] = view.keypoints[i]
    return kps


def test_precheck_messages(state, view, capsys):
    kps = view.keypoints
    three = three_points(view)
    on_axes = list(three)
    on_axes[20:24] = [(100, 0), (-3, 50), (0, 70), (5, -1)]
    twisted = [(0, 0)] * 32
    twisted[0], twisted[24], twisted[29], twisted[5] = (100, 100), (500, 100), (100, 300), (500, 300)
    off_frame = [(0, 0)] * 32
    off_frame[0], off_frame[24], off_frame[29], off_frame[5] = (3000, 10), (4000, 10), (4000, 300), (3000, 300)
    with_none = list(kps)
    with_none[3] = None
    cases = [
        (three, view.image, "Not enough keypoints for homography"),
        (on_axes, view.image, "Not enough keypoints for homography"),
        (twisted, view.image, "Projection twisted (bowtie)"),
        (off_frame, view.image,
         "Mask extraction validation failed: No projected ground (empty mask)"),
        (kps, [[1, 2]], "Projection failed: 'list' object has no attribute 'shape'"),
        (with_none, view.image, "Validation error: "),
    ]
    for frame_kps, frame, message in cases:
        for warped in (False, True):
            result = PRECHECK(5, frame_kps, frame, warped)
            assert result[0] is True
            assert result[1].startswith(message) and (message.endswith(": ") or result[1] == message)
            assert len(result) == (3 if warped else 2)
            if warped:
                assert result[2] is None
            assert plain.precheck(frame_kps, frame, view_template(), list(TEMPLATE_KEYPOINTS))[1] \
                .startswith(message)


def view_template():
    return mivra._TEMPLATE_IMAGE


def test_reduced_check_and_frame_number(state, view, capsys):
    assert PRECHECK(5, view.keypoints) == (False, "")
    assert PRECHECK(5, view.keypoints, None, 1) == (False, "", None)
    assert capsys.readouterr().out == ""
    result = PRECHECK(12.7, view.keypoints, view.image, "yes")
    assert result[:2] == (False, "")
    assert [a.shape for a in result[2]] == [(720, 1280, 3), (720, 1280), (720, 1280)]
    assert all(a.dtype == np.uint8 for a in result[2])
    assert timing_lines(capsys.readouterr().out) == [
        ("project_image_using_keypoints", "12"), ("extract_masks_for_ground_and_lines", "12")]
    for bad in [tuple(view.keypoints), None]:
        with pytest.raises(TypeError, match="Argument 'frame_keypoints' has incorrect type"):
            PRECHECK(5, bad, view.image)
    with pytest.raises(TypeError, match="Argument 'original_frame_number' has incorrect type"):
        PRECHECK("5", view.keypoints, view.image)
    assert capsys.readouterr().out == ""


def test_reduced_check_without_template_state(no_state, view, capsys):
    # TEMPLATE_KEYPOINTS pairs while none are loaded; without an image the check stops there.
    assert PRECHECK(5, view.keypoints, view.image, True) == (False, "", None)
    assert PRECHECK(5, three_points(view), view.image) == (True, "Not enough keypoints for homography")


def test_the_plain_sequence_bit_for_bit(state, view, capsys):
    template = mivra._TEMPLATE_IMAGE
    tkp = list(TEMPLATE_KEYPOINTS)
    for name, kps in keypoint_sets(view.keypoints).items():
        ours = PRECHECK(1, kps, view.image, True)
        ref = plain.precheck(kps, view.image, template, tkp)
        assert ours[:2] == ref[:2], name
        assert (ours[2] is None) == (ref[2] is None), name
        expected_check = plain.check_and_evaluate(kps, view.image, template, tkp)
        check = mivra.check_and_evaluate_keypoints(1, kps, view.image)
        assert check[0] == expected_check[0] and check[2] == expected_check[2], name
        assert float(check[1]).hex() == float(expected_check[1]).hex(), name
        if ours[2] is None:
            continue
        for a, b in zip(ours[2], ref[2]):
            assert a.shape == b.shape and a.dtype == b.dtype and np.array_equal(a, b), name
        cached = mivra.evaluate_keypoints_with_cached_data(view.image, ours[2][1], ours[2][2], kps)
        assert float(cached).hex() == float(plain.cached_score(view.image, ref[2][1], ref[2][2],
                                                               kps)[0]).hex(), name
        assert float(check[1]).hex() == float(cached).hex(), name


def test_cached_score_on_host_masks(state, view, capsys):
    _, _, (warped, ground, lines) = PRECHECK(1, view.keypoints, view.image, True)
    kps = view.keypoints
    score = mivra.evaluate_keypoints_with_cached_data
    # Values other than 0 and 1 go through the rules as values, as the plain sequence does.
    threes = lines * 3
    threes[0, 0] = threes[-1, -1] = 1
    for expected in (lines, threes, lines * 2):
        assert float(score(view.image, ground, expected, kps)).hex() == \
            float(plain.cached_score(view.image, ground, expected, kps)[0]).hex()
    capsys.readouterr()
    bad_masks = [lines[:100], lines.astype(np.float32), lines.astype(bool), None]
    for bad in bad_masks:
        assert score(view.image, ground, bad, kps) == 0.0
        out = capsys.readouterr().out  # cv2's texts end in a newline of their own
        assert out.startswith("Error in cached keypoint evaluation: ") and out.count("Error") == 1
    # An entry of three numbers is read only once the coverage test passes.
    assert score(view.image, ground, lines, [(1, 2, 3)] + kps) == 0.0
    assert capsys.readouterr().out == \
        "Error in cached keypoint evaluation: too many values to unpack (expected 2)\n"
    assert score(view.image, ground, np.zeros_like(lines), [(1, 2, 3)] + kps) == 0.0
    assert capsys.readouterr().out == ""
    # The line detection reads the frame first (before the masks and the frame's size): its
    # errors are cv2's, each ending in its own line feed before the printed one.
    for frame, ground_mask in ((None, ground), ("frame", ground), ([[1]], ground), (3, ground),
                               (view.image[:, :, 0], ground), (view.image.astype(np.float64), ground),
                               (None, "mask"), (view.image[:, :, 0], None)):
        assert score(frame, ground_mask, lines, kps) == 0.0
        printed = plain.cached_score(frame, ground_mask, lines, kps)[1]
        assert printed.endswith("\n") and capsys.readouterr().out == printed + "\n"
    for bad in (tuple(kps), None):
        with pytest.raises(TypeError, match="Argument 'frame_keypoints' has incorrect type"):
            score(view.image, ground, lines, bad)
    with pytest.raises(TypeError):
        score(view.image, ground, lines)


def test_check_and_evaluate_forms(state, monkeypatch, view, capsys):
    check = mivra.check_and_evaluate_keypoints
    assert check(7.9, three_points(view), view.image) == \
        (False, 0.0, "Not enough keypoints for homography")
    assert timing_lines(capsys.readouterr().out) == [("check_keypoints_would_cause_invalid_mask", "7")]
    # No frame: the single-frame score gets none.
    assert check(7, view.keypoints, None) == (True, 0.0, "")
    assert capsys.readouterr().out.splitlines()[-1] == \
        "Unexpected error in keypoint evaluation: 'NoneType' object has no attribute 'shape'"
    # Without a template image the single-frame score runs, its blacklist integer 0 kept.
    monkeypatch.setattr(mivra, "_TEMPLATE_IMAGE", None)
    near_left = [(0, 0)] * 32
    near_left[22], near_left[23], near_left[26], near_left[27] = (10, 100), (10, 200), (60, 100), (60, 200)
    result = check(7, near_left, view.image)
    assert result == (True, 0, "") and type(result[1]) is int
    # Without template keypoints the single-frame score refuses to run.
    monkeypatch.setattr(mivra, "_TEMPLATE_KEYPOINTS", None)
    assert check(7, view.keypoints, view.image) == (True, 0.0, "")
    assert capsys.readouterr().out.splitlines()[-1] == (
        "Error in regular evaluation: Argument 'template_keypoints' has incorrect type "
        "(expected list, got NoneType)")
    with pytest.raises(TypeError, match="Argument 'original_frame_number' has incorrect type"):
        check("7", view.keypoints, view.image)
    with pytest.raises(TypeError, match="Argument 'frame_keypoints' has incorrect type"):
        check(7, tuple(view.keypoints), view.image)
    assert capsys.readouterr().out == ""
