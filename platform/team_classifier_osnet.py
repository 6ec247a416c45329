"""Stand-in for the external team classifier.

`TeamClassifier(device, batch_size, model_name)` reads its weights file as tensors only (no
code in the file can run) and sorts player crops into two teams by the colour of their shirts:
`fit(crops)` clusters the crops' colour features into two groups, `predict(crops)` gives each
crop the id (0 or 1) of the nearer group. Both are deterministic: the same crops give the same
ids, and the ids do not depend on the order of the crops given to `fit`.
"""
import os

import cv2
import numpy as np
import torch

__all__ = ["TeamClassifier"]


def _shirt_feature(crop):
    """Mean Lab colour of the shirt area (the middle of the upper half of the crop)."""
    crop = np.asarray(crop)
    if crop.ndim != 3 or crop.shape[2] != 3 or crop.shape[0] == 0 or crop.shape[1] == 0:
        raise ValueError("a crop must be a non-empty H x W x 3 BGR image")
    h, w = crop.shape[:2]
    y0, y1 = int(h * 0.15), max(int(h * 0.55), int(h * 0.15) + 1)
    x0, x1 = int(w * 0.2), max(int(w * 0.8), int(w * 0.2) + 1)
    shirt = np.ascontiguousarray(crop[y0:y1, x0:x1]).astype(np.uint8)
    lab = cv2.cvtColor(shirt, cv2.COLOR_BGR2LAB).reshape(-1, 3).astype(np.float64)
    return lab.mean(axis=0)


class TeamClassifier:
    def __init__(self, device="cpu", batch_size=32, model_name=None):
        if model_name is None:
            raise ValueError("model_name (the weights file) is required")
        path = os.fspath(model_name)
        if not os.path.isfile(path):
            raise FileNotFoundError("team classifier weights not found: %s" % path)
        # Tensors only: nothing in the file runs, and a file holding anything but a mapping of
        # names to tensors fails here.
        weights = torch.load(path, map_location="cpu", weights_only=True)
        if not isinstance(weights, dict) or not all(
                isinstance(k, str) and isinstance(v, torch.Tensor) for k, v in weights.items()):
            raise ValueError("%s holds no mapping of names to tensors" % path)
        self.weights = weights
        self.device = device
        self.batch_size = int(batch_size)
        self.model_name = path
        self.centroids = None

    def _features(self, crops):
        feats = [_shirt_feature(c) for c in crops]
        return np.stack(feats) if feats else np.zeros((0, 3))

    def fit(self, crops):
        feats = self._features(crops)
        if len(feats) < 2:
            raise ValueError("fit needs at least two crops")
        # Deterministic two-way k-means: seeds are the two crops farthest apart (ties broken by
        # the features themselves, not by their order), then Lloyd steps until stable.
        order = np.lexsort(feats.T[::-1])
        feats_sorted = feats[order]
        d0 = np.linalg.norm(feats_sorted - feats_sorted[0], axis=1)
        a = feats_sorted[int(np.argmax(d0))]
        b = feats_sorted[int(np.argmax(np.linalg.norm(feats_sorted - a, axis=1)))]
        centroids = np.stack([a, b])
        for _ in range(50):
            labels = np.argmin(np.linalg.norm(feats[:, None] - centroids[None], axis=2), axis=1)
            new = np.stack([feats[labels == k].mean(axis=0) if np.any(labels == k) else centroids[k]
                            for k in range(2)])
            if np.allclose(new, centroids):
                break
            centroids = new
        # Team 0 is the group with the lighter shirts, whatever the seeds were.
        self.centroids = centroids[np.lexsort(centroids.T[::-1])]
        return self

    def predict(self, crops):
        if self.centroids is None:
            raise RuntimeError("TeamClassifier.predict called before fit")
        feats = self._features(crops)
        if len(feats) == 0:
            return np.zeros(0, np.int64)
        dist = np.linalg.norm(feats[:, None] - self.centroids[None], axis=2)
        return np.argmin(dist, axis=1).astype(np.int64)
