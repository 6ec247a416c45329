import pytest

import mivra
from tests.fixtures import TEMPLATE_KEYPOINTS
from tests.fixtures import shared_frame


@pytest.fixture
def state(monkeypatch, template_image):
    """The template state loaded for one test (the module reads it at call time)."""
    monkeypatch.setattr(mivra, "_TEMPLATE_KEYPOINTS", list(TEMPLATE_KEYPOINTS), raising=False)
    monkeypatch.setattr(mivra, "_TEMPLATE_IMAGE", template_image, raising=False)


@pytest.fixture
def no_state(monkeypatch):
    monkeypatch.setattr(mivra, "_TEMPLATE_KEYPOINTS", None, raising=False)
    monkeypatch.setattr(mivra, "_TEMPLATE_IMAGE", None, raising=False)


@pytest.fixture(scope="module")
def view():
    return shared_frame("wide_centre_720")


def keypoint_sets(true_kps):
    """True, shifted, scaled, twisted and partial versions of a view's keypoints."""
    present = [i for i, p in enumerate(true_kps) if p != (0, 0)]
    shifted = [(x + 6, y - 4) if (x, y) != (0, 0) else (0, 0) for x, y in true_kps]
    scaled = [(int(640 + (x - 640) * 1.04), int(360 + (y - 360) * 0.97)) if (x, y) != (0, 0)
              else (0, 0) for x, y in true_kps]
    twisted = list(true_kps)
    a, b = present[0], present[-1]
    twisted[a], twisted[b] = true_kps[b], true_kps[a]
    partial = [p if i not in present[:len(present) // 2] else (0, 0)
               for i, p in enumerate(true_kps)]
    return {"true": list(true_kps), "shifted": shifted, "scaled": scaled, "twisted": twisted,
            "partial": partial}
