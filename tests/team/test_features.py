import numpy as np
import pytest

import mivra
from tests.fixtures.detections import bare_miner
from tests.team.plain_sequence import plain_best_match, plain_color_signature


@pytest.fixture
def miner(tmp_path):
    return bare_miner(mivra, tmp_path)


@pytest.mark.parametrize("box2, iou", [
    ((0, 0, 10, 10), 1.0),
    ((5, 0, 15, 10), 50 / 150),
    ([10, 0, 20, 10], 0.0),
    (np.array([11.0, 0, 20, 10]), 0.0),
])
def test_calculate_iou(miner, box2, iou):
    assert miner._calculate_iou((0, 0, 10, 10), box2) == iou


def test_calculate_iou_zero_union_and_bad_boxes(miner):
    assert miner._calculate_iou((5, 5, 5, 5), (5, 5, 5, 5)) == 0.0
    with pytest.raises(TypeError, match="sequence of size 4, got size 3"):
        miner._calculate_iou((0, 0, 10), (0, 0, 1, 1))
    with pytest.raises(TypeError, match="sequence of size 4, got NoneType"):
        miner._calculate_iou(None, (0, 0, 1, 1))
    with pytest.raises(TypeError):
        miner._calculate_iou(("a", 0, 1, 1), (0, 0, 1, 1))
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'box2'"):
        miner._calculate_iou((0, 0, 1, 1))


def test_find_best_match(miner):
    target = (0, 0, 10, 10)
    assert miner._find_best_match(target, {}, 0.3) == (None, 0.0)
    # Two equal boxes: the first entry's class, as stored.
    assert miner._find_best_match(target, {3: (target, "6"), 5: (target, "7")}, 0.3) == ("6", 1.0)
    # The single-precision third.
    team, iou = miner._find_best_match(target, {1: ((5, 0, 15, 10), "7")}, 0.3)
    assert (team, iou) == ("7", 0.3333333432674408) and type(iou) is float
    assert miner._find_best_match(target, {1: ((0, 0, 10, 2.9), "7")}, 0.3) == (None, 0.0)
    # Threshold 0, no overlap: the first entry with IoU 0.
    assert miner._find_best_match(target, {1: ((50, 50, 60, 60), "6"), 2: ((70, 70, 80, 80), "7")},
                                  0) == ("6", 0.0)
    # A NaN box gets 0; a later good box wins. Longer boxes: extra numbers ignored.
    data = {1: ((float("nan"), 0, 10, 10), "6"), 2: ((0, 0, 10, 10, 99), "7")}
    with pytest.raises(ValueError):  # boxes of different lengths
        miner._find_best_match(target, data, 0.3)
    data[1] = ((float("nan"), 0, 10, 10, 0), "6")
    assert miner._find_best_match(target, data, 0.3) == ("7", 1.0)


def test_find_best_match_matches_array_arithmetic(miner):
    rng = np.random.default_rng(5)
    for _ in range(200):
        n = int(rng.integers(1, 8))
        corners = rng.uniform(0, 60, (n, 4)).round(1)
        data = {k: (tuple(c), str(6 + k % 2)) for k, c in enumerate(corners)}
        target = tuple(rng.uniform(0, 60, 4).round(1))
        threshold = float(rng.choice([0.0, 0.1, 0.3]))
        assert miner._find_best_match(target, data, threshold) == plain_best_match(target, data, threshold)


def test_find_best_match_argument_errors(miner):
    from collections import OrderedDict
    with pytest.raises(TypeError, match=r"Argument 'predicted_frame_data' has incorrect type "
                                        r"\(expected dict, got collections.OrderedDict\)"):
        miner._find_best_match((0, 0, 1, 1), OrderedDict(), 0.3)
    with pytest.raises(TypeError):
        miner._find_best_match((0, 0, 1, 1), {}, None)
    with pytest.raises(ValueError, match=r"too many values to unpack \(expected 2\)"):
        miner._find_best_match((0, 0, 1, 1), {1: ((0, 0, 1, 1), "6", 0)}, 0.3)
    with pytest.raises(IndexError):
        miner._find_best_match((0, 0, 1, 1), {1: ((0, 0, 1), "6")}, 0.3)


@pytest.mark.parametrize("shape, window", [
    ((300, 9, 3), None),
    ((100, 120, 3), None),
    ((101, 10, 3), (slice(0, 60), slice(0, 9))),
    ((100, 121, 3), (slice(0, 60), slice(6, 114))),
    ((200, 80, 3), (slice(0, 120), slice(4, 76))),
])
def test_jersey_region(miner, shape, window):
    crop = np.arange(np.prod(shape), dtype=np.uint32).astype(np.uint8).reshape(shape)
    region = miner._extract_jersey_region(crop)
    if window is None:
        assert region is crop
    else:
        assert np.shares_memory(region, crop)
        assert np.array_equal(region, crop[window])


def test_jersey_region_empty_and_bad(miner):
    empty = np.zeros((0, 5, 3), np.uint8)
    assert miner._extract_jersey_region(empty) is empty
    assert miner._extract_jersey_region(None) is None
    with pytest.raises(ValueError, match="not enough values to unpack"):
        miner._extract_jersey_region(np.zeros(5, np.uint8))
    with pytest.raises(AttributeError):
        miner._extract_jersey_region([1, 2])


@pytest.mark.parametrize("shape", [(40, 30, 3), (260, 140, 3), (700, 400, 3)])
def test_color_signature_matches_array_arithmetic(miner, shape):
    rng = np.random.default_rng(sum(shape))
    crop = rng.integers(0, 256, shape, dtype=np.uint8)
    sig = miner._extract_color_signature(crop)
    assert sig.dtype == np.float64 and sig.shape == (11,)
    expected = plain_color_signature(miner._extract_jersey_region(crop))
    assert sig.tolist() == expected.tolist()


def test_color_signature_uniform_grey_and_empty(miner, capsys):
    import cv2
    bgr = cv2.cvtColor(np.array([[[62, 200, 180]]], np.uint8), cv2.COLOR_HSV2BGR)
    crop = np.broadcast_to(bgr, (20, 20, 3)).copy()
    hue = int(cv2.cvtColor(crop, cv2.COLOR_BGR2HSV)[0, 0, 0])
    sig = miner._extract_color_signature(crop)
    assert [sig[k] for k in (3, 4, 5, 8, 9)] == [0.0] * 5
    assert sig[10] == (hue // 5) * 5 / 180.0
    assert miner._extract_color_signature(np.zeros((0, 4, 3), np.uint8)) is None
    assert miner._extract_color_signature(None) is None
    assert capsys.readouterr().out == ""
    assert miner._extract_color_signature(np.zeros((20, 20), np.uint8)) is None
    out = capsys.readouterr().out
    assert out.startswith("Error extracting color signature: OpenCV(") and out.count("\n") >= 1


@pytest.mark.parametrize("bbox, w, h, expected", [
    ((0, 0, 1920, 1080), 1920, 1080, (0.5, 0.5)),
    ((0, 0, 100, 100), 0, 100, (0.5, 0.5)),
    ((0, 0, 100, 100), -4, 200, (0.5, 0.25)),
    ((0, 0, 640, 100), 640.7, 100, (0.5, 0.5)),
])
def test_spatial_position(miner, bbox, w, h, expected):
    assert miner._get_spatial_position(bbox, w, h) == expected


def test_spatial_position_outside_and_bad(miner):
    assert miner._get_spatial_position((1900, 0, 2000, 100), 1920, 1080)[0] > 1
    with pytest.raises(TypeError, match=r"Argument 'frame_width' has incorrect type \(expected int, got str\)"):
        miner._get_spatial_position((0, 0, 1, 1), "1920", 1080)
