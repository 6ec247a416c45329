"""The candidate checks written as the plain sequence of cv2 and numpy calls, step by step:
the InvalidMask pre-check, the cached-data score, check-and-evaluate and the candidate choice
over given scores. The module must give the same warped data, masks and scores to the last
bit; the tests and the benchmark compare against this. Printing is left out: each function
returns what it would print."""
import cv2
import numpy as np

from tests.fixtures import TEMPLATE_KEYPOINTS
from tests.projection import plain_sequence as projection


def precheck(frame_keypoints, frame, template_image, template_keypoints=None):
    """(would_cause_error, error_msg, warped_data or None)."""
    template = template_keypoints if template_keypoints is not None else list(TEMPLATE_KEYPOINTS)
    try:
        src, dst = [], []
        for tp, fp in zip(template, frame_keypoints):
            if fp[0] > 0 and fp[1] > 0:
                src.append(tp)
                dst.append(fp)
        if len(src) < 4:
            return True, "Not enough keypoints for homography", None
        H, _ = cv2.findHomography(np.array(src, dtype=np.float32), np.array(dst, dtype=np.float32))
        if H is None:
            return True, "Failed to compute homography", None
    except Exception as e:  # noqa: BLE001
        return True, f"Validation error: {e}", None
    try:
        projection.validate_projected_corners(template, H)
    except Exception as e:  # noqa: BLE001
        return True, "Projection twisted (bowtie)" if "twisted" in str(e).lower() else str(e), None
    if frame is None or template_image is None:
        return False, "", None
    try:
        warped = projection.project(template_image, template, frame_keypoints,
                                    frame.shape[1], frame.shape[0])
    except projection.PlainInvalidMask as e:
        return True, f"Projection validation failed: {e}", None
    except Exception as e:  # noqa: BLE001
        return True, f"Projection failed: {e}", None
    try:
        ground, lines = projection.masks(warped)
    except projection.PlainInvalidMask as e:
        return True, f"Mask extraction validation failed: {e}", None
    except Exception as e:  # noqa: BLE001
        return True, f"Mask extraction failed: {e}", None
    return False, "", (warped, ground, lines)


def cached_score(frame, mask_ground, mask_lines_expected, frame_keypoints):
    """(score, printed line or None)."""
    try:
        predicted = projection.lines_in_image(frame, mask_ground)
        overlap = cv2.bitwise_and(mask_lines_expected, predicted)
        ys, xs = np.where(mask_lines_expected == 1)
        bbox_area = (xs.max() - xs.min()) * (ys.max() - ys.min()) if len(xs) else 1
        if bbox_area / (frame.shape[0] * frame.shape[1]) < 0.2:
            return 0.0, None
        valid = [(x, y) for x, y in frame_keypoints if not (x == 0 and y == 0)]
        if not valid:
            return 0.0, None
        min_x = min(p[0] for p in valid)
        max_x = max(p[0] for p in valid)
        min_y = min(p[1] for p in valid)
        max_y = max(p[1] for p in valid)
        h, w = frame.shape[:2]
        if max_x < 0 or max_y < 0 or min_x >= w or min_y >= h:
            return 0.0, "All keypoints are outside the frame"
        if max_x - min_x > 2 * w or max_y - min_y > 2 * h:
            return 0.0, "Keypoints spread too wide"
        rest = cv2.bitwise_and(cv2.bitwise_not(mask_lines_expected), predicted).sum()
        total = cv2.bitwise_or(mask_lines_expected, predicted).sum()
        if total == 0:
            return 0.0, None
        ratio = overlap.sum() / (mask_lines_expected.sum() + 1e-8)
        stray = rest / (total + 1e-8)
        if ratio < 0.1:
            if stray > 0.9:
                return 0.0, None
        elif stray > 0.95 and ratio < 0.2:
            return 0.0, None
        return min(1.0, max(0.0, ratio)), None
    except Exception as e:  # noqa: BLE001
        return 0.0, f"Error in cached keypoint evaluation: {e}"


def check_and_evaluate(frame_keypoints, frame, template_image, template_keypoints):
    """(is_valid, score, error_msg)."""
    would, msg, warped = precheck(frame_keypoints, frame, template_image, template_keypoints)
    if would:
        return False, 0.0, msg
    if warped is not None:
        return True, cached_score(frame, warped[1], warped[2], frame_keypoints)[0], ""
    return True, projection.score(template_keypoints, frame_keypoints, frame, template_image)[0], ""


def choose(scores, candidates, metadata):
    """The batched path's choice: (success, score, keypoints, metadata)."""
    best, best_score = None, -1.0
    for idx, (kps, meta) in enumerate(zip(candidates, metadata)):
        if idx < len(scores):
            s = scores[idx]
            if s > 0 and s > best_score:
                best_score, best = s, (True, s, kps, meta)
    return best if best is not None else (False, -1.0, None, None)
