"""The binding layer's host helpers, through the test-only extension _mivra_host_test."""
import logging
import math
import os
import sys

import cv2
import numpy as np
import pytest

import mivra
from tests.conftest import BUILD_PYTHON

sys.path.insert(0, os.path.join(os.path.dirname(BUILD_PYTHON), "host_test"))
import _mivra_host_test as h  # noqa: E402

h.use_module(mivra)


def message_of(call):
    try:
        call()
    except TypeError as e:
        return str(e)
    return None


# Each row: a host signature, the same as binder parameters, and calls that go wrong.
SIGNATURES = [
    ("def f(a): pass", [("a",)]),
    ("def f(a, b=None): pass", [("a",), ("b", None)]),
    ("def f(): pass", []),
    ("def f(a, b, c, d=1): pass", [("a",), ("b",), ("c",), ("d", 1)]),
]
CALLS = [((), {}), ((1,), {}), ((1, 2), {}), ((1, 2, 3), {}), ((1, 2, 3, 4, 5), {}),
         ((), {"z": 1}), ((1,), {"a": 2}), ((), {"b": 1}), ((), {"a": 1, "c": 2}),
         ((1, 2, 3), {"a": 1}), ((1, 2, 3, 4, 5), {"z": 1})]


@pytest.mark.parametrize("source, params", SIGNATURES)
def test_argument_binder_words_errors_as_the_host_does(source, params):
    ns = {}
    exec(source, ns)
    for args, kwargs in CALLS:
        expected = message_of(lambda: ns["f"](*args, **kwargs))
        got = message_of(lambda: h.bind_args("f", params, *args, **kwargs))
        assert got == expected, (source, args, kwargs)


def test_argument_binder_fills_defaults_and_keywords():
    params = [("a",), ("b", None), ("c", 7)]
    assert h.bind_args("f", params, 1, c=3) == [1, None, 3]
    marker = object()
    assert h.bind_args("f", params, a=marker)[0] is marker


ARG_TYPE = "Argument 'value' has incorrect type (expected {}, got {})"


@pytest.mark.parametrize("value, expected", [
    (5, 5), (5.9, 5), (-5.9, -5), (-0.5, 0), (True, 1), (np.int64(3), 3), (np.float32(2.5), 2),
    (10 ** 30, 10 ** 30),
    (math.nan, (ValueError, "cannot convert float NaN to integer")),
    (math.inf, (OverflowError, "cannot convert float infinity to integer")),
    ("5", (TypeError, ARG_TYPE.format("int", "str"))),
    (None, (TypeError, ARG_TYPE.format("int", "NoneType"))),
    ([1], (TypeError, ARG_TYPE.format("int", "list"))),
])
def test_int_parameter(value, expected):
    if isinstance(expected, tuple):
        with pytest.raises(expected[0]) as e:
            h.arg_int(value)
        assert str(e.value) == expected[1]
    else:
        result = h.arg_int(value)
        assert result == expected and type(result) is int
        if type(value) is int:
            assert result is value


def test_int64_and_float_parameters():
    assert h.arg_int64(-7.9) == -7
    with pytest.raises(OverflowError):
        h.arg_int64(2 ** 63)
    assert h.arg_float(1) == 1.0 and h.arg_float(np.float32(0.1)) == float(np.float32(0.1))
    for bad, name in [("1.0", "str"), (None, "NoneType"), ((1,), "tuple")]:
        with pytest.raises(TypeError) as e:
            h.arg_float(bad)
        assert str(e.value) == ARG_TYPE.format("float", name)


@pytest.mark.parametrize("value, as_int, as_float", [
    ("7", 7, 7.0), (2.9, 2, 2.9), (np.uint8(200), 200, 200.0), (False, 0, 0.0),
    ("x", ValueError, ValueError), (None, TypeError, TypeError),
])
def test_host_conversions_are_int_and_float(value, as_int, as_float):
    for convert, expected in ((h.host_int64, as_int), (h.host_float, as_float)):
        if isinstance(expected, type):
            with pytest.raises(expected):
                convert(value)
        else:
            assert convert(value) == expected


def test_truth_values():
    assert [h.truthy(v) for v in ([], [0], None, 0.0, "a", np.float64(0))] == \
        [False, True, False, False, True, False]
    with pytest.raises(ValueError):
        h.truthy(np.array([1, 2]))


@pytest.mark.parametrize("entry, result", [
    ((1, 2), (1, 2)),
    (np.array([3.5, 4.5]), (3.5, 4.5)),
    ((v for v in "ab"), ("a", "b")),
    ([1], (ValueError, "need more than 1 value to unpack")),
    ([], (ValueError, "need more than 0 values to unpack")),
    ((1, 2, 3), (ValueError, "too many values to unpack (expected 2)")),
    (None, (TypeError, "cannot unpack non-iterable NoneType object")),
    (5.0, (TypeError, "cannot unpack non-iterable float object")),
])
def test_pair_unpacking(entry, result):
    if isinstance(result[0], type) and issubclass(result[0], Exception):
        with pytest.raises(result[0]) as e:
            h.unpack_pair(entry)
        assert str(e.value) == result[1]
    else:
        assert h.unpack_pair(entry) == result


@pytest.mark.parametrize("x, y, missing", [
    (0, 0, True), (0.0, -0.0, True), (np.float32(0), False, True),
    (0, 57, False), (57, 0, False), (1e-300, 0, False),
])
def test_missing_point(x, y, missing):
    assert h.is_missing_point(x, y) is missing


def test_score_keeps_the_integer_zero_apart():
    assert type(h.score_to_host(0.0, True)) is int
    assert type(h.score_to_host(0.0, False)) is float and h.score_to_host(0.25, False) == 0.25


@pytest.mark.parametrize("kind, host_type, text", [
    ("InvalidMask", mivra.InvalidMask, "Projection twisted!"),
    ("ValueError", ValueError, "bad value"),
    ("TypeError", TypeError, "bad type"),
    ("IndexError", IndexError, "list index out of range"),
    ("KeyError", KeyError, "'missing'"),
    ("OverflowError", OverflowError, "too big"),
    ("ZeroDivisionError", ZeroDivisionError, "float division by zero"),
    ("RuntimeError", RuntimeError, "failed"),
    ("builtin", ValueError, "from pybind"),
    ("logic", RuntimeError, "any other C++ error"),
])
def test_core_errors_reach_the_host_as_their_host_type(kind, host_type, text):
    message = "missing" if kind == "KeyError" else text
    with pytest.raises(host_type) as e:
        h.raise_core(kind, message)
    assert type(e.value) is host_type and str(e.value) == text
    assert h.catch_core_exception(kind, message) == (host_type.__name__, text)


def test_opencv_errors_become_cv2_error_with_the_same_text():
    with pytest.raises(cv2.error) as e:
        h.raise_core("cv", "no good")
    assert "no good" in str(e.value) and str(e.value).startswith("OpenCV(4")
    name, text = h.catch_core_exception("cv", "no good")
    assert name == "error" and text == str(e.value)


def test_guarded_runs_catch_the_exception_family_only():
    def raises(exc):
        def body():
            raise exc
        return body

    assert h.catch_exception_family(lambda: None) is None
    assert h.catch_exception_family(raises(ValueError("x"))) == ("ValueError", "x")
    assert h.catch_exception_family(raises(mivra.InvalidMask("m"))) == ("InvalidMask", "m")
    for passing in (KeyboardInterrupt, SystemExit, GeneratorExit):
        with pytest.raises(passing):
            h.catch_exception_family(raises(passing()))


@pytest.mark.parametrize("through_core", [False, True])
def test_printing_and_logging_from_worker_threads(capsys, caplog, through_core):
    caplog.set_level(logging.WARNING, logger="mivra")
    lines = ["line %d of a longer text" % i for i in range(40)]
    h.print_from_threads(lines, 6, through_core)
    out = capsys.readouterr().out.splitlines()
    expected = sorted("%s %d" % (line, t) for t in range(6) for line in lines)
    assert sorted(out) == expected  # every line whole, none lost
    assert sorted(r.getMessage() for r in caplog.records if r.name == "mivra") == expected


def test_printing_without_stdout_is_silent_like_print(monkeypatch):
    monkeypatch.setattr(sys, "stdout", None)
    print("nowhere")  # the host's own print does nothing then
    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", unraisable.append)
    h.print_line("nowhere")
    h.print_from_threads(["a line"], 2, True)
    assert unraisable == []


@pytest.fixture
def state(monkeypatch):
    def set_state(keypoints, image, max_x=1045, max_y=675):
        for name, value in [("_TEMPLATE_KEYPOINTS", keypoints), ("_TEMPLATE_IMAGE", image),
                            ("_TEMPLATE_MAX_X", max_x), ("_TEMPLATE_MAX_Y", max_y)]:
            monkeypatch.setattr(mivra, name, value)
    return set_state


def test_template_snapshot(state):
    state(None, None)
    snap = h.template_snapshot()
    assert not snap["keypoints_loaded"] and not snap["image_loaded"]
    assert (snap["max_x"], snap["max_y"]) == (1045.0, 675.0)
    image = np.zeros((680, 1050, 3), np.uint8)
    state([(5, 5), (10.5, np.float32(2))], image, 10.5, 5)
    snap = h.template_snapshot()
    assert snap["keypoints"] == [(5.0, 5.0), (10.5, 2.0)] and snap["image_loaded"]
    assert snap["image_shape"] == (680, 1050, 3) and snap["image_shares_memory"]
    assert (snap["max_x"], snap["max_y"]) == (10.5, 5.0)
    state([(1, 2, 3)], None)
    with pytest.raises(ValueError, match="too many values to unpack"):
        h.template_snapshot()


def test_core_pitch_template_is_the_fixture_template():
    from tests.fixtures import draw_template_image
    assert np.array_equal(h.draw_pitch_template(), draw_template_image())


def test_host_access_inside_a_no_host_code_section_is_refused():
    assert h.host_access_inside_no_host_code() == "refused"
