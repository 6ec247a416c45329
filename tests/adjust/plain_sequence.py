"""The adjustment as the plain sequence of its steps in host code. The projection, masks,
line detection and single-frame score come from `ops`: mivra's own functions (MIVRA) or the
plain cv2 sequence of the projection tests (CV2). The search scores every candidate; the first
of the highest scores above 0 wins."""
import types

import cv2
import numpy as np

import mivra
from tests.fixtures import TEMPLATE_KEYPOINTS
from tests.projection import plain_sequence as plain_projection

INDEX_CORNERS = (0, 24, 29, 5)  # top-left, top-right, bottom-right, bottom-left


def sequential_sum(values):
    """Left-to-right sum in double."""
    values = np.asarray(values, dtype=np.float64)
    return float(np.add.accumulate(values)[-1]) if values.size else 0.0


def misalignment(adjusted, frame, lines, ops):
    info = {}
    try:
        warped = ops.project(mivra._TEMPLATE_IMAGE, mivra._TEMPLATE_KEYPOINTS, adjusted,
                             frame.shape[1], frame.shape[0])
        ground, expected = ops.masks(warped)
        predicted = ops.lines(frame, ground)
        diff = (expected != predicted).astype(np.uint8)
        ys, xs = np.nonzero(diff)
        if xs.size == 0:
            return info
        diff_x, diff_y = xs.astype(np.float32), ys.astype(np.float32)
        e_y, e_x = np.nonzero((expected > 0) & (predicted == 0))
        p_y, p_x = np.nonzero((predicted > 0) & (expected == 0))
        for idx, (x, y) in enumerate(adjusted):
            if x == 0 and y == 0:
                continue
            xf, yf = np.float32(x), np.float32(y)
            distances = np.sqrt((diff_x - xf) ** 2 + (diff_y - yf) ** 2)
            near = distances <= 80
            if not near.any():
                continue
            n = int(near.sum())
            cx = sequential_sum(diff_x[near]) / n
            cy = sequential_sum(diff_y[near]) / n
            e_near = e_x.size > 0 and bool(np.any(np.sqrt((e_x - x) ** 2.0 + (e_y - y) ** 2.0) <= 80))
            p_near = p_x.size > 0 and bool(np.any(np.sqrt((p_x - x) ** 2.0 + (p_y - y) ** 2.0) <= 80))
            if e_near and not p_near:
                dx, dy = x - cx, y - cy
            else:
                dx, dy = cx - x, cy - y
            m = (dx * dx + dy * dy) ** 0.5
            if m <= 1e-06:
                continue
            info[idx] = (dx / m, dy / m, sequential_sum(distances[near]) / n, n)
    except Exception as e:
        lines.append("Warning: Could not compute masks for misalignment analysis: " + str(e))
    return info


def clamp(x, y, w, h):
    x, y = int(x), int(y)
    return (max(0, min(x, w - 1)), max(0, min(y, h - 1)))


def clamp_all(kps, w, h):
    return [(0, 0) if (x == 0 and y == 0) else clamp(x, y, w, h) for x, y in kps]


def scaled(adjusted, points, cx, cy, f, w, h):
    out = list(adjusted)
    for idx, x, y in points:
        out[idx] = clamp(round(cx + (x - cx) * f), round(cy + (y - cy) * f), w, h)
    return out


def validate_corners(frame_keypoints, template_keypoints=None):
    if template_keypoints is None:
        template_keypoints = TEMPLATE_KEYPOINTS
    try:
        ft, ff = [], []
        for t_kp, f_kp in zip(template_keypoints, frame_keypoints):
            if f_kp[0] > 0 and f_kp[1] > 0:
                ft.append(t_kp)
                ff.append(f_kp)
        if len(ff) < 4:
            return False
        H, _ = cv2.findHomography(np.array(ft, dtype=np.float32), np.array(ff, dtype=np.float32))
        if H is None:
            return False
        plain_projection.validate_projected_corners(template_keypoints, H)
        return True
    except Exception:
        return False


def repair_corners(keypoints, frame_width=None, frame_height=None):
    template = mivra._TEMPLATE_KEYPOINTS
    if validate_corners(keypoints, template):
        return keypoints
    try:
        corners = []
        for slot in INDEX_CORNERS:
            if slot < len(keypoints):
                x, y = keypoints[slot]
                if x > 0 and y > 0:
                    corners.append((x, y, slot))
        if len(corners) < 4:
            return keypoints
        mean_y = sum(c[1] for c in corners) / len(corners)
        top = sorted([c for c in corners if c[1] <= mean_y], key=lambda c: c[0])
        bottom = sorted([c for c in corners if c[1] > mean_y], key=lambda c: c[0])
        if len(top) == 2 and len(bottom) == 2:
            result = list(keypoints)
            result[0], result[24] = top[0][:2], top[1][:2]
            result[29], result[5] = bottom[1][:2], bottom[0][:2]
            if validate_corners(result, template):
                return result
        others = [(i, kp) for i, kp in enumerate(keypoints)
                  if i not in INDEX_CORNERS and kp[0] > 0 and kp[1] > 0]
        if len(others) < 2:
            return keypoints
        sx, sy = [], []
        for i, (x, y) in others:
            if i < len(template):
                tx, ty = template[i]
                if tx > 0:
                    sx.append(x / tx)
                if ty > 0:
                    sy.append(y / ty)
        if not sx or not sy:
            return keypoints
        ax, ay = sequential_sum(sx) / len(sx), sequential_sum(sy) / len(sy)
        result = list(keypoints)
        for slot in INDEX_CORNERS:
            if slot < len(template) and slot < len(result):
                tx, ty = template[slot]
                result[slot] = (round(tx * ax), round(ty * ay))
        if validate_corners(result, template):
            return result
    except Exception:
        pass
    return keypoints


def pool(adjusted, frame, info, ops):
    h, w = frame.shape[0], frame.shape[1]
    kps, meta = [clamp_all(adjusted, w, h)], [("original",)]
    valid = [(i, x, y) for i, (x, y) in enumerate(adjusted) if not (x == 0 and y == 0)]
    if len(valid) <= 3:
        return kps, meta
    cx = sequential_sum([x for _, x, _ in valid]) / len(valid)
    cy = sequential_sum([y for _, _, y in valid]) / len(valid)
    prio = sorted([(i, adjusted[i][0], adjusted[i][1], d[0], d[1], d[2], d[2] * d[3])
                   for i, d in info.items()], key=lambda t: t[6], reverse=True)[:8]
    for idx, x, y, dxd, dyd, mag, _ in prio:
        opt = max(2, min(10, int(mag * 0.15)))
        for mult in (1.0, 1.5, 2.0):
            step = round(opt * mult)
            dx, dy = round(dxd * step), round(dyd * step)
            test = list(adjusted)
            test[idx] = clamp(x + dx, y + dy, w, h)
            kps.append(test)
            meta.append(("misalign", idx, dx, dy, step))
    for f in (1.02, 1.01, 0.99, 0.98):
        kps.append(scaled(adjusted, valid, cx, cy, f, w, h))
        meta.append(("scale", f))
    try:
        repaired = ops.repair(adjusted, w, h)
        if repaired != adjusted:
            kps.append(clamp_all(repaired, w, h))
            meta.append(("twisted", "validation_fix"))
        corners = [(c, *adjusted[c]) for c in INDEX_CORNERS
                   if c < len(adjusted) and adjusted[c][0] != 0 and adjusted[c][1] != 0]
        if len(corners) == 4:
            for c, x, y in corners[:2]:
                for dx in (-3, 3):
                    for dy in (-3, 3):
                        test = list(adjusted)
                        test[c] = clamp(x + dx, y + dy, w, h)
                        kps.append(test)
                        meta.append(("twisted", "corner", c, dx, dy))
    except Exception:
        pass
    for f in (1.05, 0.95):
        kps.append(scaled(adjusted, valid, cx, cy, f, w, h))
        meta.append(("wide_line", f))
    corners = [(c, *adjusted[c]) for c in INDEX_CORNERS
               if c < len(adjusted) and adjusted[c][0] != 0 and adjusted[c][1] != 0]
    if len(corners) >= 4:
        ccx = sequential_sum([x for _, x, _ in corners]) / len(corners)
        ccy = sequential_sum([y for _, _, y in corners]) / len(corners)
        for s in (0.9, 0.8):
            kps.append(scaled(adjusted, corners, ccx, ccy, s, w, h))
            meta.append(("ground_coverage", "corner", s))
    return [clamp_all(k, w, h) for k in kps], meta


def adjust(frame_number, frame_keypoints, frame, ops=None):
    """(result triple, the adjustment's own lines with the time masked, the pool)."""
    ops = ops or MIVRA
    adjusted = list(frame_keypoints)
    lines = []
    info = misalignment(adjusted, frame, lines, ops)
    kps, meta = pool(adjusted, frame, info, ops)
    n = len(kps)
    lines.append(f"Evaluating {n} total candidates (including original) in batch for frame {frame_number}...")
    best, best_score = None, -1.0
    for i, candidate in enumerate(kps):
        score = ops.score(mivra._TEMPLATE_KEYPOINTS, candidate, frame, mivra._TEMPLATE_IMAGE)
        if score > 0 and score > best_score:
            best, best_score = i, score
    lines.append(f"Batch evaluation took T seconds for {n} candidates for frame {frame_number}")
    if best is None:
        return (False, adjusted, 0.0), lines, (kps, meta)
    lines.append(f"Best candidate: {meta[best]}, score: {best_score:.4f}")
    return (True, kps[best], best_score), lines, (kps, meta)


MIVRA = types.SimpleNamespace(
    project=lambda image, source, destination, width, height: mivra.project_image_using_keypoints(
        image=image, source_keypoints=source, destination_keypoints=destination,
        destination_width=width, destination_height=height),
    masks=lambda warped: mivra.extract_masks_for_ground_and_lines(image=warped),
    lines=lambda frame, ground: mivra.extract_mask_of_ground_lines_in_image(image=frame, ground_mask=ground),
    score=mivra.evaluate_keypoints_for_frame,
    repair=repair_corners,
)

CV2 = types.SimpleNamespace(
    project=plain_projection.project,
    masks=plain_projection.masks,
    lines=plain_projection.lines_in_image,
    score=lambda *args: plain_projection.score(*args)[0],
    repair=repair_corners,
)
