"""The platform stand-ins: the YOLO runtime and the team classifier."""
import os
import pathlib
import pickle
import threading

import cv2
import numpy as np
import pytest
import torch

from team_classifier_osnet import TeamClassifier
from tests.fixtures import render_frame
from tests.fixtures.model_folder import (CLASSIFIER_FILE, DETECTOR_FILE, POSE_FILE,
                                        detector_model, write_detector)
from tests.fixtures.process import call_in_forked_child
from ultralytics import YOLO


@pytest.fixture(scope="module")
def frames():
    return [render_frame(v).image for v in ("wide_centre_720", "left_half_1080", "right_half_720")]


def box_iou(a, b):
    x1, y1 = max(a[0], b[0]), max(a[1], b[1])
    x2, y2 = min(a[2], b[2]), min(a[3], b[3])
    inter = max(0.0, x2 - x1) * max(0.0, y2 - y1)
    union = (a[2] - a[0]) * (a[3] - a[1]) + (b[2] - b[0]) * (b[3] - b[1]) - inter
    return inter / union if union > 0 else 0.0


@pytest.mark.parametrize("name", [DETECTOR_FILE, POSE_FILE])
def test_missing_model_file(tmp_path, name):
    with pytest.raises(FileNotFoundError):
        YOLO(tmp_path / name)


def test_detector_results(model_folder, frames):
    detector = YOLO(pathlib.Path(model_folder) / DETECTOR_FILE)
    assert detector.names == {0: "ball", 1: "goalkeeper", 2: "player", 3: "referee", 4: "staff"}
    results = detector(frames, verbose=False, save=False)
    assert len(results) == len(frames)
    for frame, result in zip(frames, results):
        data = result.boxes.data
        assert isinstance(data, torch.Tensor) and data.dtype == torch.float32
        assert data.shape[1] == 6 and len(data) > 0
        rows = data.tolist()
        h, w = frame.shape[:2]
        assert all(0 <= x1 <= x2 <= w and 0 <= y1 <= y2 <= h for x1, y1, x2, y2, _, _ in rows)
        assert all(c > 0.25 for *_, c, _ in rows)  # the runtime's default threshold
        assert [r[4] for r in rows] == sorted((r[4] for r in rows), reverse=True)
        for i, a in enumerate(rows):  # suppression: no two boxes of a class overlap much
            assert all(box_iou(a, b) <= 0.7 for b in rows[i + 1:] if b[5] == a[5])
    again = detector.predict(frames[:1], verbose=False, save=False)
    assert torch.equal(again[0].boxes.data, results[0].boxes.data)


@pytest.mark.parametrize("name", [DETECTOR_FILE, POSE_FILE])
def test_one_model_object_called_from_two_threads(model_folder, frames, name):
    # The detector's OpenCV net holds its input between setInput and forward.
    model = YOLO(pathlib.Path(model_folder) / name)
    inputs = [frames[:2], [np.zeros_like(frames[0])] + frames[2:]]

    def rows(images):
        return [r.boxes.data.tolist() for r in model(images, conf=0.3)]

    expected = [rows(f) for f in inputs]
    for _ in range(5):
        got = [None, None]
        threads = [threading.Thread(target=lambda i=i: got.__setitem__(i, rows(inputs[i])))
                   for i in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert got == expected


def test_a_fork_child_while_another_thread_runs_the_detector(model_folder, frames):
    # The other thread holds the net's lock at the fork; the child has none of its threads
    # and runs the detector itself.
    model = YOLO(pathlib.Path(model_folder) / DETECTOR_FILE)
    expected = [r.boxes.data.tolist() for r in model(frames[:1], conf=0.3)]
    inside, release = threading.Event(), threading.Event()

    def hold():
        with model._net_lock:
            inside.set()
            release.wait(300)

    other = threading.Thread(target=hold, daemon=True)
    other.start()
    try:
        inside.wait()
        got = call_in_forked_child(
            lambda: [r.boxes.data.tolist() for r in model(frames[:1], conf=0.3)])
    finally:
        release.set()
        other.join()
    assert got == expected


def test_detector_keywords(model_folder, frames, capsys):
    detector = YOLO(os.path.join(model_folder, DETECTOR_FILE))
    every = detector(frames[:1])[0].boxes.data
    strict = detector(frames[:1], conf=0.5, iou=0.45, classes=[2], verbose=True, save=False)
    data = strict[0].boxes.data
    assert 0 < len(data) < len(every) and set(data[:, 5].tolist()) == {2.0}
    assert (data[:, 4] > 0.5).all()
    assert capsys.readouterr().out.startswith("1/1 1280x720: ")
    assert len(detector(frames[:1], classes=[0])[0].boxes.data) == 0
    with pytest.raises(TypeError):
        detector(frames, confidence=0.5)
    with pytest.raises(NotImplementedError):
        detector(frames, save=True)


def test_pose_results(model_folder, frames):
    pose = YOLO(os.path.join(model_folder, POSE_FILE))
    result = pose(frames[:1], verbose=False, save=False, conf=0.1)[0]
    n = len(result.boxes.data)
    assert n > 0
    assert result.keypoints.data.shape == (n, 32, 3) and result.keypoints.conf.shape == (n, 32)
    assert torch.equal(result.keypoints.conf, result.keypoints.data[..., 2])
    assert float(result.keypoints.conf.min()) >= 0 and float(result.keypoints.conf.max()) <= 1
    assert len(pose(frames[:1], conf=0.99)[0].keypoints.data) == 0


def player_crops(view):
    frame = render_frame(view)
    crops = [frame.image[y1:y2, x1:x2] for x1, y1, x2, y2, _ in frame.players]
    return crops, [team for *_, team in frame.players]


def test_team_classifier_separates_the_two_shirt_colours(model_folder):
    weights = os.path.join(model_folder, CLASSIFIER_FILE)
    crops, teams = [], []
    for view in ("wide_centre_720", "left_half_1080", "right_half_1080"):
        c, t = player_crops(view)
        crops += c
        teams += t
    classifier = TeamClassifier(device="cpu", batch_size=32, model_name=weights)
    classifier.fit(crops)
    ids = classifier.predict(crops)
    assert len(ids) == len(crops) and set(map(int, ids)) == {0, 1}
    assert all((i == ids[0]) == (t == teams[0]) for i, t in zip(ids, teams))
    # The same grouping and ids whatever order the fit crops came in.
    reordered = TeamClassifier(device="cpu", batch_size=32, model_name=weights)
    reordered.fit(crops[::-1])
    assert list(reordered.predict(crops)) == list(ids)
    assert len(classifier.predict([])) == 0


def test_team_classifier_refuses_missing_and_unsafe_files(tmp_path, model_folder):
    with pytest.raises(FileNotFoundError):
        TeamClassifier(device="cpu", batch_size=32, model_name=str(tmp_path / "none.pth"))
    unsafe = tmp_path / "unsafe.pth"
    with open(unsafe, "wb") as f:
        pickle.dump({"callable": os.getcwd}, f)  # a global the reader must not resolve
    with pytest.raises(pickle.UnpicklingError):
        TeamClassifier(device="cpu", batch_size=32, model_name=str(unsafe))
    classifier = TeamClassifier(device="cpu", batch_size=32,
                                model_name=os.path.join(model_folder, CLASSIFIER_FILE))
    with pytest.raises(RuntimeError):
        classifier.predict(player_crops("wide_centre_720")[0])


def test_generated_detector_runs_as_its_torch_source(tmp_path):
    """OpenCV's DNN module runs the exported detector as torch runs the model it came from."""
    net = cv2.dnn.readNetFromONNX(write_detector(str(tmp_path / "d.onnx")))
    blob = np.random.default_rng(0).random((1, 3, 640, 640)).astype(np.float32)
    net.setInput(blob)
    with torch.no_grad():
        expected = detector_model()(torch.from_numpy(blob)).numpy()
    assert np.allclose(net.forward(), expected, atol=1e-3)


@pytest.mark.parametrize("bad, what", [
    (np.zeros((0, 0, 3), np.uint8), "of shape (0, 0, 3)"),
    (np.zeros((0, 64, 3), np.uint8), "of shape (0, 64, 3)"),
    (np.zeros((48, 0, 3), np.uint8), "of shape (48, 0, 3)"),
    (np.zeros((48, 64), np.uint8), "of shape (48, 64)"),
    ([[0, 0, 0]], "a list"),
])
def test_bad_frames_are_refused_by_position(model_folder, bad, what):
    good = np.zeros((48, 64, 3), np.uint8)
    for name in (DETECTOR_FILE, POSE_FILE):
        model = YOLO(os.path.join(model_folder, name))
        with pytest.raises(TypeError) as err:
            model([good, bad, good], verbose=False, save=False)
        assert str(err.value).endswith("; frame 1 of the 3 in this call is " + what)
        if isinstance(bad, np.ndarray):  # a frame on its own is checked as well
            with pytest.raises(TypeError, match="frame 0 of the 1 in this call"):
                model(bad)
