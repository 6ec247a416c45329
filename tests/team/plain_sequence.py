"""The colour signature and the best match as the array library computes them, step by step:
the reference the module is compared with bit by bit (tests) and timed against (bench)."""
import cv2
import numpy as np


def plain_color_signature(region):
    hsv = cv2.cvtColor(region, cv2.COLOR_BGR2HSV).reshape(-1, 3).astype(np.float32)
    lab = cv2.cvtColor(region, cv2.COLOR_BGR2LAB).reshape(-1, 3).astype(np.float32)
    hist, _ = np.histogram(hsv[:, 0], bins=36, range=(0, 180))
    return np.concatenate([hsv.mean(axis=0) / 255.0, hsv.std(axis=0) / 255.0,
                           lab.mean(axis=0)[:2] / 255.0, lab.std(axis=0)[:2] / 255.0,
                           [5 * int(np.argmax(hist)) / 180.0]])


def plain_best_match(target_box, predicted_frame_data, iou_threshold):
    if not predicted_frame_data:
        return None, 0.0
    target = np.array(target_box, dtype=np.float32)
    boxes = np.array([box for box, _ in predicted_frame_data.values()], dtype=np.float32)
    teams = [team for _, team in predicted_frame_data.values()]
    x_left = np.maximum(target[0], boxes[:, 0])
    y_top = np.maximum(target[1], boxes[:, 1])
    x_right = np.minimum(target[2], boxes[:, 2])
    y_bottom = np.minimum(target[3], boxes[:, 3])
    inter = np.maximum(0, x_right - x_left) * np.maximum(0, y_bottom - y_top)
    union = ((target[2] - target[0]) * (target[3] - target[1])
             + (boxes[:, 2] - boxes[:, 0]) * (boxes[:, 3] - boxes[:, 1]) - inter)
    with np.errstate(divide="ignore", invalid="ignore"):
        ious = np.where(union > 0, inter / union, 0.0).astype(np.float32)
    if not np.any(ious >= iou_threshold):
        return None, 0.0
    best = int(np.argmax(ious))
    return teams[best], float(ious[best])
