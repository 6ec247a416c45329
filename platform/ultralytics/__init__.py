"""Stand-in for the YOLO model runtime.

`YOLO(path)` loads
- an ONNX object detector ("*.onnx"), run by OpenCV's DNN module: one 1 x 3 x S x S input
  (RGB, 0..1, letterboxed), one output of 1 x (4 + classes) x anchors holding the box centre,
  width and height in input pixels and one score per class;
- a TorchScript pose model (any other file, e.g. "*.pt"), run by torch: the same input, an
  output of 1 x (5 + 3 K) x anchors holding the box, its score and K keypoints (x, y,
  visibility).

Calling the object (or `predict`) on a list of BGR frames returns one `Results` per frame:
`boxes.data` is a float32 tensor of rows (x1, y1, x2, y2, conf, cls) in frame pixels after
per-class non-maximum suppression; pose results also carry `keypoints.data` (n x K x 3) and
`keypoints.conf` (n x K). Nothing is unpickled: ONNX is parsed by OpenCV and TorchScript
archives by torch.jit. One model object may be called from several threads at once, and a
child forked while another thread is inside a detector can use it.
"""
import os
import threading
import time
import weakref

import cv2
import numpy as np
import torch

__all__ = ["YOLO"]

_DETECTOR_NAMES = {0: "ball", 1: "goalkeeper", 2: "player", 3: "referee", 4: "staff"}
_LETTERBOX_FILL = 114
_MAX_WH = 7680.0  # class offset for batched suppression, larger than any frame

# The detectors alive now. A child forked while another thread held a detector's net lock
# would wait for it forever (that thread is not in the child): each child starts with new,
# free locks. The net's input is set again by every pass, so a pass cut short leaves nothing
# that the next one reads.
_DETECTORS = weakref.WeakSet()


def _free_net_locks():
    for model in list(_DETECTORS):
        model._net_lock = threading.Lock()


os.register_at_fork(after_in_child=_free_net_locks)


class _Rows:
    """Per-instance rows of one frame: `data` is a tensor, one entry per instance."""

    def __init__(self, data, orig_shape):
        self.data = data
        self.orig_shape = orig_shape

    def __len__(self):
        return len(self.data)


class Boxes(_Rows):
    @property
    def xyxy(self):
        return self.data[:, :4]

    @property
    def conf(self):
        return self.data[:, 4]

    @property
    def cls(self):
        return self.data[:, 5]


class Keypoints(_Rows):
    @property
    def xy(self):
        return self.data[..., :2]

    @property
    def conf(self):
        return self.data[..., 2]


class Results:
    def __init__(self, orig_img, names, boxes, keypoints=None):
        self.orig_img = orig_img
        self.orig_shape = orig_img.shape[:2]
        self.names = names
        self.boxes = Boxes(boxes, self.orig_shape)
        self.keypoints = None if keypoints is None else Keypoints(keypoints, self.orig_shape)

    def __len__(self):
        return len(self.boxes)


def _letterbox(frame, size):
    """Resizes keeping the aspect ratio and pads to size x size; returns the RGB blob, the
    scale and the padding."""
    h, w = frame.shape[:2]
    r = min(size / h, size / w)
    nw, nh = int(round(w * r)), int(round(h * r))
    resized = cv2.resize(frame, (nw, nh), interpolation=cv2.INTER_LINEAR)
    pad_x, pad_y = (size - nw) // 2, (size - nh) // 2
    canvas = np.full((size, size, 3), _LETTERBOX_FILL, np.uint8)
    canvas[pad_y:pad_y + nh, pad_x:pad_x + nw] = resized
    blob = cv2.dnn.blobFromImage(canvas, 1.0 / 255.0, (size, size), swapRB=True)
    return blob, r, pad_x, pad_y


def _frames(source):
    if isinstance(source, np.ndarray):
        frames = [source]
    elif isinstance(source, (list, tuple)):
        frames = list(source)
    else:
        raise TypeError("YOLO expects a frame or a list of frames, not %s" % type(source).__name__)
    for i, f in enumerate(frames):
        # An empty frame (a side of 0) has no scale to letterbox it by.
        if not isinstance(f, np.ndarray) or f.ndim != 3 or f.shape[2] != 3 or 0 in f.shape[:2]:
            what = ("of shape %s" % (f.shape,) if isinstance(f, np.ndarray)
                    else "a %s" % type(f).__name__)
            raise TypeError("YOLO expects BGR frames as H x W x 3 numpy arrays with H and W at "
                            "least 1; frame %d of the %d in this call is %s"
                            % (i, len(frames), what))
    return frames


def _suppress(boxes_xyxy, scores, classes, conf, iou, max_det, wanted):
    """Score threshold, class filter and per-class non-maximum suppression; rows sorted by
    falling score."""
    keep = scores > conf
    if wanted is not None:
        keep &= np.isin(classes, np.asarray(list(wanted)))
    idx = np.nonzero(keep)[0]
    if len(idx) == 0:
        return idx
    b = boxes_xyxy[idx] + (classes[idx] * _MAX_WH)[:, None]
    rects = [[float(x1), float(y1), float(x2 - x1), float(y2 - y1)] for x1, y1, x2, y2 in b]
    chosen = cv2.dnn.NMSBoxes(rects, scores[idx].astype(float).tolist(), float(conf), float(iou))
    chosen = np.asarray(chosen, np.int64).reshape(-1)
    return idx[chosen[:max_det]]


class YOLO:
    """A detector ("*.onnx") or a pose model (TorchScript) behind the runtime's call."""

    _KEYWORDS = {"verbose": False, "save": False, "conf": 0.25, "iou": 0.7, "classes": None,
                 "max_det": 300}

    def __init__(self, model, task=None):
        path = os.fspath(model)
        if not os.path.isfile(path):
            raise FileNotFoundError("model file not found: %s" % path)
        self.ckpt_path = path
        if path.lower().endswith(".onnx"):
            self.task = task or "detect"
            self._net = cv2.dnn.readNetFromONNX(path)
            # The net keeps its input between setInput and forward: one pass at a time.
            self._net_lock = threading.Lock()
            _DETECTORS.add(self)
            self._run = self._run_onnx
        else:
            self.task = task or "pose"
            self._module = torch.jit.load(path, map_location="cpu").eval()
            self._run = self._run_torchscript
        # One pass on a blank input tells the input size is right and gives the channel count.
        self.imgsz = 640
        channels = self._run(np.zeros((1, 3, self.imgsz, self.imgsz), np.float32)).shape[1]
        if self.task == "detect":
            n_classes = channels - 4
            self.names = dict(_DETECTOR_NAMES) if n_classes == len(_DETECTOR_NAMES) else \
                {i: "class%d" % i for i in range(n_classes)}
            self.kpt_shape = None
        else:
            self.names = {0: "pitch"}
            self.kpt_shape = [(channels - 5) // 3, 3]

    def _run_onnx(self, blob):
        with self._net_lock:
            self._net.setInput(blob)
            return self._net.forward()

    def _run_torchscript(self, blob):
        with torch.inference_mode():
            return self._module(torch.from_numpy(blob)).numpy()

    def __call__(self, source, **kwargs):
        return self.predict(source, **kwargs)

    def predict(self, source, **kwargs):
        unknown = set(kwargs) - set(self._KEYWORDS)
        if unknown:
            raise TypeError("unexpected keyword argument '%s'" % sorted(unknown)[0])
        opts = dict(self._KEYWORDS, **kwargs)
        if opts["save"]:
            raise NotImplementedError("saving annotated frames is not supported")
        frames = _frames(source)
        results = []
        for i, frame in enumerate(frames):
            start = time.perf_counter()
            result = self._predict_one(frame, float(opts["conf"]), float(opts["iou"]),
                                       opts["classes"], int(opts["max_det"]))
            if opts["verbose"]:
                print("%d/%d %dx%d: %d detections, %.1fms" % (
                    i + 1, len(frames), frame.shape[1], frame.shape[0], len(result),
                    (time.perf_counter() - start) * 1000.0))
            results.append(result)
        return results

    def _predict_one(self, frame, conf, iou, classes, max_det):
        blob, r, pad_x, pad_y = _letterbox(frame, self.imgsz)
        out = self._run(blob)[0].T  # anchors x channels
        h, w = frame.shape[:2]
        centre, size = out[:, 0:2], out[:, 2:4]
        xyxy = np.concatenate([centre - size / 2, centre + size / 2], axis=1)
        xyxy = (xyxy - np.array([pad_x, pad_y, pad_x, pad_y])) / r
        xyxy = np.clip(xyxy, 0, [w, h, w, h])
        if self.task == "detect":
            scores_all = out[:, 4:]
            cls = scores_all.argmax(axis=1)
            scores = scores_all[np.arange(len(out)), cls]
        else:
            scores = out[:, 4]
            cls = np.zeros(len(out), np.int64)
        keep = _suppress(xyxy, scores, cls, conf, iou, max_det, classes)
        rows = np.concatenate([xyxy[keep], scores[keep, None], cls[keep, None]], axis=1)
        boxes = torch.from_numpy(rows.astype(np.float32)).reshape(-1, 6)
        if self.task == "detect":
            return Results(frame, self.names, boxes)
        k = self.kpt_shape[0]
        kpts = out[keep, 5:].reshape(-1, k, 3).copy()
        kpts[..., 0] = (kpts[..., 0] - pad_x) / r
        kpts[..., 1] = (kpts[..., 1] - pad_y) / r
        return Results(frame, self.names, boxes, torch.from_numpy(kpts.astype(np.float32)))
