"""The inference road: preprocessing, peak extraction, decoding, mapping and the batch
drivers, on hand-made heatmaps, a stand-in model and the tiny network."""
import numpy as np
import pytest
import torch

import mivra
from tests.fixtures.network_files import make_tiny_network


def frame(h, w, seed=0):
    return np.random.default_rng(seed).integers(0, 256, (h, w, 3), dtype=np.uint8)


def test_preprocess_stretches_every_frame_to_the_network_input():
    same = frame(540, 960, 1)
    batch = mivra.preprocess_batch_fast([frame(1080, 1920), same, frame(480, 640)])
    assert batch.shape == (3, 3, 540, 960) and batch.dtype == torch.float32
    # The layout of the stacked transposed frames, which the convolutions' algorithm follows.
    assert batch.is_contiguous(memory_format=torch.channels_last)
    # A frame of the input size keeps its values: RGB planes of value / 255 in float32.
    expected = same[:, :, ::-1].transpose(2, 0, 1).astype(np.float32) / np.float32(255.0)
    assert np.array_equal(batch[1].numpy(), expected)
    extremes = np.zeros((540, 960, 3), np.uint8)
    extremes[..., 0] = 255  # blue
    planes = mivra.preprocess_batch_fast((f for f in [extremes]))[0]
    assert planes[2].min() == 1.0 and planes[0].max() == 0.0


@pytest.mark.parametrize("frames, error", [
    ([], ValueError),
    ([np.zeros((540, 960, 3), np.float32)], ValueError),
    ([np.zeros((540, 960), np.uint8)], ValueError),
    ([[1, 2, 3]], TypeError),
])
def test_preprocess_refuses_what_is_no_frame(frames, error):
    with pytest.raises(error):
        mivra.preprocess_batch_fast(frames)


@pytest.mark.parametrize("fast", [True, False])
def test_peak_extraction(fast):
    extract = (mivra.extract_keypoints_from_heatmap_fast if fast
               else mivra.extract_keypoints_from_heatmap)
    maps = torch.zeros(2, 3, 270, 480)
    maps[0, 0, 10, 20] = 0.7
    maps[0, 1, 5, 479] = 0.4  # last column: x = 479 * 2, y of its own row
    maps[0, 2, 100, 100] = 0.9
    maps[0, 2, 100, 101] = 0.8  # a strong shoulder is no local maximum
    maps[0, 2, 50, 50] = 0.3
    peaks = extract(maps)
    assert peaks.shape == (2, 3, 1, 3) and peaks.dtype == torch.float32
    assert peaks[0, 0, 0].tolist() == [40.0, 20.0, pytest.approx(0.7)]
    assert peaks[0, 1, 0].tolist() == [958.0, 10.0, pytest.approx(0.4)]
    assert peaks[1, 0, 0, 2] == 0.0  # a flat map still yields one peak, of score 0
    two = extract(maps, 1, 2.0)[0, 2]
    assert sorted(p[2] for p in two.tolist()) == [pytest.approx(0.3), pytest.approx(0.9)]
    assert sorted(p[0] for p in two.tolist()) == [50.0, 100.0]
    assert extract(maps, scale=2.7)[0, 0, 0, 0] == 40.0
    with pytest.raises(TypeError) as e:
        extract(maps, max_keypoints="1")
    assert str(e.value) == ("Argument 'max_keypoints' has incorrect type "
                            "(expected int, got str)")
    with pytest.raises(ValueError):
        extract(maps[0])


def peak_tensor(scores):
    """(1, C, 1, 3) peaks at input x = 480, y = 270 with the given float32 scores."""
    t = torch.zeros(1, len(scores), 1, 3)
    t[0, :, 0, 0] = 480
    t[0, :, 0, 1] = 270
    t[0, :, 0, 2] = torch.tensor(scores, dtype=torch.float32)
    return t


def test_decoding_compares_in_float32():
    just_above = float(np.nextafter(np.float32(0.1), np.float32(1)))
    kp = peak_tensor([0.1, just_above, float("nan"), 0.8, 0.05])
    (channels,) = mivra.process_keypoints_vectorized(kp, 0.1, 960, 540, 1)
    # float32(0.1) is not above the threshold 0.1 once that is rounded to float32 as well.
    assert list(channels) == [2, 4]
    assert all(type(k) is np.int64 for k in channels)
    assert channels[4] == {"x": 0.5, "y": 0.5, "p": float(np.float32(0.8))}
    assert list(channels[4]) == ["x", "y", "p"]
    assert mivra.process_keypoints_vectorized(kp, 0.1, 960, 540, -1) == []
    with pytest.raises(IndexError):
        mivra.process_keypoints_vectorized(kp, 0.1, 960, 540, 2)
    with pytest.raises(ZeroDivisionError):
        mivra.process_keypoints_vectorized(kp, 0.1, 0, 540, 1)
    assert mivra.process_keypoints_vectorized(kp, 0.9, 0, 540, 1) == [{}]


def test_channel_to_keypoint_mapping():
    assert len(mivra.map_keypoints) == 32 and sorted(mivra.map_keypoints.values()) == list(
        range(1, 33))
    assert mivra.map_keypoints[57] == 22 and list(mivra.map_keypoints)[:4] == [1, 2, 3, 4]
    value = {"x": 0.5, "y": 0.5, "p": 0.8}
    channels = {np.int64(1): {"x": 0.1}, np.int64(12): {"x": 0.2}, np.int64(2): value,
                np.int64(4): {"x": 0.3}}
    mapped = mivra.get_mapped_keypoints(channels)
    assert list(mapped) == [1, 14, 2] and mapped[14] is value
    assert mivra.get_mapped_keypoints({}) == {}
    with pytest.raises(AttributeError):
        mivra.get_mapped_keypoints(None)


class StandIn(torch.nn.Module):
    """A model whose maps hold one peak per channel: channel c peaks at (c, c) with score
    0.05 * c, the last channel strongest of all."""

    def __init__(self, channels=6):
        super().__init__()
        self.w = torch.nn.Parameter(torch.zeros(1))
        self.channels = channels
        self.calls = []

    def forward(self, x):
        self.calls.append(x.shape[0])
        maps = torch.zeros(x.shape[0], self.channels, 270, 480)
        for c in range(self.channels):
            maps[:, c, c, c] = 0.05 * c
        maps[:, -1, 7, 7] = 1.0
        return maps


def test_batch_driver_chunks_frames_and_drops_the_last_map():
    model = StandIn()
    frames = [frame(54, 96, i) for i in range(11)]
    results = mivra.inference_batch(frames, model, 0.1, "cuda")
    assert model.calls == [8, 3] and len(results) == 11
    # Channels 1..5 score 0, 0.05, 0.1, 0.15, 0.2: channel 3 sits on the threshold.
    assert list(results[0]) == [4, 5]
    assert results[0][5] == {"x": 8 / 960, "y": 8 / 540, "p": float(np.float32(0.2))}
    mapped = mivra.process_batch_input(frames[:3], model, 0.1, "cuda", batch_size=5)
    assert mapped == [{2: results[0][4], 10: results[0][5]}] * 3 and model.calls[-1] == 3
    assert mivra.process_batch_input([], model, 0.1, "cuda", batch_size=1) == []
    for size in (0, -1):
        with pytest.raises(ValueError, match="must not be zero"):
            mivra.process_batch_input(frames, model, 0.1, "cuda", size)
    with pytest.raises(ValueError):
        mivra.process_batch_input([], model, 0.1, "cuda", batch_size=0)


@pytest.mark.parametrize("position, batch_size, bad, error, message", [
    (2, 2, np.zeros((54, 96, 3), np.float32), ValueError,
     "frame 2 must be an 8-bit BGR array of height x width x 3, got dtype float32 and shape "
     "(54, 96, 3)"),
    (4, 2, "no frame", TypeError, "frame 4 is not a numpy array (got str)"),
    (5, 3, np.zeros((54, 96), np.uint8), ValueError, "frame 5 must be an 8-bit BGR array"),
    (7, 1, None, TypeError, "frame 7 is not a numpy array (got NoneType)"),
    (3, 8, np.zeros((0, 96, 3), np.uint8), ValueError, "frame 3 must be an 8-bit BGR array"),
    (0, 4, [[1, 2, 3]], TypeError, "frame 0 is not a numpy array (got list)"),
])
def test_a_bad_frame_is_named_by_its_position_in_the_call(position, batch_size, bad, error,
                                                          message):
    frames = [frame(54, 96, i) for i in range(8)]
    frames[position] = bad
    with pytest.raises(error) as raised:
        mivra.process_batch_input(frames, StandIn(), 0.1, "cpu", batch_size)
    assert str(raised.value).startswith(message)


def test_tiny_network_on_both_roads_agrees():
    net = make_tiny_network().eval()

    class Wrapped(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.w = torch.nn.Parameter(torch.zeros(1))

        def forward(self, x):
            return net(x)

    frames = [frame(720, 1280, 5), frame(540, 960, 6)]
    direct = mivra.process_batch_input(frames, net, 0.01, "cuda", batch_size=1)
    generic = mivra.process_batch_input(frames, Wrapped(), 0.01, "cuda", batch_size=2)
    assert direct == generic and len(direct) == 2
    assert any(direct)
    for keypoints in direct:
        for number, value in keypoints.items():
            assert 1 <= number <= 32 and 0 <= value["x"] < 1 and 0 <= value["y"] < 1
            assert value["p"] > 0.01


def test_run_inference_uses_the_model_module_in_inference_mode():
    seen = {}

    class Inner(torch.nn.Module):
        def forward(self, x):
            seen["inference"] = torch.is_inference_mode_enabled()
            seen["channels_last"] = x.is_contiguous(memory_format=torch.channels_last)
            return x * 2

    class Holder:
        def module(self):
            return Inner()

    out = mivra.run_inference(Holder(), torch.ones(1, 3, 4, 4), "cpu")
    assert seen == {"inference": True, "channels_last": True} and out.is_inference()
    assert mivra.run_inference.__annotations__ == {"input_tensor": "torch.Tensor"}
    with pytest.raises(AttributeError):
        mivra.run_inference(object(), torch.ones(1, 3, 4, 4), "cpu")


def test_forward_pass_releases_the_interpreter():
    import threading

    net = make_tiny_network().eval()
    x = torch.rand(2, 3, 256, 384)
    done = threading.Event()
    spins = 0

    def work():
        with torch.no_grad():
            for _ in range(3):
                net(x)
        done.set()

    worker = threading.Thread(target=work)
    worker.start()
    while not done.is_set():
        spins += 1
    worker.join()
    # Holding the interpreter lock for the whole pass would leave this loop almost idle.
    assert spins > 10000
