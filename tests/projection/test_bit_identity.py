"""The module's projection, masks, predicted lines and score equal the plain cv2 sequence
bit for bit, on rendered frames and many keypoint sets."""
import math

import numpy as np
import pytest

import mivra
from tests.fixtures import TEMPLATE_KEYPOINTS, draw_template_image, render_frame
from tests.projection import plain_sequence as plain

VIEWS = ["wide_centre_720", "left_half_1080", "right_half_720"]


@pytest.fixture(scope="module")
def template():
    return draw_template_image()


@pytest.fixture(scope="module", params=VIEWS)
def rendered(request):
    return render_frame(request.param)


def present(kps):
    return [i for i, p in enumerate(kps) if p != (0, 0)]


def keypoint_sets(true_kps, width, height):
    """(name, keypoints): the true set and sets that are shifted, scaled, rotated, twisted,
    partial or jittered, as ints and as floats."""
    idx = present(true_kps)
    cx = sum(true_kps[i][0] for i in idx) / len(idx)
    cy = sum(true_kps[i][1] for i in idx) / len(idx)

    def moved(f):
        return [(0, 0) if p == (0, 0) else f(*p) for p in true_kps]

    sets = [("true", list(true_kps))]
    for dx, dy in [(8, 0), (0, -12), (40, 25), (-150, 0)]:
        sets.append((f"shift{dx},{dy}", moved(lambda x, y: (x + dx, y + dy))))
    for s in [0.9, 1.07, 1.6]:
        sets.append((f"scale{s}", moved(lambda x, y: (int(cx + (x - cx) * s), int(cy + (y - cy) * s)))))
    a = math.radians(4)
    sets.append(("rotate", moved(lambda x, y: (cx + (x - cx) * math.cos(a) - (y - cy) * math.sin(a),
                                                  cy + (x - cx) * math.sin(a) + (y - cy) * math.cos(a)))))
    sets.append(("floats", moved(lambda x, y: (x + 0.37, y - 0.61))))
    # Twisted: the left and right halves of the visible points exchanged horizontally.
    sets.append(("mirror", moved(lambda x, y: (width - 1 - x, y))))
    swapped = list(true_kps)
    swapped[0], swapped[24] = swapped[24], swapped[0]
    swapped[5], swapped[29] = swapped[29], swapped[5]
    sets.append(("swap_corners", swapped))
    for keep in (4, 5, 7):
        part = [(0, 0)] * 32
        for i in idx[:keep]:
            part[i] = true_kps[i]
        sets.append((f"partial{keep}", part))
    rng = np.random.default_rng(5)
    for k in range(3):
        jitter = rng.integers(-25, 26, size=(32, 2))
        sets.append((f"jitter{k}", [(0, 0) if p == (0, 0) else (p[0] + int(jitter[i][0]), p[1] + int(jitter[i][1]))
                                    for i, p in enumerate(true_kps)]))
    return sets


def same_array(a, b):
    return a.dtype == b.dtype and a.shape == b.shape and np.array_equal(a, b)


def outcome(f, *args):
    try:
        return f(*args), None
    except Exception as e:  # the text is compared, the class only by name
        return None, (type(e).__name__.replace("PlainInvalidMask", "InvalidMask"), str(e))


def test_every_step_and_the_score_match_the_plain_sequence(rendered, template, capsys):
    frame, true_kps = rendered.image, rendered.keypoints
    h, w = frame.shape[:2]
    tkps = list(TEMPLATE_KEYPOINTS)
    scored = 0
    for name, kps in keypoint_sets(true_kps, w, h):
        cleaned = [(0, 0) if p != (0, 0) and not (0 <= p[0] < w and 0 <= p[1] < h) else p for p in kps]
        if len(present(cleaned)) >= 4:
            ours, our_err = outcome(mivra.project_image_using_keypoints, template, tkps, cleaned, w, h)
            ref, ref_err = outcome(plain.project, template, tkps, cleaned, w, h)
            assert our_err == ref_err, name
            if ref is not None:
                assert same_array(ours, ref), name
                g, l = mivra.extract_masks_for_ground_and_lines_no_validation(ref)
                rg, rl = plain.masks_no_validation(ref)
                assert same_array(g, rg) and same_array(l, rl), name
                lines = mivra.extract_mask_of_ground_lines_in_image(frame, rg)
                assert same_array(lines, plain.lines_in_image(frame, rg)), name
                vm, v_err = outcome(mivra.extract_masks_for_ground_and_lines, ref)
                rm, r_err = outcome(plain.masks, ref)
                assert v_err == r_err, name
        capsys.readouterr()
        score = mivra.evaluate_keypoints_for_frame(tkps, kps, frame, template)
        printed = capsys.readouterr().out
        ref_score, ref_line = plain.score(tkps, kps, frame, template)
        assert type(score) is (int if type(ref_score) is int else float), name
        assert float(score).hex() == float(ref_score).hex(), name
        assert printed == ("" if ref_line is None else ref_line + "\n"), name
        scored += ref_line is None
    assert scored >= 5  # the table reaches the overlap quotient, not only rejections


@pytest.mark.parametrize("params", [
    dict(blur_ksize=3), dict(blur_ksize=7), dict(blur_ksize=0), dict(blur_ksize=4),
    dict(blur_ksize=-2), dict(use_tophat=False), dict(canny_low=10, canny_high=60),
    dict(dilate_kernel_size=1), dict(dilate_kernel_size=0), dict(dilate_kernel_size=-3),
    dict(dilate_kernel_size=5, dilate_iterations=1), dict(dilate_iterations=0),
])
def test_line_detection_parameters_match_the_plain_sequence(template, params):
    rendered = render_frame("wide_centre_720")
    warped = plain.project(template, list(TEMPLATE_KEYPOINTS), rendered.keypoints, 1280, 720)
    ground, _ = plain.masks(warped)
    ours = mivra.extract_mask_of_ground_lines_in_image(rendered.image, ground, **params)
    assert same_array(ours, plain.lines_in_image(rendered.image, ground, **params))
