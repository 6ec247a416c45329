import pytest

import mivra
from tests.fixtures.detections import PoseResult, RecordingModel, bare_miner


def instance(n, conf=0.9, start=0):
    """One instance of n keypoints at (10 * k + 0.7, 5 * k) with the given confidence(s)."""
    confs = conf if isinstance(conf, list) else [conf] * n
    return [[10 * k + start + 0.7, 5 * k, 1.0] for k in range(n)], confs


def pose(*instances):
    if not instances:
        return PoseResult([], [])
    return PoseResult([i[0] for i in instances], [i[1] for i in instances])


@pytest.fixture
def miner(tmp_path):
    return bare_miner(mivra, tmp_path)


def test_corner_gate_table(miner):
    # Slot-by-slot confidences around both gates, corners at 0, 5, 24, 29.
    conf = [0.5] * 32
    conf[1], conf[2] = 0.49, float("nan")
    conf[0], conf[5], conf[24], conf[29] = 0.3, 0.29, 0.31, 0.0
    data, confs = instance(32, conf, start=1)
    miner.keypoints_model_yolo = RecordingModel([[pose((data, confs))]])
    kps = miner._detect_keypoints_batch([object()], 100, 32)[100]
    kept = [i for i, p in enumerate(kps) if p != (0, 0)]
    assert 0 in kept and 2 in kept and 24 in kept         # 0.3 at a corner, NaN, 0.31
    assert 1 not in kept and 5 not in kept and 29 not in kept
    assert kps[3] == (31, 15)                              # 31.7 truncated
    assert all(type(v) is int for p in kps for v in p)
    # The class attribute is the default; a host may set its own on the object.
    miner.CORNER_INDICES = [1]
    miner.keypoints_model_yolo = RecordingModel([[pose((data, confs))]])
    kps = miner._detect_keypoints_batch([object()], 0, 32)[0]
    assert kps[0] == (0, 0) and kps[1] == (11, 5) and kps[24] == (0, 0)


def test_instances_are_concatenated_then_fitted(miner):
    two = pose(instance(32, 0.9), instance(32, 0.9, start=1000))
    thirty = pose(instance(30, 0.9))
    miner.keypoints_model_yolo = RecordingModel([[two, two, thirty, pose(), PoseResult()]] * 3)
    frames = [object()] * 5
    out = miner._detect_keypoints_batch(frames, 7, 32)
    assert list(out) == [7, 8, 9, 10]                     # no entry for keypoints None
    assert out[7][31] == (310, 155)                       # the first instance only
    assert out[9][29:] == [(290, 145), (0, 0), (0, 0)]
    assert out[10] == [(0, 0)] * 32
    out = miner._detect_keypoints_batch(frames, 0, 64)
    assert out[0][32] == (1000, 0) and len(out[0]) == 64
    out = miner._detect_keypoints_batch(frames, 0, 0)
    assert out[0] == [] and out[3] == []


def test_detect_batch_none_and_arguments(miner):
    miner.keypoints_model_yolo = RecordingModel([None, [], []])
    assert miner._detect_keypoints_batch([object()], 0, 32) == {}
    assert miner._detect_keypoints_batch([], 0, 32) == {}   # handed to the detector all the same
    assert miner.keypoints_model_yolo.calls[1] == (0, {})
    assert miner._detect_keypoints_batch([], 3.9, 32.7) == {}
    with pytest.raises(TypeError, match=r"Argument 'batch_images' has incorrect type \(expected list, got tuple\)"):
        miner._detect_keypoints_batch((), 0, 32)
    with pytest.raises(TypeError, match=r"Argument 'n_keypoints' has incorrect type \(expected int, got str\)"):
        miner._detect_keypoints_batch([], 0, "32")
    del miner.keypoints_model_yolo
    with pytest.raises(AttributeError, match="keypoints_model_yolo"):
        miner._detect_keypoints_batch([], 0, 32)


def test_predict_keypoints_batches_and_lines(miner, capsys):
    good = pose(instance(32, 0.9))
    model = RecordingModel([lambda frames: [good] * len(frames)] * 3)
    miner.keypoints_model_yolo = model
    out = miner.predict_keypoints([object()] * 7, batch_size=3, verbose=True)
    assert list(out) == list(range(7))
    assert [c[0] for c in model.calls] == [3, 3, 1]
    assert model.calls[0][1] == {"verbose": False, "save": False, "conf": 0.1}
    assert capsys.readouterr().out.splitlines() == [
        "Processing keypoints batch 0-2 (3 images)",
        "Processing keypoints batch 3-5 (3 images)",
        "Processing keypoints batch 6-6 (1 images)",
    ]


def test_predict_keypoints_fallbacks(miner, capsys):
    good = pose(instance(32, 0.9))
    broken = PoseResult(); broken.keypoints = object()    # no .data: AttributeError, absorbed
    model = RecordingModel([[good] * 4, None, [PoseResult(), broken]])
    miner.keypoints_model_yolo = model
    out = miner.predict_keypoints([object()] * 10, n_keypoints=32.7, batch_size=4)
    zeros = [(0, 0)] * 32
    assert [out[i] == zeros for i in range(10)] == [False] * 4 + [True] * 4 + [True, True]
    out_none = out
    assert out_none[9] == zeros and len(out[0]) == 32
    assert capsys.readouterr().out == ""
    model = RecordingModel([[good], [good]])
    miner.keypoints_model_yolo = model
    assert miner.predict_keypoints([]) == {} and model.calls == []
    assert miner.predict_keypoints([object()], batch_size=-5) == {}
    assert miner.predict_keypoints([object()], batch_size=-10**30) == {}
    assert list(miner.predict_keypoints([object()], batch_size=10**30)) == [0]
    with pytest.raises(ValueError):
        miner.predict_keypoints([object()], batch_size=0)
    # conf_threshold 0 keeps every point; filler still (0, 0).
    out = miner.predict_keypoints([object()], n_keypoints=34, conf_threshold=0, corner_conf_threshold=0)
    assert out[0][31] == (310, 155) and out[0][32:] == [(0, 0), (0, 0)]


def test_predict_keypoints_row_errors(miner):
    bad_row = PoseResult([[[1.0, 2.0]]], [[0.9]])        # two values: ValueError propagates
    miner.keypoints_model_yolo = RecordingModel([[bad_row]])
    with pytest.raises(ValueError, match="not enough values to unpack"):
        miner.predict_keypoints([object()])
    miner.keypoints_model_yolo = RecordingModel([[pose(instance(2, 0.9))]])
    del type(miner).CORNER_INDICES  # restored below: the gate then fails with the host's error
    try:
        with pytest.raises(AttributeError, match="CORNER_INDICES"):
            miner.predict_keypoints([object()], n_keypoints=2)
    finally:
        type(miner).CORNER_INDICES = (0, 5, 24, 29)
    with pytest.raises(TypeError, match=r"Argument 'conf_threshold' has incorrect type"):
        miner.predict_keypoints([], conf_threshold="x")
