import copy
import functools
import random
import re

import pytest

import mivra
from tests.fixtures import TEMPLATE_KEYPOINTS, draw_template_image
from tests.fixtures import render_frame as render_fixture

VIEWS = ("wide_centre_720", "left_half_720", "right_half_720", "wide_centre_1080")


@functools.lru_cache(maxsize=None)
def render_frame(view):
    rendered = render_fixture(view)
    rendered.image.flags.writeable = False
    return rendered


def noisy_keypoints(view, seed):
    """The view's true keypoints with a shift on some and a duplicate of one on another."""
    rng = random.Random(seed)
    points = list(render_frame(view).keypoints)
    present = [i for i, p in enumerate(points) if p != (0, 0)]
    for i in rng.sample(present, 3):
        points[i] = (points[i][0] + rng.randint(-6, 6), points[i][1] + rng.randint(-6, 6))
    free = [i for i, p in enumerate(points) if p == (0, 0)]
    if free:
        points[rng.choice(free)] = (points[present[0]][0] + 4, points[present[0]][1] + 3)
    return points


class Record:
    """A stand-in frame record: post-processing reads and replaces only `keypoints`."""

    def __init__(self, keypoints):
        self.keypoints = keypoints

    def __repr__(self):
        return "Record(%r)" % (self.keypoints,)


def batch(n, seed=0, views=VIEWS):
    """n records with noisy keypoints and their frames; the views repeat in turn (the last
    default view is 1080p: post-processing takes the first frame's size for all)."""
    views = [views[i % len(views)] for i in range(n)]
    frames = [render_frame(v).image for v in views]
    records = [Record(noisy_keypoints(v, seed + i)) for i, v in enumerate(views)]
    return records, frames


def normalised(text):
    """Printed lines with elapsed times blanked (they differ between runs)."""
    text = re.sub(r"\d+(\.\d+)?(e-\d+)?( seconds|s\b)", "T seconds", text)
    return [line for line in text.splitlines()]


def copies(records):
    return [copy.deepcopy(r) for r in records]


@pytest.fixture
def template_state(monkeypatch):
    """The template state as the first post-processing run leaves it."""
    image = draw_template_image()
    monkeypatch.setattr(mivra, "_TEMPLATE_KEYPOINTS", TEMPLATE_KEYPOINTS, raising=False)
    monkeypatch.setattr(mivra, "_TEMPLATE_IMAGE", image, raising=False)
    return image
