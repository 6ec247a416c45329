import re

import numpy as np
import pytest

import mivra
from tests.adjust.plain_sequence import adjust as plain_adjust
from tests.fixtures import TEMPLATE_KEYPOINTS
from tests.fixtures import shared_frame as render_frame

ADJUST = mivra.adjust_keypoints_to_avoid_invalid_mask
WARNING = "Warning: Could not compute masks for misalignment analysis: "
OWN_LINES = re.compile(r"^(Warning: Could not compute|Evaluating |Batch evaluation took |Best candidate: )")


@pytest.fixture
def state(monkeypatch, template_image):
    monkeypatch.setattr(mivra, "_TEMPLATE_KEYPOINTS", list(TEMPLATE_KEYPOINTS), raising=False)
    monkeypatch.setattr(mivra, "_TEMPLATE_IMAGE", template_image, raising=False)


def own_lines(text):
    lines = [l for l in text.splitlines() if OWN_LINES.match(l)]
    return [re.sub(r"took \d+\.\d\d seconds", "took T seconds", l) for l in lines]


def keypoint_sets(true_kps):
    present = [i for i, p in enumerate(true_kps) if p != (0, 0)]
    perturbed = list(true_kps)
    for k, i in enumerate(present):
        x, y = true_kps[i]
        perturbed[i] = (x + (7 if k % 2 else -5), y + (4 if k % 3 else -6))
    twisted = list(true_kps)
    a, b = present[0], present[-1]
    twisted[a], twisted[b] = true_kps[b], true_kps[a]
    corners = [(0, 0)] * 32
    corners[0], corners[24], corners[29], corners[5] = (900, 100), (100, 120), (950, 600), (80, 620)
    corners[8], corners[22] = (55, 170), (499, 125)
    outside = list(true_kps)
    outside[present[1]] = (-40, true_kps[present[1]][1])
    return {"true": list(true_kps), "perturbed": perturbed, "twisted": twisted,
            "corners": corners, "outside": outside, "three": [true_kps[i] if i in present[:3] else (0, 0) for i in range(32)]}


@pytest.mark.parametrize("view", ["wide_centre_720", "left_half_1080"])
def test_result_and_lines_equal_the_plain_sequence(view, state, capsys):
    rendered = render_frame(view)
    for name, kps in keypoint_sets(rendered.keypoints).items():
        result = ADJUST(11, kps, rendered.image)
        ours = own_lines(capsys.readouterr().out)
        plain, plain_lines, _ = plain_adjust(11, kps, rendered.image)
        capsys.readouterr()
        assert result == plain, name
        assert ours == plain_lines, name
        assert type(result[2]) is float


def test_winner_is_a_new_list_of_int_pairs_inside_the_frame(state, capsys):
    rendered = render_frame("wide_centre_720")
    kps = keypoint_sets(rendered.keypoints)["outside"]
    success, winner, score = ADJUST(1, kps, rendered.image)
    assert success and score > 0
    assert winner is not kps and len(winner) == 32
    for x, y in winner:
        assert type(x) is int and type(y) is int and 0 <= x < 1280 and 0 <= y < 720
    assert capsys.readouterr().out.splitlines()[-1].startswith("Best candidate: ")


def test_failure_returns_the_callers_entries(state, capsys, monkeypatch):
    rendered = render_frame("wide_centre_720")
    blank = np.zeros_like(rendered.image)  # no line anywhere: nothing scores
    kps = [[x + 0.5, y] if (x, y) != (0, 0) else (0, 0) for x, y in rendered.keypoints]
    kps[1] = (-30, 5000)
    success, returned, score = ADJUST(2, kps, blank)
    assert (success, score) == (False, 0.0)
    assert returned == kps and returned is not kps
    assert all(a is b for a, b in zip(returned, kps))
    lines = own_lines(capsys.readouterr().out)
    assert lines[-1].startswith("Batch evaluation took ")


def test_early_exits_print_nothing(state, capsys, monkeypatch, template_image):
    rendered = render_frame("wide_centre_720")
    kps = list(rendered.keypoints)
    assert ADJUST(0, kps, None) == (False, kps, 0.0)
    monkeypatch.setattr(mivra, "_TEMPLATE_IMAGE", None)
    assert ADJUST(0, kps, rendered.image) == (False, kps, 0.0)
    monkeypatch.setattr(mivra, "_TEMPLATE_IMAGE", template_image)
    monkeypatch.setattr(mivra, "_TEMPLATE_KEYPOINTS", None)
    assert ADJUST(0, kps, rendered.image, 9, 3) == (False, kps, 0.0)
    assert capsys.readouterr().out == ""


ARGUMENT_ERRORS = [
    ((1,), {}, TypeError, "adjust_keypoints_to_avoid_invalid_mask() takes at least 2 positional arguments (1 given)"),
    ((1, [], None, 5, None, 6), {}, TypeError, "adjust_keypoints_to_avoid_invalid_mask() takes at most 5 positional arguments (6 given)"),
    (("1", []), {}, TypeError, "Argument 'original_frame_number' has incorrect type (expected int, got str)"),
    ((1, ()), {}, TypeError, "Argument 'frame_keypoints' has incorrect type (expected list, got tuple)"),
    ((1, None), {}, TypeError, "Argument 'frame_keypoints' has incorrect type (expected list, got NoneType)"),
    ((1, []), {"max_iterations": None}, TypeError, "Argument 'max_iterations' has incorrect type (expected int, got NoneType)"),
    ((1, []), {"num_workers": "2"}, TypeError, "Argument 'num_workers' has incorrect type (expected int, got str)"),
    ((1, []), {"bogus": 1}, TypeError, "adjust_keypoints_to_avoid_invalid_mask() got an unexpected keyword argument 'bogus'"),
    ((float("nan"), []), {}, ValueError, "cannot convert float NaN to integer"),
]


@pytest.mark.parametrize("args,kwargs,error,text", ARGUMENT_ERRORS)
def test_argument_errors_come_before_any_work(args, kwargs, error, text, state, capsys):
    frame = render_frame("wide_centre_720").image
    args = args if len(args) != 2 else args + (frame,)
    with pytest.raises(error) as e:
        ADJUST(*args, **kwargs)
    assert str(e.value) == text
    assert capsys.readouterr().out == ""


def test_frame_number_truncates_and_num_workers_may_be_none(state, capsys):
    rendered = render_frame("wide_centre_720")
    kps = keypoint_sets(rendered.keypoints)["three"]
    ADJUST(7.9, kps, rendered.image, max_iterations=0, num_workers=None)
    assert "Evaluating 1 total candidates (including original) in batch for frame 7..." in capsys.readouterr().out


BAD_ENTRIES = [
    ((5, "a"), TypeError, "Argument 'y' has incorrect type (expected int, got str)"),
    ((5,), ValueError, "need more than 1 value to unpack"),
    (None, TypeError, "cannot unpack non-iterable NoneType object"),
    ((float("nan"), 3), ValueError, "cannot convert float NaN to integer"),
    ((3, float("inf")), OverflowError, "cannot convert float infinity to integer"),
]


@pytest.mark.parametrize("entry,error,text", BAD_ENTRIES)
def test_bad_entries_print_the_warning_then_raise_the_pools_error(entry, error, text, state, capsys):
    rendered = render_frame("wide_centre_720")
    kps = list(rendered.keypoints)
    kps[3] = entry
    with pytest.raises(error) as e:
        ADJUST(0, kps, rendered.image)
    assert str(e.value) == text
    out = capsys.readouterr().out.splitlines()
    assert len(out) == 1 and out[0].startswith(WARNING)


@pytest.mark.parametrize("frame,text", [([1, 2], "'list' object has no attribute 'shape'"),
                                        (np.zeros(5, np.uint8), "tuple index out of range")])
def test_frames_without_two_dimensions(frame, text, state, capsys):
    with pytest.raises((AttributeError, IndexError)) as e:
        ADJUST(0, [(1, 1)] * 4, frame)
    assert str(e.value) == text
    assert capsys.readouterr().out.splitlines() == [WARNING + text]


def test_huge_coordinates_clamp_to_the_frame_edge(state, capsys):
    rendered = render_frame("wide_centre_720")
    kps = [(0, 0)] * 32
    kps[1], kps[2], kps[3], kps[4] = (1e300, 5), (10 ** 30, 700), (-1e300, 300), (600, 300)
    _, _, (pool, _) = plain_adjust(0, kps, rendered.image)
    capsys.readouterr()
    assert pool[0][1:5] == [(1279, 5), (1279, 700), (0, 300), (600, 300)]
    ADJUST(0, kps, rendered.image)  # no OverflowError
    assert "Evaluating 7 total candidates" in capsys.readouterr().out


def test_corner_check_on_host_lists():
    check = mivra._validate_keypoints_corners
    kps = list(TEMPLATE_KEYPOINTS)
    assert check(kps) is True
    assert check(kps, None) is True
    assert check(kps, list(TEMPLATE_KEYPOINTS)) is True
    assert check([(1050 - x, y) for x, y in kps]) is True  # a mirror passes
    odd = list(kps)
    odd[20] = (0, "a")  # 0 > 0 is false: the entry is skipped, not read
    assert check(odd) is True
    for bad in [(5, "a"), None, (1, 2, 3), "xy"]:
        odd[20] = bad
        assert check(odd) is False
    assert check(kps, [(1, 2)] * 10) is False  # no corner slots in the template
    assert check(kps[:3]) is False
    bad_template = list(TEMPLATE_KEYPOINTS)
    bad_template[29] = None
    assert check(kps, bad_template) is False
    with pytest.raises(TypeError, match="expected list, got tuple"):
        check(tuple(kps))
    with pytest.raises(TypeError) as e:
        check()
    assert str(e.value) == "_validate_keypoints_corners() takes at least 1 positional argument (0 given)"


def test_host_code_that_empties_the_lists_while_they_are_read(state):
    kps = [(0, 0)] * 32
    kps[0], kps[24], kps[29], kps[5] = (900, 100), (100, 120), (950, 600), (80, 620)

    class Shrinking(int):
        def __gt__(self, other):
            kps.clear()
            return True

    kps[8] = (Shrinking(55), 170)
    kps[22] = (499, 125)
    saved = list(kps)
    assert isinstance(mivra._validate_keypoints_corners(kps), bool)
    kps[:] = saved
    result = mivra._adjust_keypoints_to_pass_validation(kps)
    assert isinstance(result, list)


def test_corner_repair_on_host_lists(state):
    repair = mivra._adjust_keypoints_to_pass_validation
    kps = [(0, 0)] * 32
    kps[0], kps[24], kps[29], kps[5] = (900.0, 100), (100, 120.0), [950, 600], (80, 620)
    relabelled = repair(kps, 640, 480)
    assert relabelled is not kps
    assert relabelled[0] == (100, 120.0) and type(relabelled[0][1]) is float
    assert relabelled[24] == (900.0, 100) and type(relabelled[24][0]) is float
    assert relabelled[29] == (950, 600) and type(relabelled[29]) is tuple
    assert relabelled[5] == (80, 620)
    assert kps[0] == (900.0, 100)  # the input is left alone
    rebuild = [(0, 0)] * 32
    rebuild[0], rebuild[24], rebuild[29], rebuild[5] = (900, 100), (100, 110), (950, 120), (80, 620)
    rebuild[8], rebuild[22] = (55, 170), (499, 125)
    rebuilt = repair(rebuild)
    assert [rebuilt[i] for i in (0, 24, 29, 5)] == [(2, 2), (522, 2), (522, 338), (2, 338)]
    assert all(type(v) is int for i in (0, 24, 29, 5) for v in rebuilt[i])
    passing = list(TEMPLATE_KEYPOINTS)
    assert repair(passing) is passing
    odd = list(rebuild)
    odd[10] = (5, "a")
    assert repair(odd) is odd
    with pytest.raises(TypeError) as e:
        repair(kps, "640")
    assert str(e.value) == "Argument 'frame_width' has incorrect type (expected int, got str)"
