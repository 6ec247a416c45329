import numpy as np
import pytest

import mivra
from tests.fixtures.detections import DetectorResult, bare_miner


class Classifier:
    """Records fit/predict; predicts team ids from `ids` (a list, or a function of the crops)."""

    def __init__(self, ids=None):
        self.ids = ids
        self.fits = []
        self.predicts = []

    def fit(self, crops):
        self.fits.append(list(crops))

    def predict(self, crops):
        self.predicts.append(list(crops))
        if callable(self.ids):
            return self.ids(crops)
        return self.ids if self.ids is not None else [0] * len(crops)


def frame(seed=0, shape=(120, 200, 3)):
    return np.random.default_rng(seed).integers(0, 256, shape, dtype=np.uint8)


def player(x, conf=0.9, cls=2.0, w=10, y=20, h=30):
    return [x, y, x + w, y + h, conf, cls]


def run(miner, rows_per_frame, offset=0, frames=None):
    results = [DetectorResult(rows) for rows in rows_per_frame]
    frames = frames or [frame(i) for i in range(len(results))]
    return miner._team_classify(results, frames, offset)


def boxes(out):
    return {k: [(b.x1, b.y1, b.x2, b.y2, b.cls_id, b.conf) for b in v] for k, v in out.items()}


@pytest.fixture
def miner(tmp_path):
    m = bare_miner(mivra, tmp_path)
    m.team_classifier = Classifier()
    return m


def test_output_rules_without_teams(miner):
    del miner.team_classifier  # absent: no fit, no predict, boxes all the same
    rows = [
        [10.7, 20.2, 55.9, 80.0, 0.6, 2.0],   # confident player: class 2, corners truncated
        [0, 0, 10, 10, 0.59, 2.0],            # unconfident player: dropped
        [0, 0, 10, 10, 0.1, 4.0],             # staff: never output
        [-0.4, 0, 10, 10, 0.49, 3.0],         # class 3 below 0.5: dropped
        [-0.4, 0, 10, 10, 0.5, 3.0],          # class 3 at 0.5: kept, -0.4 -> 0
        [1, 1, 2, 2, 0.3, 1.0],               # other classes pass through
        [1, 1, 2, 2, 0.3, 5.0],
        [3, 3, 4, 4, 0.7, 0.0],               # two balls: the more confident one, last
        [5, 5, 6, 6, 0.9, 0.0],
    ]
    out = boxes(run(miner, [rows]))
    assert out == {0: [(10, 20, 55, 80, 2, 0.6), (0, 0, 10, 10, 3, 0.5), (1, 1, 2, 2, 1, 0.3),
                       (1, 1, 2, 2, 5, 0.3), (5, 5, 6, 6, 0, 0.9)]}
    assert miner.team_classifier_fitted is False


@pytest.mark.parametrize("staff, kept", [((0, 0, 10, 8), False), ((0, 0, 10, 7), True),
                                         ((10, 0, 20, 10), True)])
def test_staff_overlap(miner, staff, kept):
    rows = [[0, 0, 10, 10, 0.9, 2.0], [*staff, 0.1, 4.0], [50, 0, 60, 10, 0.9, 1.0],
            [70, 0, 80, 10, 0.9, 1.0]]
    out = boxes(run(miner, [rows]))[0]
    assert ((0, 0, 10, 10, 2, 0.9) in out) == kept


def test_fit_and_predict_with_team_classes(miner, capsys):
    # Frame 0: 20 players (rows 0..19) -> 20 fit crops: fallback fit. Team id = row parity.
    rows = [player(9 * k, conf=0.9) for k in range(20)]
    rows[3][4] = 0.55   # a fit sample, not predicted, not output
    rows[5][4] = 0.5    # the same
    rows[7][4] = 0.6    # predicted
    miner.team_classifier = clf = Classifier(lambda crops: [k % 2 for k in range(len(crops))])
    out = run(miner, [rows], offset=120)
    assert len(clf.fits) == 1 and len(clf.fits[0]) == 20
    assert len(clf.predicts) == 1 and len(clf.predicts[0]) == 18
    classes = [b.cls_id for b in out[120]]
    assert len(classes) == 18 and classes[:4] == [6, 7, 6, 7]
    assert miner.team_classifier_fitted is True
    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == "Fallback: Fitting TeamClassifier with 20 player crops"
    assert lines[1].startswith("Fitting Kmeans time: ")
    float(lines[1][len("Fitting Kmeans time: "):])
    assert lines[2:] == ["Team classification - prediction_interval: 1, iou_threshold: 0.3",
                         "Predicting teams for 1/1 frames (saving 0% compute)"]


def test_predict_ids_pair_in_order(miner):
    rows = [player(0), player(20), player(40), player(60, cls=1.0), player(80), player(100)]
    rows += [player(x) for x in range(120, 190, 9)]
    # First frame: 13 players (not enough alone); the second adds 4 more -> 17 >= 16.
    miner.team_classifier = clf = Classifier([1, 0])
    out = run(miner, [rows, [player(0), player(20), player(40), player(60)]])
    assert len(clf.fits[0]) == 17
    assert [b.cls_id for b in out[0]][:3] == [7, 6, 2]        # surplus crops keep class 2
    miner.team_classifier = Classifier([0])
    out = run(miner, [rows, [player(0), player(20), player(40), player(60)]])
    assert [b.cls_id for b in out[1]] == [6, 2, 2, 2]


def test_fit_thresholds(miner, capsys):
    # 3, 2 and 1 rows: no frame reaches 4 rows, nothing is gathered.
    out = run(miner, [[player(0)] * 3, [player(0)] * 2, [player(0)]])
    assert miner.team_classifier.fits == [] and miner.team_classifier.predicts == []
    assert [b.cls_id for b in out[0]] == [2, 2, 2]
    # 15 crops: no fit, no prediction, players keep class 2.
    out = run(miner, [[player(10 * k) for k in range(15)]])
    assert miner.team_classifier.fits == [] and {b.cls_id for b in out[0]} == {2}
    assert "Fitting TeamClassifier" not in capsys.readouterr().out


def test_main_fit_at_the_first_frame_boundary_past_1000(miner, capsys):
    # 99 frames of 10 players (990 crops), then 20, then more frames that phase 1 never scans.
    ten = [player(18 * k) for k in range(10)]
    twenty = [player(9 * k, w=8) for k in range(20)]
    rows = [ten] * 99 + [twenty] + [ten] * 3
    frames = [frame(0)] * len(rows)
    out = run(miner, rows, frames=frames)
    clf = miner.team_classifier
    assert [len(f) for f in clf.fits] == [1010]
    assert len(clf.predicts) == len(rows) and len(out) == len(rows)
    assert capsys.readouterr().out.splitlines()[0] == "Fitting TeamClassifier with 1010 player crops"


def test_crops_are_clamped_views(miner):
    rows = [[-5, -8, 30, 40, 0.9, 2.0], [190, 100, 260, 160, 0.9, 2.0], [10.2, 0, 10.9, 10, 0.9, 2.0]]
    rows += [player(40 + 10 * k) for k in range(14)]
    f = frame(3)
    run(miner, [rows], frames=[f])
    crops = miner.team_classifier.fits[0]
    assert len(crops) == 16                       # the empty 10.2..10.9 crop is no sample
    assert all(np.shares_memory(c, f) for c in crops)
    assert np.array_equal(crops[0], f[0:40, 0:30])     # cut at the edges, not wrapped
    assert np.array_equal(crops[1], f[100:120, 190:200])


def test_frames_keys_and_empty_batch(miner, capsys):
    out = run(miner, [[], [player(0)], [], []], offset=120)
    assert list(out) == [120, 121, 122, 123] and out[120] == [] and len(out[121]) == 1
    capsys.readouterr()
    assert run(miner, []) == {}
    lines = capsys.readouterr().out.splitlines()
    assert lines[0].startswith("Fitting Kmeans time: ")
    assert lines[1:] == ["Team classification - prediction_interval: 1, iou_threshold: 0.3",
                         "Predicting teams for 0/0 frames (saving 0% compute)"]


def test_rows_of_the_wrong_length_raise(miner):
    class Rows:
        data = [np.array([1.0, 2, 3, 4, 0.9])]

    class Result:
        boxes = Rows()

    with pytest.raises(ValueError, match=r"not enough values to unpack \(expected 6, got 5\)"):
        miner._team_classify([Result()], [frame()], 0)


def test_classifier_failure_propagates(miner):
    class Failing(Classifier):
        def fit(self, crops):
            raise RuntimeError("fit failed")

    miner.team_classifier = Failing()
    with pytest.raises(RuntimeError, match="fit failed"):
        run(miner, [[player(10 * k) for k in range(16)]])
    assert miner.team_classifier_fitted is False
