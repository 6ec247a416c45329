"""The single-frame score written as the plain sequence of cv2 and numpy calls, step by step.

The module must give the same masks, lines and scores to the last bit; the tests and the
benchmark compare against this.
"""
import cv2
import numpy as np


class PlainInvalidMask(Exception):
    pass


BLACKLISTS = [
    [23, 24, 27, 28], [7, 8, 3, 4], [2, 10, 1, 14], [18, 26, 14, 25], [5, 13, 6, 17],
    [21, 29, 17, 30], [10, 11, 2, 3], [10, 11, 2, 7], [12, 13, 4, 5], [12, 13, 5, 8],
    [18, 19, 26, 27], [18, 19, 26, 23], [20, 21, 24, 29], [20, 21, 28, 29], [8, 4, 5, 13],
    [3, 7, 2, 10], [23, 27, 18, 26], [24, 28, 21, 29],
]


def ccw(a, b, c):
    return (c[1] - a[1]) * (b[0] - a[0]) > (b[1] - a[1]) * (c[0] - a[0])


def segments_intersect(p1, p2, q1, q2):
    if ccw(p1, q1, q2) == ccw(p2, q1, q2):
        return False
    return ccw(p1, p2, q1) != ccw(p1, p2, q2)


def is_bowtie(points):
    pts = points.reshape(-1, 2)
    if segments_intersect(pts[0], pts[1], pts[2], pts[3]):
        return True
    return segments_intersect(pts[1], pts[2], pts[3], pts[0])


def validate_projected_corners(source_keypoints, homography_matrix):
    corners = np.array([[source_keypoints[5], source_keypoints[29], source_keypoints[24],
                         source_keypoints[0]]], dtype=np.float32)
    warped = cv2.perspectiveTransform(corners, homography_matrix)[0]
    if is_bowtie(warped):
        raise PlainInvalidMask("Projection twisted!")


def project(image, source_keypoints, destination_keypoints, width, height):
    src, dst = [], []
    for s, d in zip(source_keypoints, destination_keypoints):
        if d[0] == 0 and d[1] == 0:
            continue
        src.append(s)
        dst.append(d)
    if len(src) < 4:
        raise ValueError("At least 4 valid keypoints are required for homography.")
    H, _ = cv2.findHomography(np.array(src, dtype=np.float32), np.array(dst, dtype=np.float32))
    if H is None:
        raise ValueError("Failed to compute homography.")
    warped = cv2.warpPerspective(image, H, (width, height))
    validate_projected_corners(source_keypoints, H)
    return warped


def masks_no_validation(image):
    gray = cv2.cvtColor(image, cv2.COLOR_BGR2GRAY)
    _, ground = cv2.threshold(gray, 10, 255, cv2.THRESH_BINARY)
    _, lines = cv2.threshold(gray, 200, 255, cv2.THRESH_BINARY)
    return (ground > 0).astype(np.uint8), (lines > 0).astype(np.uint8)


def has_a_wide_line(mask, max_aspect_ratio=1.0):
    contours, _ = cv2.findContours(mask, cv2.RETR_EXTERNAL, cv2.CHAIN_APPROX_SIMPLE)
    for cnt in contours:
        x, y, w, h = cv2.boundingRect(cnt)
        if min(w, h) / max(w, h) >= max_aspect_ratio:
            return True
    return False


def masks(image):
    ground, lines = masks_no_validation(image)
    return masks_rules(ground, lines)


def masks_rules(ground, lines):
    if cv2.countNonZero(ground) == 0:
        raise PlainInvalidMask("No projected ground (empty mask)")
    x, y, w, h = cv2.boundingRect(cv2.findNonZero(ground))
    if cv2.countNonZero(ground) == w * h:
        raise PlainInvalidMask("Projected ground should not be rectangular")
    num_labels, _ = cv2.connectedComponents(ground)
    if num_labels - 1 > 1:
        raise PlainInvalidMask(f"Projected ground should be a single object, detected {num_labels - 1}")
    area_covered = ground.sum() / ground.size
    if area_covered >= 0.9:
        raise PlainInvalidMask(f"Projected ground covers more than {area_covered * 100:.2f}% "
                               "of the image surface which is unrealistic")
    if lines.sum() == 0:
        raise PlainInvalidMask("No projected lines")
    if lines.sum() == lines.size:
        raise PlainInvalidMask("Projected lines cover the entire image surface")
    if has_a_wide_line(lines):
        raise PlainInvalidMask("A projected line is too wide")
    return ground, lines


def lines_in_image(image, ground_mask, blur_ksize=5, canny_low=30, canny_high=100,
                   use_tophat=True, dilate_kernel_size=3, dilate_iterations=3):
    gray = cv2.cvtColor(image, cv2.COLOR_BGR2GRAY)
    if use_tophat:
        kernel = cv2.getStructuringElement(cv2.MORPH_RECT, (31, 31))
        gray = cv2.morphologyEx(gray, cv2.MORPH_TOPHAT, kernel)
    if blur_ksize and blur_ksize % 2 == 1:
        gray = cv2.GaussianBlur(gray, (blur_ksize, blur_ksize), 0)
    edges = cv2.Canny(gray, canny_low, canny_high)
    edges = cv2.bitwise_and(edges, edges, mask=ground_mask)
    if dilate_kernel_size > 1:
        kernel = cv2.getStructuringElement(cv2.MORPH_RECT, (dilate_kernel_size, dilate_kernel_size))
        edges = cv2.dilate(edges, kernel, iterations=dilate_iterations)
    return (edges > 0).astype(np.uint8)


def near_edges(x, y, W, H, t=50):
    edges = set()
    if x <= t:
        edges.add("left")
    if x >= W - t:
        edges.add("right")
    if y <= t:
        edges.add("top")
    if y >= H - t:
        edges.add("bottom")
    return edges


def both_points_same_direction(A, B, W, H, t=100):
    a = near_edges(A[0], A[1], W, H, t)
    b = near_edges(B[0], B[1], W, H, t)
    return bool(a) and bool(b) and not a.isdisjoint(b)


def score(template_keypoints, frame_keypoints, frame, template_image):
    """Returns (score, printed line or None)."""
    try:
        frame_height, frame_width = frame.shape[:2]
        cleaned = []
        for x, y in frame_keypoints:
            if (x, y) != (0, 0) and (x < 0 or y < 0 or x >= frame_width or y >= frame_height):
                cleaned.append((0, 0))
            else:
                cleaned.append((x, y))
        non_idxs = [i + 1 for i, (x, y) in enumerate(cleaned) if x != 0 or y != 0]
        for group in BLACKLISTS:
            if all(i in group for i in non_idxs):
                if both_points_same_direction(cleaned[group[0] - 1], cleaned[group[1] - 1],
                                              frame_width, frame_height):
                    return 0, f"Suspect keypoints!: {non_idxs}"
        warped = project(template_image, template_keypoints, cleaned, frame_width, frame_height)
        ground, expected = masks(warped)
        predicted = lines_in_image(frame, ground)
        overlap = cv2.bitwise_and(expected, predicted)
        ys, xs = np.where(expected == 1)
        bbox_area = (xs.max() - xs.min()) * (ys.max() - ys.min())
        if bbox_area / (frame.shape[0] * frame.shape[1]) < 0.2:
            return 0.0, "bbox_area / frame_area < 0.2"
        rest = cv2.bitwise_and(cv2.bitwise_not(expected), predicted).sum()
        total = cv2.bitwise_or(expected, predicted).sum()
        if rest / total > 0.9:
            return 0.0, "threshold exceeded"
        return overlap.sum() / (expected.sum() + 1e-8), None
    except (PlainInvalidMask, ValueError) as e:
        return 0.0, f"InvalidMask or ValueError in keypoint evaluation: {e}"
    except Exception as e:
        return 0.0, f"Unexpected error in keypoint evaluation: {e}"
