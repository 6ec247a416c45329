import multiprocessing
from types import SimpleNamespace

import pytest

import mivra
from tests.fixtures.detections import bare_miner


class Detector:
    pass


class HighResolutionNet:
    pass


@pytest.fixture
def miner(tmp_path):
    return bare_miner(mivra, tmp_path)


@pytest.mark.parametrize("mhz, shown", [(3400, "3.40"), (800, "0.80"), (2000.0, "2.00"), (2345.6, "2.35")])
def test_status_text_of_a_loaded_object(miner, monkeypatch, mhz, shown):
    miner.bbox_model = Detector()
    miner.keypoints_model = HighResolutionNet()
    monkeypatch.setattr(mivra.psutil, "cpu_freq", lambda: SimpleNamespace(current=mhz))
    assert repr(miner) == str(miner) == (
        "health: healthy\nBBox Model: Detector\nKeypoints Model: HighResolutionNet\n"
        f"CPU Count: {multiprocessing.cpu_count()}\nCPU Speed: {shown} GHz")


def test_status_text_failures(miner):
    # "healthy" but the detector failed to load: the read fails, no partial text.
    with pytest.raises(AttributeError, match="bbox_model"):
        repr(miner)
    miner.health = "degraded by the host"
    assert repr(miner) == "degraded by the host"
    miner.health = 42
    with pytest.raises(TypeError):
        repr(miner)
    with pytest.raises(TypeError):
        type(miner).__repr__(miner, 1)
