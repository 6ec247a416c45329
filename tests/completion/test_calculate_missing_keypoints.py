import math

import numpy as np
import pytest

import mivra

f = mivra.calculate_missing_keypoints
NAME = "calculate_missing_keypoints"


def keypoints(**points):
    """32 missing entries with the given keypoints (kp<number>=(x, y)) set."""
    kps = [(0, 0)] * 32
    for key, xy in points.items():
        kps[int(key[2:]) - 1] = xy
    return kps


def run(kps, capsys):
    result = f(kps)
    return result, capsys.readouterr().out.splitlines()


# --- arguments -------------------------------------------------------------------------

@pytest.mark.parametrize("args, kwargs, error, message", [
    ((), {}, TypeError, f"{NAME}() takes at least 1 positional argument (0 given)"),
    ((), {"frame_width": 1, "frame_height": 2}, TypeError,
     f"{NAME}() takes at least 1 positional argument (0 given)"),
    (([], 1, 2, 3), {}, TypeError, f"{NAME}() takes at most 3 positional arguments (4 given)"),
    (([], 1, 2, 3), {"keypoints": []}, TypeError,
     f"{NAME}() takes at most 3 positional arguments (4 given)"),
    (([],), {"keypoints": []}, TypeError,
     f"{NAME}() got multiple values for keyword argument 'keypoints'"),
    (([], 1, 2), {"frame_width": 3}, TypeError,
     f"{NAME}() got multiple values for keyword argument 'frame_width'"),
    ((), {"width": 1}, TypeError, f"{NAME}() got an unexpected keyword argument 'width'"),
    ((None,), {}, TypeError,
     "Argument 'keypoints' has incorrect type (expected list, got NoneType)"),
    ((((0, 0),),), {}, TypeError,
     "Argument 'keypoints' has incorrect type (expected list, got tuple)"),
    (([], "640"), {}, TypeError,
     "Argument 'frame_width' has incorrect type (expected int, got str)"),
    (([], 1, "480"), {}, TypeError,
     "Argument 'frame_height' has incorrect type (expected int, got str)"),
    ((None, "640"), {}, TypeError,
     "Argument 'frame_width' has incorrect type (expected int, got str)"),
    (([], "640", b"480"), {}, TypeError,
     "Argument 'frame_width' has incorrect type (expected int, got str)"),
    (([], 1 + 2j), {}, TypeError,
     "int() argument must be a string, a bytes-like object or a real number, not 'complex'"),
    (([], float("nan")), {}, ValueError, "cannot convert float NaN to integer"),
    (([], 1, float("inf")), {}, OverflowError, "cannot convert float infinity to integer"),
])
def test_argument_errors(args, kwargs, error, message):
    with pytest.raises(error) as info:
        f(*args, **kwargs)
    assert str(info.value) == message
    assert not getattr(info.value, "__notes__", None)


def test_list_subclass_refused_with_note():
    class Points(list):
        pass

    with pytest.raises(TypeError) as info:
        f(Points())
    assert str(info.value) == "Argument 'keypoints' has incorrect type (expected list, got Points)"
    assert len(info.value.__notes__) == 1


def test_sizes_change_nothing(capsys):
    kps = keypoints(kp2=(100, 200), kp4=(120, 500), kp19=(700, 300), kp25=(900, 100),
                    kp30=(960, 700))
    want, want_lines = run(kps, capsys)
    for width, height in [(640.5, True), (np.int64(3), np.float32(2.5)), (1920, 1080)]:
        assert f(kps, width, height) == want
        assert capsys.readouterr().out.splitlines() == want_lines
    assert f(frame_height=None, keypoints=kps) == want


def test_docstring():
    assert f.__doc__ == (
        "\n"
        "    Calculate missing keypoint coordinates for multiple cases:\n"
        "    1. Given keypoints 14, 15, 16 (and possibly 17), and either 31 or 32,\n"
        "    calculate the missing center circle point (32 or 31).\n"
        "    2. Given three or four of keypoints 18, 19, 20, 21 and any of 22-30,\n"
        "       calculate missing keypoint positions (like 22 or others) to prevent warping"
        " failures.\n"
        "    \n"
        "    Args:\n"
        "        keypoints: List of 32 keypoints (some may be (0,0) if missing)\n"
        "        frame_width: Optional frame width for validation\n"
        "        frame_height: Optional frame height for validation\n"
        "    \n"
        "    Returns:\n"
        "        Updated list of 32 keypoints with calculated missing keypoints filled in\n"
        "    ")


# --- the result's objects ---------------------------------------------------------------

def test_new_list_with_the_callers_entries(capsys):
    full = [(i + 1, i + 2) for i in range(32)]
    snapshot = list(full)
    result, _ = run(full, capsys)
    assert result is not full and result == full and full == snapshot
    assert all(a is b for a, b in zip(result, full))

    kps = keypoints(kp2=[100, 200], kp4=(120, 500))
    snapshot = list(kps)
    result, _ = run(kps, capsys)
    assert kps == snapshot
    assert result[1] is kps[1] and result[3] is kps[3]  # read, never replaced
    assert result[0] == (91, 60) and type(result[0]) is tuple
    assert all(type(v) is int for v in result[0])


def test_length_padded_or_cut(capsys):
    result, lines = run([], capsys)
    assert result == [(0, 0)] * 32 and len(lines) == 3
    assert all(entry is result[0] for entry in result)  # one shared padding pair

    long = [(0, 0)] * 32 + [None, "never read", (1, 2, 3)] + [(5, 5)] * 5
    result, _ = run(long, capsys)
    assert len(result) == 32 and all(a is b for a, b in zip(result, long))


def test_off_line_rule_stores_numpy_int64_pair(capsys):
    # Rule V1: keypoint 18 from keypoint 19 off the filled line 25-30.
    result, _ = run(keypoints(kp19=(700, 300), kp25=(900, 100), kp30=(960, 700)), capsys)
    assert result[17] == (688, 183) and type(result[17]) is tuple
    assert all(type(v) is np.int64 for v in result[17])
    assert result[25:29] == [(912, 221), (922, 319), (938, 481), (948, 579)]
    assert result[21] == (780, 375) and all(type(v) is int for v in result[21])


def test_centre_circle_keeps_the_y_object(capsys):
    y = 310.0
    result, _ = run(keypoints(kp32=(600.5, y), kp14=(500, 20)), capsys)
    assert result[30] == (400, 310.0) and type(result[30][0]) is int and result[30][1] is y

    result, _ = run(keypoints(kp31=(400, 300), kp15=(520, 250)), capsys)
    assert result[31] == (640, 300)


@pytest.mark.parametrize("entry, mirrored", [((0.0, 0.0), (0, 0)), ([0, 0], (0, 0)),
                                             ((0, 7), (1040, 7)), ((400, 0), (640, 0))])
def test_missing_means_both_zero(entry, mirrored, capsys):
    # With keypoint 15 present, a present keypoint 31 is mirrored into 32.
    result, _ = run(keypoints(kp15=(520, 250), kp31=entry), capsys)
    assert result[31] == mirrored


def test_nan_point_is_present_and_cannot_be_rounded():
    with pytest.raises(ValueError, match="^cannot convert float NaN to integer$"):
        f(keypoints(kp15=(520, 250), kp31=(float("nan"), 0)))


# --- printed lines ----------------------------------------------------------------------

def test_lines_of_the_crossing_step(capsys):
    kps = keypoints(kp7=(100, 200), kp8=(100, 380), kp2=(50, 90), kp10=(210, 90))
    result, lines = run(kps, capsys)
    assert result[8] == (155, 290)
    assert lines == [
        "Calculating keypoint 9 using both vertical and horizontal lines: 7-8 and 2-10",
        f"total_left_side_count: 5, result: {result}",
        f"total_left_side_count: 5, result: {result}",
        f"total_right_side_count: 0, result: {result}",
    ]

    kps = keypoints(kp23=(900, 200), kp24=(900, 380), kp18=(700, 90), kp26=(857, 90))
    result, lines = run(kps, capsys)
    assert result[21] == (752, 290)
    assert lines[2:] == [
        "Calculating keypoint 22 using both vertical and horizontal lines: 23-24 and 18-26",
        f"total_right_side_count: 5, result: {result}",
    ]


def test_lines_show_the_list_as_it_stands(capsys):
    # The left lines are printed before the right side places anything.
    kps = keypoints(kp10=(400, 300), kp12=(420, 500), kp18=(800, 150), kp20=(820, 400))
    result, lines = run(kps, capsys)
    assert result[0] == (11, 11)  # extrapolated, then the count is 5
    before = list(result)
    before[0], before[18], before[20] = (0, 0), (0, 0), (0, 0)
    after_left = list(before)
    after_left[0] = (11, 11)
    assert lines == [
        f"total_left_side_count: 4, result: {before}",
        f"total_left_side_count: 5, result: {after_left}",
        f"total_right_side_count: 4, result: {result}",
    ]
    assert result[18] == (810, 270) and result[20] == (830, 520)
    assert result[24:30] == [(0, 0)] * 6  # no right counterpart of the extrapolation


def test_entries_print_in_their_own_form(capsys):
    kps = keypoints(kp19=(700, 300), kp25=[900, 100], kp30=(960.0, 700), kp2=np.array([1, 2]))
    result, lines = run(kps, capsys)
    assert lines[-1] == f"total_right_side_count: 9, result: {result}"
    assert "[900, 100]" in lines[-1] and "(960.0, 700)" in lines[-1]


# --- bad entries ------------------------------------------------------------------------

@pytest.mark.parametrize("slot, entry, error, message", [
    (5, None, TypeError, "'NoneType' object is not iterable"),
    (20, 7, TypeError, "'int' object is not iterable"),
    (0, (1, 2, 3), ValueError, "too many values to unpack (expected 2)"),
    (12, (1,), ValueError, "need more than 1 value to unpack"),
    (29, (), ValueError, "need more than 0 values to unpack"),
])
def test_entries_that_do_not_unpack(slot, entry, error, message, capsys):
    kps = keypoints()
    kps[slot] = entry
    with pytest.raises(error) as info:
        f(kps)
    assert str(info.value) == message
    # A bad right-side entry is read after the left side has printed its lines.
    assert len(capsys.readouterr().out.splitlines()) == (2 if slot >= 17 else 0)


def test_entries_that_are_not_read_are_returned_as_they_are(capsys):
    kps = keypoints(kp14=(500, 20))
    kps[15] = None
    kps[14] = "anything"
    result, _ = run(kps, capsys)
    assert result[15] is None and result[14] == "anything"


def test_coordinates_that_are_not_numbers(capsys):
    # Unused by any step: a side with six points is left alone.
    kps = keypoints(kp1=("a", "b"), kp2=(1, 1), kp3=(2, 2), kp4=(3, 3), kp5=(4, 4), kp6=(5, 5))
    result, _ = run(kps, capsys)
    assert result[0] is kps[0]

    with pytest.raises(TypeError):
        f(keypoints(kp2=("100", 200), kp4=(120, 500)))


@pytest.mark.parametrize("bad, error, message", [
    (float("nan"), ValueError, "cannot convert float NaN to integer"),
    (float("inf"), OverflowError, "cannot convert float infinity to integer"),
    (1e30, OverflowError, "Python int too large to convert to C long"),
])
def test_off_line_rule_on_a_non_finite_point_raises(bad, error, message, capsys):
    kps = keypoints(kp19=(bad, 300), kp25=(900, 100), kp30=(960, 700))
    with pytest.raises(error) as info:
        f(kps)
    assert str(info.value) == message
    assert len(capsys.readouterr().out.splitlines()) == 2  # the left side's lines


def test_fit_through_a_non_finite_x_raises(capsys):
    kps = keypoints(kp1=(float("inf"), 100), kp2=(110, 200), kp3=(120, 300), kp4=(130, 400),
                    kp9=(5, 5))
    with pytest.raises(ValueError, match="^SVD did not converge in Linear Least Squares$"):
        f(kps)
