"""The template loader and the process-wide template state."""
import logging
import pathlib

import cv2
import numpy as np
import pytest

import mivra
from tests.fixtures import draw_template_image, run_python, write_template_png

ARG_TYPE = "Argument 'template_image_path' has incorrect type (expected str, got {})"


@pytest.fixture
def template_path(tmp_path):
    return write_template_png(str(tmp_path))


def test_load_returns_the_image_and_the_constant_itself_and_logs_two_records(template_path, caplog):
    caplog.set_level(logging.DEBUG)
    image, keypoints = mivra.load_template_from_file(template_image_path=template_path)
    assert keypoints is mivra.TEMPLATE_KEYPOINTS
    assert type(image) is np.ndarray and image.dtype == np.uint8
    assert np.array_equal(image, draw_template_image()) and image.flags.writeable
    assert [(r.name, r.levelname, r.getMessage()) for r in caplog.records] == [
        ("mivra", "INFO", "Loaded template image: " + template_path),
        ("mivra", "INFO", "Using TEMPLATE_KEYPOINTS constant with 32 keypoints"),
    ]


class StrSubclass(str):
    pass


@pytest.mark.parametrize("arg, type_name", [
    (pathlib.Path("/nonexistent.png"), "PosixPath"),
    (None, "NoneType"),
    (StrSubclass("/nonexistent.png"), "StrSubclass"),
    (b"/nonexistent.png", "bytes"),
])
def test_load_refuses_anything_but_a_str(arg, type_name):
    with pytest.raises(TypeError) as e:
        mivra.load_template_from_file(arg)
    assert str(e.value) == ARG_TYPE.format(type_name)


def test_load_argument_count_errors():
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'template_image_path'"):
        mivra.load_template_from_file()
    with pytest.raises(TypeError, match=r"takes 1 positional argument but 2 were given"):
        mivra.load_template_from_file("a", "b")


@pytest.mark.parametrize("table, message", [
    (None, "Could not load template image from {missing}"),
    ([], "Could not load template image from {missing}"),  # the image is read first
])
def test_load_of_a_missing_file(tmp_path, monkeypatch, caplog, table, message):
    if table is not None:
        monkeypatch.setattr(mivra, "TEMPLATE_KEYPOINTS", table)
    missing = str(tmp_path / "nothing here.png")
    caplog.set_level(logging.DEBUG)
    with pytest.raises(ValueError) as e:
        mivra.load_template_from_file(missing)
    assert str(e.value) == message.format(missing=missing)
    assert caplog.records == []


def test_load_of_an_undecodable_file(tmp_path):
    path = tmp_path / "broken.png"
    path.write_bytes(b"not a png at all")
    with pytest.raises(ValueError, match="Could not load template image from "):
        mivra.load_template_from_file(str(path))


@pytest.mark.parametrize("table, message", [
    ([], "TEMPLATE_KEYPOINTS constant is empty. Please define keypoints in keypoint_evaluation"),
    ([(1, 1)] * 3, "TEMPLATE_KEYPOINTS must have at least 4 keypoints, found 3"),
])
def test_load_checks_the_table_read_at_call_time(template_path, monkeypatch, table, message):
    monkeypatch.setattr(mivra, "TEMPLATE_KEYPOINTS", table)
    with pytest.raises(ValueError) as e:
        mivra.load_template_from_file(template_path)
    assert str(e.value) == message


def test_load_with_a_replaced_table_returns_that_table(template_path, monkeypatch):
    table = [(1, 1)] * 4
    monkeypatch.setattr(mivra, "TEMPLATE_KEYPOINTS", table)
    assert mivra.load_template_from_file(template_path)[1] is table


@pytest.fixture
def empty_state(monkeypatch):
    """A template state as at load (the host may assign module state; the system never
    resets it itself)."""
    for name, value in [("_TEMPLATE_KEYPOINTS", None), ("_TEMPLATE_IMAGE", None),
                        ("_TEMPLATE_MAX_X", 1045), ("_TEMPLATE_MAX_Y", 675)]:
        monkeypatch.setattr(mivra, name, value)


WARNING_NO_IMAGE = "Warning: Template image not provided, some validation may be skipped\n"


@pytest.mark.parametrize("keypoints, max_x, max_y, printed", [
    ([(0, 0), (10, 20), (30, -5)], 10, 20, ""),
    ([(0, 0)] * 4, 1045, 675, ""),
    ([], 1045, 675, ""),
    ([(0.5, 3.0), (0.0, 9.0), (-1, 50)], 0.5, 3.0, ""),
    ([(7, 1), (3, 9)], 7, 9, ""),  # maxima taken independently
    ([(1, 2), (1, 2, 3)], 1045, 675,
     "Warning: Could not load template: too many values to unpack (expected 2)\n"),
    ([(1, 2), (1,)], 1045, 675, "Warning: Could not load template: need more than 1 value to unpack\n"),
    ([(1, 2), None], 1045, 675,
     "Warning: Could not load template: cannot unpack non-iterable NoneType object\n"),
    ([(1, 2), ("a", 3)], 1045, 675,
     "Warning: Could not load template: '>' not supported between instances of 'str' and 'int'\n"),
])
def test_first_call_with_keypoints_and_image(empty_state, capsys, keypoints, max_x, max_y, printed):
    image = np.zeros((4, 4, 3), np.uint8)
    assert mivra._initialize_template_variables(keypoints, image) is None
    assert mivra._TEMPLATE_KEYPOINTS is keypoints and mivra._TEMPLATE_IMAGE is image
    assert (mivra._TEMPLATE_MAX_X, mivra._TEMPLATE_MAX_Y) == (max_x, max_y)
    assert type(mivra._TEMPLATE_MAX_X) is type(max_x)
    assert capsys.readouterr().out == printed


def test_keyboard_interrupt_passes_through(empty_state):
    class Interrupting:
        def __len__(self):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        mivra._initialize_template_variables(Interrupting(), None)


def test_arguments_of_the_state_functions():
    with pytest.raises(TypeError, match=r"takes from 0 to 2 positional arguments but 3 were given"):
        mivra._initialize_template_variables(None, None, None)
    with pytest.raises(TypeError, match=r"got an unexpected keyword argument 'keypoints'"):
        mivra._initialize_template_variables(keypoints=None)
    with pytest.raises(TypeError, match=r"takes 0 positional arguments but 1 was given"):
        mivra._optimize_opencv_threading(1)


def test_life_cycle_of_the_state_in_a_fresh_process(tmp_path):
    path = write_template_png(str(tmp_path))
    r = run_python("""
        import cv2, mivra
        cv2.setNumThreads(4)
        print("1", mivra._initialize_template_variables(None, None))
        print(mivra._TEMPLATE_KEYPOINTS is mivra.TEMPLATE_KEYPOINTS, mivra._TEMPLATE_IMAGE,
              mivra._TEMPLATE_MAX_X, mivra._TEMPLATE_MAX_Y, mivra._OPENCV_THREADS_INITIALIZED,
              cv2.getNumThreads())
        cv2.setNumThreads(3)  # a set-up that succeeded is not repeated
        mivra._optimize_opencv_threading()
        print("2"); mivra._initialize_template_variables([(1, 1)] * 4, None)
        print(mivra._TEMPLATE_KEYPOINTS is mivra.TEMPLATE_KEYPOINTS, cv2.getNumThreads())
        image, keypoints = mivra.load_template_from_file(%r)
        print("3"); mivra._initialize_template_variables(keypoints, image)
        print(mivra._TEMPLATE_IMAGE is image)
        other = image.copy()
        print("4"); mivra._initialize_template_variables([(9, 9)] * 4, other)
        print(mivra._TEMPLATE_IMAGE is image, mivra._TEMPLATE_KEYPOINTS is mivra.TEMPLATE_KEYPOINTS,
              mivra._TEMPLATE_MAX_X, mivra._TEMPLATE_MAX_Y)
    """ % path)
    assert r.returncode == 0, r.stderr
    warning = WARNING_NO_IMAGE.strip()
    assert r.stdout.splitlines() == [
        warning, "1 None",
        "True None 1045 675 True 1",
        "2", warning,
        "True 3",
        "3",
        "True",
        "4",
        "True True 1045 675",
    ]
