"""The shared pitch fixtures are what later tests rely on: check them once here."""
import cv2
import numpy as np
import pytest

from tests.fixtures import (TEMPLATE_KEYPOINTS, VIEWS, draw_template_image, render_frame,
                            write_template_png)


def first_mask_rule_failure(warped):
    """The ground and line rules a warped template must pass, in their order."""
    gray = cv2.cvtColor(warped, cv2.COLOR_BGR2GRAY)
    ground = (gray > 10).astype(np.uint8)
    lines = (gray > 200).astype(np.uint8)
    n = cv2.countNonZero(ground)
    if n == 0:
        return "empty ground"
    _, _, w, h = cv2.boundingRect(cv2.findNonZero(ground))
    if n == w * h:
        return "rectangular ground"
    if cv2.connectedComponents(ground)[0] - 1 > 1:
        return "several ground regions"
    if ground.sum() / ground.size >= 0.9:
        return "ground covers 90%"
    if lines.sum() == 0:
        return "no lines"
    for contour in cv2.findContours(lines, cv2.RETR_EXTERNAL, cv2.CHAIN_APPROX_SIMPLE)[0]:
        _, _, w, h = cv2.boundingRect(contour)
        if min(w, h) / max(w, h) >= 1.0:
            return "wide line"
    return None


def test_template_image_is_grey_ground_with_one_connected_line_network():
    image = draw_template_image()
    assert image.shape == (680, 1050, 3) and image.dtype == np.uint8
    gray = cv2.cvtColor(image, cv2.COLOR_BGR2GRAY)
    assert set(np.unique(gray)) == {90, 255}
    lines = (gray > 200).astype(np.uint8)
    assert cv2.connectedComponents(lines)[0] - 1 == 1  # no isolated spots
    for x, y in TEMPLATE_KEYPOINTS:
        if (x, y) in ((110, 340), (940, 340)):  # penalty spots are not painted
            continue
        assert gray[y, x] == 255, (x, y)


def test_template_png_round_trips(tmp_path):
    path = write_template_png(str(tmp_path))
    assert np.array_equal(cv2.imread(path), draw_template_image())


@pytest.mark.parametrize("name", sorted(VIEWS))
def test_view_warps_template_past_every_mask_rule(name):
    frame = render_frame(name)
    view = VIEWS[name]
    assert frame.image.shape == (view.height_px, view.width, 3)
    warped = cv2.warpPerspective(draw_template_image(), frame.homography,
                                 (view.width, view.height_px))
    assert first_mask_rule_failure(warped) is None
    present = [k for k in frame.keypoints if k != (0, 0)]
    assert len(frame.keypoints) == 32 and len(present) >= 8
    # The true keypoints land on the rendered white lines (or a player standing on them).
    gray = cv2.cvtColor(frame.image, cv2.COLOR_BGR2GRAY)
    on_line = [gray[max(y - 2, 0):y + 3, max(x - 2, 0):x + 3].max() > 180 for x, y in present]
    assert sum(on_line) >= len(present) - 2


def test_render_is_deterministic_and_views_differ():
    a, b = render_frame("wide_centre_720"), render_frame("wide_centre_720")
    assert np.array_equal(a.image, b.image) and a.keypoints == b.keypoints
    assert render_frame("left_half_720").keypoints != a.keypoints
    assert len(a.players) >= 4


def test_fixture_checker_catches_broken_warps():
    image = draw_template_image()
    full = cv2.resize(image, (640, 360))
    assert first_mask_rule_failure(full) == "rectangular ground"
    spot = np.zeros((100, 100, 3), np.uint8)
    spot[10:60, 10:70] = 90
    spot[20, 20] = 255
    spot[59, 69] = 0
    assert first_mask_rule_failure(spot) == "wide line"
