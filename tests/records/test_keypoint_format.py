"""convert_keypoints_to_val_format."""
import math

import numpy as np
import pytest

import mivra

convert = mivra.convert_keypoints_to_val_format


@pytest.mark.parametrize("keypoints, expected", [
    ([], []),
    ([(527.9, -3.2), (0, 0)], [(527, -3), (0, 0)]),
    ([(1, 2, 3), (True, False), ()], [(1, 2, 3), (1, 0), ()]),
    ([[np.float32(-0.5), np.int64(7)], np.array([1.9, -1.9])], [(0, 7), (1, -1)]),
    (((1, 2) for _ in range(2)), [(1, 2), (1, 2)]),
    ([("12", 3)], [(12, 3)]),  # the host's int() takes numeric text
])
def test_conversion_table(keypoints, expected):
    result = convert(keypoints)
    assert result == expected
    assert type(result) is list and all(type(p) is tuple for p in result)
    assert all(type(v) is int for p in result for v in p)


def test_array_rows_and_new_objects():
    rows = np.arange(64, dtype=np.float64).reshape(32, 2) + 0.75
    result = convert(rows)
    assert len(result) == 32 and result[31] == (62, 63)
    already = [(1, 2), (3, 4)]
    again = convert(keypoints=already)
    assert again == already and again is not already and again[0] is not already[0]
    big = 10 ** 30
    assert convert([(big, 1)])[0][0] is big  # a host int is the same object


@pytest.mark.parametrize("keypoints, error", [
    ([(1, 2), (math.nan, 0)], ValueError),
    ([(math.inf, 0)], OverflowError),
    ([(None, 0)], TypeError),
    ([5], TypeError),
    (5, TypeError),
])
def test_failures_propagate(keypoints, error):
    with pytest.raises(error):
        convert(keypoints)


def test_argument_count():
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'keypoints'"):
        convert()
