"""Mivra on the fixture model folder, with the platform stand-ins for real: construction, each
file removed or spoiled in turn, and the detection paths on rendered frames."""
import os
import pathlib
import shutil

import pytest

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
