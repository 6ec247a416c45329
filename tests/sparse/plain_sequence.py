"""The sparse keypoints of a frame by the plain sequence: the cv2 calls of the projection and
line detection, then a band-by-band scan with numpy slices, as written out step by step."""
import cv2
import numpy as np


def plain_sequence(width, height, frame, template_image, kps):
    sx, sy = width / 1045, height / 675
    initial = [(int(round(x * sx)), int(round(y * sy))) if x > 0 and y > 0 else (0, 0)
               for x, y in kps]
    pairs = [(s, d) for s, d in zip(kps, initial) if d != (0, 0)]
    hom, _ = cv2.findHomography(np.array([s for s, _ in pairs], np.float32),
                                np.array([d for _, d in pairs], np.float32))
    warped = cv2.warpPerspective(template_image, hom, (width, height))
    ground = (cv2.cvtColor(warped, cv2.COLOR_BGR2GRAY) > 10).astype(np.uint8)
    grey = cv2.cvtColor(frame, cv2.COLOR_BGR2GRAY)
    grey = cv2.morphologyEx(grey, cv2.MORPH_TOPHAT,
                            cv2.getStructuringElement(cv2.MORPH_RECT, (31, 31)))
    edges = cv2.Canny(cv2.GaussianBlur(grey, (5, 5), 0), 30, 100)
    edges = cv2.bitwise_and(edges, edges, mask=ground)
    edges = cv2.dilate(edges, cv2.getStructuringElement(cv2.MORPH_RECT, (3, 3)), iterations=3)
    mask = (edges > 0).astype(np.uint8)

    def scan(m, extent, names):
        n = m.shape[0]
        step = max(2, min(3, max(1, int(n * 0.05)) // 4))
        lo, up, low, hi = int(n * 0.11), int(n * 0.2), int(n * 0.8), int(n * 0.89)
        delta = kps[17][1] - kps[13][1]
        best, stack = 0.0, None
        for s in range(lo, hi + 1, step):
            far = s + int((s - 101) / float(delta) * 5)
            near = s - int(((extent - 101) - s) / float(delta) * 5)
            for ok, band, side, end, name in (
                    (far < hi and far > up and s - 101 > 100, m[s:far], m[:s], far, names[0]),
                    (near > lo and near < low and (extent - 101) - s > 100, m[near:s], m[s:],
                     near, names[1])):
                if not ok:
                    continue
                density = np.sum(band > 0) / float(band.size) if band.size else 0.0
                if density <= best:
                    continue
                side_count = np.sum(side > 0)
                if side_count / float(side_count + band.size) > 0.9:
                    break
                best, stack = density, (density, (s + end) // 2, s, end, name)
        return stack

    rows = scan(mask, height, ("bottom_to_top", "top_to_bottom"))
    cols = scan(mask.T, width, ("right_to_left", "left_to_right"))
    out = [(0, 0)] * len(kps)
    if rows is None and cols is None:
        return out
    use_rows = cols is None or (rows is not None and rows[0] >= 0.8 * cols[0])
    _, _, s, _, d = rows if use_rows else cols
    x13, x17, x24 = kps[13][0], kps[17][0], kps[24][0]
    w, h = width, height
    table = {
        "bottom_to_top": [(w - 1, s - 2), (0, s), (int((w - 1) / (x24 - x13) * (x24 - x17)), 101), (0, 101)],
        "top_to_bottom": [(0, s + 2), (w - 1, s), (int((w - 1) / (x24 - x13) * (x17 - x13)), h - 101), (w - 1, h - 101)],
        "right_to_left": [(s - 2, 0), (s, h - 1), (101, int((h - 1) / (x24 - x13) * (x17 - x13))), (101, h - 1)],
        "left_to_right": [(s + 2, h - 1), (s, 0), (w - 101, int((h - 1) / (x24 - x13) * (x24 - x17))), (w - 101, 0)],
    }[d]
    for slot, value in zip((13, 24, 17, 25), table):
        out[slot] = value
    return out
