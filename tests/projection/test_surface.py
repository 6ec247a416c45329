"""Names, signatures, argument checks and results of the projection functions."""
import numpy as np
import pytest

import mivra
from tests.fixtures import TEMPLATE_KEYPOINTS, draw_template_image

PROJECTION_NAMES = [
    "has_a_wide_line", "is_bowtie", "validate_mask_lines", "validate_mask_ground",
    "validate_projected_corners", "project_image_using_keypoints",
    "extract_masks_for_ground_and_lines", "extract_masks_for_ground_and_lines_no_validation",
    "extract_mask_of_ground_lines_in_image", "blacklists", "near_edges",
    "both_points_same_direction", "evaluate_keypoints_for_frame",
]

TKP = list(TEMPLATE_KEYPOINTS)
IMG = np.full((40, 60, 3), 90, np.uint8)


def corners_only(swap_top=False):
    dst = [(0, 0)] * 32
    dst[0], dst[5], dst[24], dst[29] = (100, 50), (80, 600), (1200, 40), (1250, 650)
    if swap_top:
        dst[0], dst[24] = dst[24], dst[0]
    return dst


def test_names_in_definition_order_and_help_texts():
    names = list(vars(mivra))
    positions = [names.index(n) for n in PROJECTION_NAMES]
    assert positions == sorted(positions)
    assert names.index("InvalidMask") < positions[0]
    assert mivra.project_image_using_keypoints.__doc__ == (
        "Project image using homography from source to destination keypoints.")
    assert mivra.extract_mask_of_ground_lines_in_image.__doc__ == (
        "Extract line mask from image using edge detection on ground region.")
    assert mivra.blacklists[0] == [23, 24, 27, 28] and mivra.blacklists[17] == [24, 28, 21, 29]
    assert len(mivra.blacklists) == 18 and all(type(g) is list and len(g) == 4 for g in mivra.blacklists)


class MyList(list):
    pass


@pytest.mark.parametrize("call, message", [
    (lambda: mivra.project_image_using_keypoints(None, tuple(TKP), [], 10, 10),
     "Argument 'source_keypoints' has incorrect type (expected list, got tuple)"),
    (lambda: mivra.project_image_using_keypoints(None, TKP, np.zeros((32, 2)), 10, 10),
     "Argument 'destination_keypoints' has incorrect type (expected list, got numpy.ndarray)"),
    (lambda: mivra.project_image_using_keypoints(None, MyList(TKP), [], 10, 10),
     "Argument 'source_keypoints' has incorrect type (expected list, got MyList)"),
    (lambda: mivra.project_image_using_keypoints(None, TKP, [], "640", 10),
     "Argument 'destination_width' has incorrect type (expected int, got str)"),
    (lambda: mivra.project_image_using_keypoints(None, TKP, [], 10, None),
     "Argument 'destination_height' has incorrect type (expected int, got NoneType)"),
    (lambda: mivra.project_image_using_keypoints(None, TKP, [], 10),
     "project_image_using_keypoints() missing 1 required positional argument: 'destination_height'"),
    (lambda: mivra.project_image_using_keypoints(None, TKP, [], 1, 2, False, 7),
     "project_image_using_keypoints() takes from 5 to 6 positional arguments but 7 were given"),
    (lambda: mivra.validate_projected_corners(source_keypoints=tuple(TKP), homography_matrix=np.eye(3)),
     "Argument 'source_keypoints' has incorrect type (expected list, got tuple)"),
    (lambda: mivra.extract_mask_of_ground_lines_in_image("not an image", None, canny_low="30"),
     "Argument 'canny_low' has incorrect type (expected int, got str)"),
    (lambda: mivra.extract_mask_of_ground_lines_in_image(IMG),
     "extract_mask_of_ground_lines_in_image() missing 1 required positional argument: 'ground_mask'"),
    (lambda: mivra.has_a_wide_line(np.zeros((4, 4), np.uint8), "1"),
     "Argument 'max_aspect_ratio' has incorrect type (expected float, got str)"),
    (lambda: mivra.evaluate_keypoints_for_frame(TKP, tuple(TKP), IMG, IMG),
     "Argument 'frame_keypoints' has incorrect type (expected list, got tuple)"),
    (lambda: mivra.evaluate_keypoints_for_frame(None, TKP, IMG, IMG),
     "Argument 'template_keypoints' has incorrect type (expected list, got NoneType)"),
    (lambda: mivra.evaluate_keypoints_for_frame(TKP, TKP, IMG),
     "evaluate_keypoints_for_frame() missing 1 required positional argument: 'floor_markings_template'"),
    (lambda: mivra.near_edges(1, 2, 3),
     "near_edges() missing 1 required positional argument: 'H'"),
])
def test_type_errors_come_before_any_work(call, message, capsys):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message
    assert capsys.readouterr().out == ""


def test_projection_sizes_and_the_missing_point_rule():
    template = draw_template_image()
    out = mivra.project_image_using_keypoints(template, TKP, corners_only(), 640.9, 360)
    assert out.shape == (360, 640, 3) and out.dtype == np.uint8
    # (0, 0), (0.0, 0.0) and (-0.0, 0) are missing; three present points are too few.
    dst = [(0, 0)] * 32
    dst[1], dst[2], dst[3] = (0.0, 0.0), (-0.0, 0), (0, 57)
    dst[10], dst[20] = (57, 0), (300, 300)
    with pytest.raises(ValueError, match=r"^At least 4 valid keypoints are required for homography\.$"):
        mivra.project_image_using_keypoints(image=template, source_keypoints=TKP,
                                            destination_keypoints=dst, destination_width=640,
                                            destination_height=360)
    dst[29] = (600, 300)  # a fourth present point (inverse: no corner check on these)
    assert mivra.project_image_using_keypoints(template, TKP, dst, 64, 36, True).shape == (36, 64, 3)


def test_twisted_corners_forward_and_inverse():
    template = draw_template_image()
    with pytest.raises(mivra.InvalidMask) as info:
        mivra.project_image_using_keypoints(template, TKP, corners_only(swap_top=True), 1280, 720)
    assert str(info.value) == "Projection twisted!" and not isinstance(info.value, ValueError)
    back = mivra.project_image_using_keypoints(template, TKP, corners_only(swap_top=True), 1280, 720, inverse=1)
    assert back.shape == (720, 1280, 3)
    mivra.validate_projected_corners(source_keypoints=TKP, homography_matrix=np.eye(3))
    with pytest.raises(IndexError, match="list index out of range"):
        mivra.validate_projected_corners(TKP[:29], np.eye(3))


@pytest.mark.parametrize("points, expected", [
    (np.array([[0, 0], [10, 0], [10, 10], [0, 10]], np.float32), False),
    (np.array([[[0, 0], [10, 0], [0, 10], [10, 10]]], np.float32), True),      # 1 x 4 x 2
    (np.array([[[0, 0]], [[10, 10]], [[10, 0]], [[0, 10]]], np.float32), True),  # 4 x 1 x 2
    (np.array([[0, 0], [1, 0], [2, 0], [3, 0]], np.float32), False),
    (np.array([[4, 4]] * 4, np.float32), False),
    (np.array([[0, 0], [10, 0], [0, 10], [10, 10], [99, 99]], np.float64), True),  # first four
    (np.array([[0, 0], [10, 0], [0, 10], [10, 10]], np.int64), True),
])
def test_is_bowtie_table(points, expected):
    assert mivra.is_bowtie(points) is expected


def _outcome(function, *args):
    try:
        return "ok", function(*args)
    except Exception as error:  # the error type and text are part of the outcome
        return type(error).__name__, str(error)


# Element types the rules run on with the host's own arithmetic: uint8 wraps around (this
# quad is no bowtie in uint8 but is one in exact arithmetic), big ints stay exact, and
# unsupported operations fail with numpy's or Python's own errors.
@pytest.mark.filterwarnings("ignore:overflow encountered")
@pytest.mark.parametrize("points", [
    np.array([[121, 131], [193, 243], [8, 36], [210, 242]], np.uint8),
    np.array([[121, 131], [193, 243], [8, 36], [210, 242]], np.int16),
    np.array([[0, 0], [2**70, 0], [0, 2**70], [2**70, 2**70]], object),
    np.array([[0, 0], [10, 0], [0, 10], [10, 10]], bool),
    np.array([["a", "b"]] * 4, object),
])
def test_is_bowtie_on_host_numbers_matches_the_plain_sequence(points):
    from tests.projection import plain_sequence as plain
    assert _outcome(mivra.is_bowtie, points) == _outcome(plain.is_bowtie, points)


@pytest.mark.parametrize("args", [
    (2**70, 5, 2**71, 10),
    (np.uint8(3), np.uint8(3), np.uint8(40), np.uint8(40)),  # 40 - 50 wraps around
    ("a", 1, 2, 3),
    (1.0, float("nan"), 100, 100),
])
def test_near_edges_on_host_numbers_matches_the_plain_sequence(args):
    from tests.projection import plain_sequence as plain
    assert _outcome(mivra.near_edges, *args) == _outcome(plain.near_edges, *args)
    a, b = args[:2], (args[1], args[0])
    size = args[2:]
    assert (_outcome(mivra.both_points_same_direction, a, b, *size)
            == _outcome(plain.both_points_same_direction, a, b, *size))


def test_is_bowtie_needs_four_points():
    with pytest.raises(IndexError):
        mivra.is_bowtie(np.zeros((3, 2), np.float32))


def test_mask_functions_results():
    img = np.zeros((30, 50, 3), np.uint8)
    ground, lines = mivra.extract_masks_for_ground_and_lines_no_validation(image=img)
    for m in (ground, lines):
        assert m.dtype == np.uint8 and m.shape == (30, 50) and not m.any()
    with pytest.raises(mivra.InvalidMask, match=r"^No projected ground \(empty mask\)$"):
        mivra.extract_masks_for_ground_and_lines(img)
    assert mivra.validate_mask_ground(mask=np.zeros((5, 5), np.uint8)) is None
    with pytest.raises(mivra.InvalidMask, match="^Projected lines cover the entire image surface$"):
        mivra.validate_mask_lines(np.ones((5, 5), np.uint8))
    bar = np.zeros((20, 20), np.uint8)
    bar[2:5, 2:12] = 1
    assert mivra.has_a_wide_line(bar) is False and mivra.has_a_wide_line(bar, 0.3) is True
    two = np.zeros((20, 20), np.uint8)
    two[0:5, 0:5] = 1
    two[10:15, 10:14] = 1
    with pytest.raises(mivra.InvalidMask, match="^Projected ground should be a single object, detected 2$"):
        mivra.validate_mask_ground(two)


def test_line_detection_parameters_take_ints_by_truncation():
    rng = np.random.default_rng(3)
    frame = rng.integers(0, 255, (60, 80, 3), dtype=np.uint8)
    ground = np.ones((60, 80), np.uint8)
    a = mivra.extract_mask_of_ground_lines_in_image(frame, ground, canny_low=30.7)
    b = mivra.extract_mask_of_ground_lines_in_image(frame, ground)
    assert a.dtype == np.uint8 and a.shape == (60, 80) and set(np.unique(a)) <= {0, 1}
    assert np.array_equal(a, b)
    c = mivra.extract_mask_of_ground_lines_in_image(frame, ground, use_tophat=None)
    d = mivra.extract_mask_of_ground_lines_in_image(frame, ground, use_tophat=False)
    assert np.array_equal(c, d)


def test_near_edges_and_both_points_same_direction():
    assert mivra.near_edges(50, 500, 1920, 1080) == {"left"}
    assert mivra.near_edges(51, 500, 1920, 1080) == set()
    assert mivra.near_edges(0, 0, 80, 1080, t=100) == {"left", "right", "top"}
    assert type(mivra.near_edges(500, 500, 1920, 1080)) is set
    assert mivra.both_points_same_direction((50, 30), [60, 900], 1920, 1080) is True
    assert mivra.both_points_same_direction((100, 500), (1820, 500), 1920, 1080) is False
    assert mivra.both_points_same_direction(np.array([101, 500]), (0, 0), 1920, 1080) is False


@pytest.mark.filterwarnings("ignore:overflow encountered in cast")
def test_huge_and_nan_coordinates_project_as_the_plain_sequence():
    from tests.projection import plain_sequence as plain
    template = draw_template_image()
    for bad in [(1e300, 5), (3.5e38, 7), (-1e39, 3), (float("nan"), 2), (10 ** 30, 1)]:
        dst = corners_only()
        dst[5] = bad
        ours = ref = None
        try:
            ours = mivra.project_image_using_keypoints(template, TKP, dst, 64, 48)
        except Exception as e:
            ours = (type(e).__name__.replace("InvalidMask", "PlainInvalidMask"), str(e))
        try:
            ref = plain.project(template, TKP, dst, 64, 48)
        except Exception as e:
            ref = (type(e).__name__, str(e))
        if isinstance(ref, tuple):
            assert ours == ref, bad
        else:
            assert np.array_equal(ours, ref), bad
