import contextlib
import io
import pathlib
import re

import numpy as np
import pytest
import torch

import mivra
from tests.fixtures import render_frame

TIMING = ("Detection time: ", "Team classify time: ", "Keypoint time: ",
          "Keypoint post processing time: ")


@pytest.fixture(scope="module")
def miner(model_folder):
    with contextlib.redirect_stdout(io.StringIO()):
        return mivra.Mivra(pathlib.Path(model_folder))


def timing_lines(out):
    return [line for line in out.splitlines() if line.startswith(TIMING)]


class PeakModel(torch.nn.Module):
    """Heatmaps with one peak for each given channel entry (entry c is map c - 1), at (row,
    col) of the half-resolution map: shares (col + 1) / 960 and (row + 1) / 540."""

    def __init__(self, peaks):
        super().__init__()
        self.w = torch.nn.Parameter(torch.zeros(1))
        self.peaks = peaks
        self.calls = []

    def forward(self, x):
        self.calls.append(x.shape[0])
        maps = torch.zeros(x.shape[0], 58, 270, 480)
        for channel, (row, col) in self.peaks.items():
            maps[:, channel - 1, row, col] = 0.9
        return maps


def test_predict_batch_on_the_fixture_folder(miner, capsys):
    frames = [render_frame(v).image for v in ("wide_centre_720", "left_half_720", "right_half_720")]
    capsys.readouterr()
    results = miner.predict_batch(frames, 1000, 32)
    out = capsys.readouterr().out
    assert [r.frame_id for r in results] == [1000, 1001, 1002]
    with contextlib.redirect_stdout(io.StringIO()):
        boxes = miner._team_classify(miner._detect_objects_batch(frames), frames, 1000)
    assert [r.boxes for r in results] == [boxes.get(1000 + i, []) for i in range(3)]
    assert all(len(r.keypoints) == 32 and all(type(c) is int for p in r.keypoints for c in p)
               for r in results)
    assert [line.split(": ")[0] + ": " for line in timing_lines(out)] == list(TIMING)
    assert "Frame 1002 (index 2): original_count: " in out


@pytest.mark.parametrize("n_keypoints,counts", [(32, [3, 3]), (29, [2, 2]), (40, [3, 3]), (0, [0, 0])])
def test_network_keypoints_reach_post_processing_shaped(miner, capsys, monkeypatch, n_keypoints, counts):
    channel_of = {k: c for c, k in mivra.map_keypoints.items()}
    model = PeakModel({channel_of[1]: (100, 200), channel_of[2]: (150, 300), channel_of[30]: (200, 400),
                       channel_of[5]: (0, 0)})
    monkeypatch.setattr(miner, "keypoints_model", model)
    frames = [np.zeros((108, 192, 3), np.uint8), np.zeros((54, 96, 3), np.uint8)]
    capsys.readouterr()
    results = miner.predict_batch(frames, 5, n_keypoints)
    out = capsys.readouterr().out
    assert model.calls == [2]
    found = [int(m) for m in re.findall(r"original_count: (\d+)", out)]
    # Keypoint 5 peaks at the map's corner: its share of a small frame truncates to 0.
    assert found == counts
    assert [r.frame_id for r in results] == [5, 6]


def test_empty_batch(miner, capsys, monkeypatch):
    model = PeakModel({})
    monkeypatch.setattr(miner, "keypoints_model", model)
    capsys.readouterr()
    assert miner.predict_batch([], 0, 32) == []
    assert model.calls == []
    assert len(timing_lines(capsys.readouterr().out)) == 4


def test_argument_checks(miner):
    with pytest.raises(TypeError, match=r"Argument 'batch_images' has incorrect type \(expected list, got tuple\)"):
        miner.predict_batch((), 0, 32)
    with pytest.raises(TypeError, match=r"Argument 'offset' has incorrect type \(expected int, got str\)"):
        miner.predict_batch([], "0", 32)
    with pytest.raises(TypeError):
        miner.predict_batch([], 0)


A, B = (108, 192), (54, 96)


@pytest.mark.parametrize("sizes, runs", [
    ([A, A, A], [3]),            # one size: the one post-processing call of the whole batch
    ([A, B], [1, 1]),
    ([A, B, B, A], [1, 2, 1]),
    ([B, B, A, A], [2, 2]),
])
def test_frames_of_other_sizes_are_post_processed_at_their_own_size(miner, capsys, sizes, runs):
    frames = [np.zeros(size + (3,), np.uint8) for size in sizes]
    capsys.readouterr()
    results = miner.predict_batch(frames, 20, 32)
    out = capsys.readouterr().out
    # One call per run of one size, each on its own frames and with its first frame's number.
    assert [int(n) for n in re.findall(r"Generating sparse keypoints for (\d+) frames", out)] == runs
    starts = [sum(runs[:i]) for i in range(len(runs))]
    expected = [(20 + i, i - max(s for s in starts if s <= i)) for i in range(len(frames))]
    found = re.findall(r"Frame (\d+) \(index (\d+)\): ", out)
    assert sorted((int(f), int(i)) for f, i in found) == expected
    assert [r.frame_id for r in results] == [20 + i for i in range(len(frames))]
    # Black frames score 0 both ways, so each frame keeps the sparse keypoints of its own size.
    with contextlib.redirect_stdout(io.StringIO()):
        own = [mivra._generate_sparse_template_keypoints(f.shape[1], f.shape[0], f) for f in frames]
    assert [r.keypoints for r in results] == own
    assert len(timing_lines(out)) == 4
