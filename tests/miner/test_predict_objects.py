import pytest

import mivra
from tests.fixtures.detections import DetectorResult, RecordingModel, bare_miner


class NoBoxes:
    pass


class NoneData:
    class boxes:
        data = None


@pytest.fixture
def miner(tmp_path):
    return bare_miner(mivra, tmp_path)


def per_frame(result):
    return lambda frames: [result] * len(frames)


def test_batches_keys_and_lines(miner, capsys):
    row = DetectorResult([[100.7, 50.2, 300.9, 400.1, 0.87, 2.0]])
    miner.bbox_model = model = RecordingModel([per_frame(row)] * 3)
    out = miner.predict_objects([object()] * 40)
    assert list(out) == list(range(40))
    assert [c[0] for c in model.calls] == [16, 16, 8]
    assert model.calls[0][1] == {"conf": 0.5, "iou": 0.45, "classes": None, "verbose": False,
                                 "save": False}
    b = out[39][0]
    assert (b.x1, b.y1, b.x2, b.y2, b.cls_id, b.conf) == (100, 50, 300, 400, 2, 0.87)
    lines = capsys.readouterr().out.splitlines()
    assert len(lines) == 3 and all(l.startswith("YOLO time: ") for l in lines)


@pytest.mark.parametrize("batch_size, sizes", [(None, [5]), (0, [1] * 5), (-5, [1] * 5),
                                               (2.9, [2, 2, 1]), (10**30, [5])])
def test_batch_sizes(miner, batch_size, sizes):
    miner.bbox_model = model = RecordingModel([per_frame(DetectorResult([]))] * 5)
    miner.predict_objects([object()] * 5, batch_size=batch_size, conf_threshold=1, classes=[0],
                          verbose=1)
    assert [c[0] for c in model.calls] == sizes
    assert model.calls[0][1]["conf"] == 1.0 and type(model.calls[0][1]["conf"]) is float
    assert model.calls[0][1]["classes"] == [0] and model.calls[0][1]["verbose"] is True


def test_rows_skipped_and_frames_without_boxes(miner):
    rows = DetectorResult([[1, 2, 3, 4, 0.5, 0]])
    rows.boxes.data = [row for row in rows.boxes.data] + [
        __import__("torch").tensor([1.0, 2, 3, 4, 0.5]),             # five values: skipped
        __import__("torch").tensor([float("nan"), 2, 3, 4, 0.5, 0]),  # NaN: skipped
        __import__("torch").tensor([5.0, 6, 7, 8, 0.25, 3]),
    ]
    miner.bbox_model = RecordingModel([[rows, NoBoxes(), NoneData(), rows, rows]])
    out = miner.predict_objects([object()] * 3)
    assert [len(out[i]) for i in range(5)] == [2, 0, 0, 2, 2]   # surplus results get keys too
    assert [b.cls_id for b in out[0]] == [0, 3]
    inf_row = DetectorResult([[float("inf"), 0, 1, 1, 0.5, 0]])
    miner.bbox_model = RecordingModel([[inf_row]])
    with pytest.raises(OverflowError):
        miner.predict_objects([object()])


def test_fewer_results_and_arguments(miner, capsys):
    miner.bbox_model = RecordingModel([[DetectorResult([])]])
    assert list(miner.predict_objects([object()] * 3)) == [0]
    assert miner.predict_objects([]) == {}
    capsys.readouterr()
    for kwargs, message in [({"images": ()}, "Argument 'images' has incorrect type \\(expected list, got tuple\\)"),
                            ({"images": [], "batch_size": "4"}, "Argument 'batch_size' has incorrect type \\(expected int, got str\\)"),
                            ({"images": [], "classes": (0,)}, "Argument 'classes' has incorrect type \\(expected list, got tuple\\)")]:
        with pytest.raises(TypeError, match=message):
            miner.predict_objects(**kwargs)
    del miner.bbox_model
    with pytest.raises(AttributeError, match="bbox_model"):
        miner.predict_objects([object()])
    assert capsys.readouterr().out == ""


def test_detect_objects_batch_chunks(miner):
    miner.bbox_model = model = RecordingModel([per_frame("r")] * 3)
    assert miner._detect_objects_batch([object()] * 33) == ["r"] * 33
    assert [c for c in model.calls] == [(16, {"verbose": False, "save": False}),
                                        (16, {"verbose": False, "save": False}),
                                        (1, {"verbose": False, "save": False})]
    with pytest.raises(TypeError, match="Argument 'decoded_images' has incorrect type"):
        miner._detect_objects_batch(())
