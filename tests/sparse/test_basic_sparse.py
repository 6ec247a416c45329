import numpy as np
import pytest

import mivra

BASIC = mivra._generate_basic_sparse_template_keypoints


def expected_1280x720():
    out = [(0, 0)] * 32
    out[14], out[15], out[30], out[31] = (646, 302), (646, 430), (496, 363), (790, 363)
    return out


def test_scales_the_football_table():
    result = BASIC(1280, 720)
    assert result == expected_1280x720()
    assert type(result) is list and all(type(p) is tuple and type(p[0]) is int for p in result)
    assert BASIC(1045, 675) == mivra.FOOTBALL_KEYPOINTS
    assert BASIC(1045, 675) is not mivra.FOOTBALL_KEYPOINTS
    assert all(x == 0 for x, _ in BASIC(0, 720))
    assert BASIC(-1280, 720)[14] == (-646, 302)


@pytest.mark.parametrize("width, height", [
    (1280.5, 720), (1280, 720.9), (np.int64(1280), 720), (1280, np.float32(720.25))])
def test_numbers_are_truncated(width, height):
    assert BASIC(width, height) == expected_1280x720()


def test_frame_is_accepted_and_ignored():
    frame = np.zeros((720, 1280, 3), np.uint8)
    assert BASIC(1280, 720, frame) == expected_1280x720()
    assert BASIC(frame_image="anything", frame_height=720, frame_width=1280) == expected_1280x720()


def test_reads_the_table_at_call_time(monkeypatch):
    table = [(1045, 675)] * 40
    monkeypatch.setattr(mivra, "FOOTBALL_KEYPOINTS", table)
    assert BASIC(2090, 1350) == [(2090, 1350)] * 32
    table[39] = "not a pair"  # never read
    assert len(BASIC(2090, 1350)) == 32
    monkeypatch.setattr(mivra, "FOOTBALL_KEYPOINTS", [(1, 1)] * 31)
    with pytest.raises(IndexError, match="^list index out of range$"):
        BASIC(1280, 720)
    monkeypatch.setattr(mivra, "FOOTBALL_KEYPOINTS", [(1, 1)] * 5 + [(1, 2, 3)] + [(1, 1)] * 26)
    with pytest.raises(ValueError, match=r"^too many values to unpack \(expected 2\)$"):
        BASIC(1280, 720)
