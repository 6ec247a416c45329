"""Mivra on the fixture model folder, with the platform stand-ins for real: construction, each
file removed or spoiled in turn, and the detection paths on rendered frames."""
import io
import os
import pathlib
import shutil

import numpy as np
import pytest
import torch

import mivra
from tests.fixtures import render_frame

FILES = ["detection.onnx", "osnet_model.pth.tar-100", "keypoint.pt", "hrnetv2_w48.yaml",
         "keypoint", "football_pitch_template.png"]
ATTRIBUTES = {"bbox_model", "team_classifier", "last_score", "last_valid_keypoints",
              "team_classifier_fitted", "player_crops_for_fit", "keypoints_model_yolo",
              "keypoints_model", "template_image", "template_keypoints", "kp_threshold",
              "pitch_batch_size", "health"}
VIEWS = ["wide_centre_720", "left_half_720", "right_half_720", "wide_centre_720"]


@pytest.fixture(scope="module")
def folder(model_folder):
    return pathlib.Path(model_folder)


@pytest.fixture(scope="module")
def miner(folder):
    return mivra.Mivra(folder)


@pytest.fixture(scope="module")
def frames():
    return [render_frame(v).image for v in VIEWS]


def copy_without(folder, tmp_path, missing):
    target = tmp_path / "models"
    target.mkdir()
    for name in FILES:
        if name != missing:
            shutil.copy(folder / name, target / name)
    return target


def test_complete_folder(folder, capsys):
    m = mivra.Mivra(folder)
    own = [l for l in capsys.readouterr().out.splitlines()
           if not l.startswith(("Loaded", "Using"))]
    assert own == [f"Path to HF repo:  {folder}",
                   f"BBox Model Loaded: class name {m.bbox_model.names}",
                   "Team Classifier Loaded", "Keypoints Model (keypoint.pt) Loaded",
                   "\u2705 Keypoints Model Loaded"]
    assert set(vars(m)) == ATTRIBUTES and m.health == "healthy"
    assert m.template_keypoints is mivra.TEMPLATE_KEYPOINTS
    assert m.template_image.shape[2] == 3
    assert m.team_classifier.device == "cpu" and m.team_classifier.batch_size == 32
    assert m.team_classifier.model_name == str(folder / "osnet_model.pth.tar-100")
    assert not m.keypoints_model.training
    lines = repr(m).split("\n")
    assert lines[0] == "health: healthy" and lines[2] == "Keypoints Model: HighResolutionNet"
    assert lines[4].startswith("CPU Speed: ") and lines[4].endswith(" GHz")


@pytest.mark.parametrize("missing, line, absent", [
    ("detection.onnx", "Failed to load BBox model: FileNotFoundError: ", {"bbox_model"}),
    ("osnet_model.pth.tar-100", "Failed to load Team Classifier: FileNotFoundError: ",
     {"team_classifier"}),
    ("keypoint.pt", "Failed to load keypoints YOLO model: FileNotFoundError: ",
     {"keypoints_model_yolo"}),
    ("hrnetv2_w48.yaml", "Failed to load keypoints model: FileNotFoundError: ",
     {"keypoints_model"}),
    ("keypoint", "Failed to load keypoints model: FileNotFoundError: ", {"keypoints_model"}),
    ("football_pitch_template.png",
     "Failed to load template: ValueError: Could not load template image from ",
     {"template_image", "template_keypoints"}),
])
def test_each_file_removed(folder, tmp_path, capsys, missing, line, absent):
    m = mivra.Mivra(copy_without(folder, tmp_path, missing))
    out = capsys.readouterr().out.splitlines()
    failures = [l for l in out if l.startswith("Failed to load")]
    assert len(failures) == 1 and failures[0].startswith(line)
    if missing == "football_pitch_template.png":
        assert failures[0] == line + str(tmp_path / "models" / missing)
    assert set(vars(m)) == ATTRIBUTES - absent and m.health == "healthy"
    assert out[-1] == "\u2705 Keypoints Model Loaded"


class FolderName:
    """An os.PathLike that is neither a str nor a pathlib path."""

    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path


@pytest.fixture
def loader_calls(monkeypatch):
    """The calls of the loaders the module reaches through the host, with their arguments'
    types and texts."""
    import torch
    calls = []

    def spy(name, real):
        def call(*args, **kwargs):
            calls.append((name, [(type(a).__name__, str(a)) for a in args],
                          {k: (type(v).__name__, str(v)) for k, v in kwargs.items()}))
            return real(*args, **kwargs)
        return call
    monkeypatch.setattr(mivra, "YOLO", spy("YOLO", mivra.YOLO))
    monkeypatch.setattr(mivra, "TeamClassifier", spy("TeamClassifier", mivra.TeamClassifier))
    monkeypatch.setattr(torch, "load", spy("torch.load", torch.load))
    return calls


@pytest.mark.parametrize("name", [
    lambda folder: str(folder),
    lambda folder: os.path.relpath(folder) + "/",  # as a user types it, from the working folder
    lambda folder: pathlib.PurePosixPath(folder),
    lambda folder: FolderName(str(folder)),
], ids=["str", "relative str", "pure path", "PathLike"])
def test_folder_named_otherwise_loads_as_its_path(folder, capsys, loader_calls, monkeypatch, name):
    monkeypatch.chdir(folder.parent)
    given = name(folder)
    runs = []
    for argument in (given, pathlib.Path(os.fspath(given))):
        loader_calls.clear()
        m = mivra.Mivra(argument)
        runs.append((capsys.readouterr().out, list(loader_calls)))
        assert set(vars(m)) == ATTRIBUTES and m.health == "healthy"
    assert runs[0] == runs[1]
    assert {c[0] for c in runs[0][1]} == {"YOLO", "TeamClassifier", "torch.load"}


def test_damaged_weight_file_is_named_so(folder, tmp_path, capsys):
    target = copy_without(folder, tmp_path, None)
    (target / "keypoint").write_bytes(np.random.default_rng(0).bytes(4096))
    m = mivra.Mivra(target)
    failures = [l for l in capsys.readouterr().out.splitlines() if l.startswith("Failed to load")]
    assert len(failures) == 1
    assert failures[0].startswith(
        "Failed to load keypoints model: ValueError: weight file %r is not a readable weight "
        "file (" % (target / "keypoint"))
    assert m.health == "healthy" and not hasattr(m, "keypoints_model")


def wrong_names():
    """Tensors, but not the parameters of the configured network."""
    import io
    import torch
    buf = io.BytesIO()
    torch.save({"conv1.weight": torch.zeros(1), "unexpected.bias": torch.zeros(2)}, buf)
    return buf.getvalue()


def crafted_pickle(marker):
    """A pickle that would create `marker` when fully unpickled."""
    class Payload:
        def __reduce__(self):
            return (open, (str(marker), "w"))
    import pickle
    return pickle.dumps({"conv1.weight": Payload()})


def saved(value):
    buffer = io.BytesIO()
    torch.save(value, buffer)
    return buffer.getvalue()


@pytest.mark.parametrize("name, content", [
    ("hrnetv2_w48.yaml", b"- a list\n- not a mapping\n"),
    ("hrnetv2_w48.yaml", b""),
    ("hrnetv2_w48.yaml", b"MODEL: {EXTRA: {}}\n"),
    ("keypoint", b"not a weights file"),
    ("keypoint", wrong_names()),
    ("keypoint", None),            # a crafted pickle: refused, nothing in it runs
    ("keypoint.pt", b"garbage"),
    ("detection.onnx", b"garbage"),
    ("osnet_model.pth.tar-100", None),
    pytest.param("osnet_model.pth.tar-100", saved({"a": "text"}), id="classifier-text"),
    pytest.param("osnet_model.pth.tar-100", saved([torch.zeros(2)]), id="classifier-list"),
])
def test_spoiled_files(folder, tmp_path, capsys, name, content):
    target = copy_without(folder, tmp_path, None)
    marker = tmp_path / "ran"
    (target / name).write_bytes(crafted_pickle(marker) if content is None else content)
    m = mivra.Mivra(target)
    failures = [l for l in capsys.readouterr().out.splitlines() if l.startswith("Failed to load")]
    assert len(failures) == 1, failures
    assert not marker.exists()
    assert m.health == "healthy"


def test_detection_paths_on_rendered_frames(miner, frames, capsys):
    objects = miner.predict_objects(frames)
    assert list(objects) == [0, 1, 2, 3]
    assert all(isinstance(b, mivra.BoundingBox) for boxes in objects.values() for b in boxes)
    assert sum(len(b) for b in objects.values()) > 0
    assert capsys.readouterr().out.count("YOLO time: ") == 1

    keypoints = miner.predict_keypoints(frames, batch_size=3)
    assert list(keypoints) == [0, 1, 2, 3]
    assert all(len(k) == 32 and all(type(v) is int for p in k for v in p)
               for k in keypoints.values())
    assert keypoints == miner.predict_keypoints(frames)  # same frames, same detector
    batch = miner._detect_keypoints_batch(frames, 500, 32)
    assert set(batch) <= {500, 501, 502, 503}

    detections = miner._detect_objects_batch(frames)
    teams = miner._team_classify(detections, frames, 100)
    assert list(teams) == [100, 101, 102, 103]
    ids = [b.cls_id for boxes in teams.values() for b in boxes]
    assert 4 not in ids
    assert all(sum(b.cls_id == 0 for b in boxes) <= 1 for boxes in teams.values())
    out = capsys.readouterr().out
    assert "Predicting teams for 4/4 frames (saving 0% compute)" in out
    if miner.team_classifier_fitted:
        assert {6, 7} & set(ids)
