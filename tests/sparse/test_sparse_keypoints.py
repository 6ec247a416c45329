from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import mivra
from tests.fixtures import TEMPLATE_KEYPOINTS
from tests.fixtures import shared_frame as render_frame
from tests.sparse.plain_sequence import plain_sequence

SPARSE = mivra._generate_sparse_template_keypoints
FAILED = "Line density analysis failed: "
SIMPLE = ", using simple scaling"
PLACED = (13, 17, 24, 25)


@pytest.fixture
def state(monkeypatch, template_image):
    """Sets the template state as post-processing leaves it; returns a setter for changes."""
    def set_state(keypoints=TEMPLATE_KEYPOINTS, image=template_image, max_x=1045, max_y=675):
        monkeypatch.setattr(mivra, "_TEMPLATE_KEYPOINTS", keypoints, raising=False)
        monkeypatch.setattr(mivra, "_TEMPLATE_IMAGE", image, raising=False)
        monkeypatch.setattr(mivra, "_TEMPLATE_MAX_X", max_x, raising=False)
        monkeypatch.setattr(mivra, "_TEMPLATE_MAX_Y", max_y, raising=False)
    set_state()
    return set_state


def plain(keypoints, width, height, max_x=1045, max_y=675):
    sx, sy = width / (max_x or 1), height / (max_y or 1)
    return [(int(round(x * sx)), int(round(y * sy))) if x > 0 and y > 0 else (0, 0)
            for x, y in keypoints]


def football_1280x720():
    out = [(0, 0)] * 32
    out[14], out[15], out[30], out[31] = (646, 302), (646, 430), (496, 363), (790, 363)
    return out


# ---------------------------------------------------------------------------------------
# The plain path

def test_unset_state_scales_the_football_table_whatever_the_frame(state, capsys):
    state(keypoints=None, image=None)
    frame = render_frame("wide_centre_720").image
    assert SPARSE(1280, 720) == football_1280x720()
    assert SPARSE(1280, 720, frame_image=frame) == football_1280x720()
    state(keypoints=None)  # an image alone does not start the analysis
    assert SPARSE(1280, 720, frame) == football_1280x720()
    assert capsys.readouterr().out == ""


def test_no_frame_or_no_image_scales_the_template(state, capsys):
    result = SPARSE(1280, 720)
    assert result == plain(TEMPLATE_KEYPOINTS, 1280, 720)
    assert result[0] == (6, 5) and result[29] == (1280, 720)
    assert all(type(p) is tuple and type(p[0]) is int and type(p[1]) is int for p in result)
    state(image=None)
    assert SPARSE(1280, 720, render_frame("wide_centre_720").image) == result
    assert SPARSE(1280.5, 720) == result
    state(max_x=0)
    assert SPARSE(1280, 720)[0] == (6400, 5)  # x scaled by the width itself
    assert capsys.readouterr().out == ""


def test_empty_source_gives_an_empty_result_on_every_path(state, capsys):
    state(keypoints=[])
    assert SPARSE(1280, 720) == []
    assert capsys.readouterr().out == ""
    assert SPARSE(1280, 720, render_frame("wide_centre_720").image) == []
    out = capsys.readouterr().out
    assert out.startswith(FAILED) and out.endswith(SIMPLE + "\n")


# ---------------------------------------------------------------------------------------
# The analysis path

def placed_only(result):
    return [i for i, p in enumerate(result) if p != (0, 0)] == list(PLACED)


def direction(result, width, height):
    """The band direction that placed the keypoints, read off keypoints 14 and 26."""
    kp14, kp26 = result[13], result[25]
    return {(0, 101): "bottom_to_top", (width - 1, height - 101): "top_to_bottom",
            (101, height - 1): "right_to_left", (width - 101, 0): "left_to_right"}[kp26] \
        if kp14 != (0, 0) else None


def transposed(image):
    return np.ascontiguousarray(image.transpose(1, 0, 2))


# The broadcast view shows its densest band of rows above the middle; flipping and
# transposing the frame turn that band into each of the four directions.
@pytest.mark.parametrize("expected, make_frame", [
    ("top_to_bottom", lambda f: f),
    ("bottom_to_top", lambda f: f[::-1].copy()),
    ("left_to_right", transposed),
    ("right_to_left", lambda f: transposed(f[::-1])),
])
def test_fixture_frames_get_four_keypoints_on_lines(state, template_image, capsys, expected,
                                                    make_frame):
    frame = make_frame(render_frame("wide_centre_720").image)
    h, w = frame.shape[:2]
    result = SPARSE(w, h, frame_image=frame)
    assert capsys.readouterr().out == ""
    assert len(result) == 32 and placed_only(result)
    assert direction(result, w, h) == expected
    score = mivra.evaluate_keypoints_for_frame(TEMPLATE_KEYPOINTS, result, frame, template_image)
    assert score > 0


def test_no_dense_line(state, capsys):
    frame = np.full((720, 1280, 3), (40, 120, 40), np.uint8)
    assert SPARSE(1280, 720, frame) == [(0, 0)] * 32
    assert capsys.readouterr().out == "No dense line found\n"


def short_template():
    return list(TEMPLATE_KEYPOINTS[:29])


def flat_template():
    kps = list(TEMPLATE_KEYPOINTS)
    kps[17] = (888, 5)  # the y of keypoint 18 equals the y of keypoint 14
    return kps


@pytest.mark.parametrize("case", [
    "float frame", "grey frame", "small frame", "short template", "flat template",
    "not an array", "template image not an array", "both"])
def test_failed_analysis_falls_back_to_plain_scaling(state, template_image, capsys, case):
    frame = render_frame("wide_centre_720").image
    keypoints, image, text = TEMPLATE_KEYPOINTS, template_image, None
    if case == "float frame":
        frame = frame.astype(np.float64)
    elif case == "grey frame":
        frame = frame[:, :, 0].copy()
    elif case == "small frame":
        frame = frame[:360, :640].copy()
    elif case == "short template":
        keypoints, text = short_template(), "list index out of range"
    elif case == "flat template":
        keypoints, text = flat_template(), "float division by zero"
    elif case == "not an array":
        frame, text = "frame", (
            "OpenCV(4.6.0) :-1: error: (-5:Bad argument) in function 'cvtColor'\n"
            "> Overload resolution failed:\n"
            ">  - src is not a numpy array, neither a scalar\n"
            ">  - Expected Ptr<cv::UMat> for argument 'src'\n")
    elif case == "template image not an array":
        image, text = "image", (
            "OpenCV(4.6.0) :-1: error: (-5:Bad argument) in function 'warpPerspective'\n"
            "> Overload resolution failed:\n"
            ">  - src is not a numpy array, neither a scalar\n"
            ">  - Expected Ptr<cv::UMat> for argument 'src'\n")
    elif case == "both":  # the homography is fitted before the image is warped
        keypoints, image = [(0, 0)] * 32, "image"
        text = "At least 4 valid keypoints are required for homography."
    state(keypoints=keypoints, image=image)
    result = SPARSE(1280, 720, frame)
    assert result == plain(keypoints, 1280, 720)
    out = capsys.readouterr().out  # OpenCV's texts end in a line break of their own
    assert out.count(FAILED) == 1 and out.startswith(FAILED) and out.endswith(SIMPLE + "\n")
    if text is not None:
        assert out == FAILED + text + SIMPLE + "\n"


def test_malformed_template_entry_fails_after_the_fallback_line(state, capsys):
    keypoints = list(TEMPLATE_KEYPOINTS)
    keypoints[3] = (5, 140, 1)
    state(keypoints=keypoints)
    with pytest.raises(ValueError, match=r"^too many values to unpack \(expected 2\)$"):
        SPARSE(1280, 720, render_frame("wide_centre_720").image)
    assert capsys.readouterr().out == (
        FAILED + "too many values to unpack (expected 2)" + SIMPLE + "\n")
    with pytest.raises(ValueError):
        SPARSE(1280, 720)  # the plain path: no line
    assert capsys.readouterr().out == ""
    keypoints[3] = ("5", 140)
    with pytest.raises(TypeError, match="'>' not supported between instances of 'str' and 'int'"):
        SPARSE(1280, 720)
    keypoints[3] = (-5, None)  # never compared: x is not positive
    assert SPARSE(1280, 720)[3] == (0, 0)


# ---------------------------------------------------------------------------------------
# Arguments (the same contract for both functions)

@pytest.mark.parametrize("func", ["_generate_sparse_template_keypoints",
                                  "_generate_basic_sparse_template_keypoints"])
@pytest.mark.parametrize("args, kwargs, exc, message", [
    ((), {}, TypeError, "{}() takes at least 2 positional arguments (0 given)"),
    ((1280,), {"frame_image": None}, TypeError,
     "{}() takes at least 2 positional arguments (1 given)"),
    ((1, 2, 3, 4), {}, TypeError, "{}() takes at most 3 positional arguments (4 given)"),
    ((1280, 720, None), {"frame_image": None}, TypeError,
     "{}() got multiple values for keyword argument 'frame_image'"),
    ((), {"frame": None}, TypeError, "{}() got an unexpected keyword argument 'frame'"),
    (("1280", 720), {}, TypeError,
     "Argument 'frame_width' has incorrect type (expected int, got str)"),
    ((1280, [720]), {}, TypeError,
     "Argument 'frame_height' has incorrect type (expected int, got list)"),
    ((1280, None), {}, TypeError,
     "Argument 'frame_height' has incorrect type (expected int, got NoneType)"),
    (("1280", None), {}, TypeError,
     "Argument 'frame_width' has incorrect type (expected int, got str)"),
    ((float("nan"), 720), {}, ValueError, "cannot convert float NaN to integer"),
    ((1280j, 720), {}, TypeError,
     "int() argument must be a string, a bytes-like object or a real number, not 'complex'"),
    ((1280, -float("inf")), {}, OverflowError, "cannot convert float infinity to integer"),
])
def test_argument_errors(state, func, args, kwargs, exc, message):
    with pytest.raises(exc) as info:
        getattr(mivra, func)(*args, **kwargs)
    assert type(info.value) is exc
    assert str(info.value) == message.format(func)


# ---------------------------------------------------------------------------------------
# The whole analysis against the plain sequence: cv2 calls and a band-by-band scan.

@pytest.mark.parametrize("view, flip", [
    ("wide_centre_720", False), ("wide_centre_720", True), ("left_half_720", False),
    ("right_half_1080", False), ("left_half_1080", True)])
def test_same_result_as_the_plain_sequence(state, template_image, capsys, view, flip):
    frame = render_frame(view).image
    if flip:
        frame = transposed(frame[::-1])
    h, w = frame.shape[:2]
    assert SPARSE(w, h, frame) == plain_sequence(w, h, frame, template_image, TEMPLATE_KEYPOINTS)


def test_concurrent_calls_match_sequential_ones(state, capsys):
    frames = [render_frame(v).image for v in ("wide_centre_720", "left_half_720", "right_half_1080")]
    frames.append(np.full((720, 1280, 3), 90, np.uint8))
    sequential = [SPARSE(f.shape[1], f.shape[0], f) for f in frames]
    capsys.readouterr()
    with ThreadPoolExecutor(8) as pool:
        concurrent = list(pool.map(lambda f: SPARSE(f.shape[1], f.shape[0], f), frames * 4))
    assert concurrent == sequential * 4
    assert capsys.readouterr().out == "No dense line found\n" * 8
