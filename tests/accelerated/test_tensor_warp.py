"""The tensor warp and its single-frame score against their plain sequence, at output sizes
that split into uneven row bands and at the narrowest shapes; templates of every layout;
Ctrl-C during a long warp."""
import logging

import cv2
import numpy as np
import pytest

import mivra
from tests.accelerated import plain_single
from tests.fixtures import (TEMPLATE_KEYPOINTS, colour_template_image, draw_template_image,
                            run_python, shared_frame)

TK = [tuple(p) for p in TEMPLATE_KEYPOINTS]


def records_of(caplog):
    return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == "mivra"]


def view(out_w, out_h):
    """Template corners to a trapezoid past the output's top and sides."""
    corners = np.float32([[0, 0], [1049, 0], [1049, 679], [0, 679]])
    w, h = out_w, out_h
    return cv2.getPerspectiveTransform(
        corners, np.float32([[0.3 * w, -0.1 * h], [0.8 * w, -0.3 * h], [1.1 * w, 0.9 * h],
                             [-0.2 * w, 1.2 * h]]))


@pytest.mark.parametrize("out_w, out_h", [(1283, 721), (70001, 1), (1, 200001), (3, 100003),
                                          (7, 9)],
                         ids=["uneven bands", "one row", "one column", "tall and thin",
                              "below a band"])
@pytest.mark.parametrize("kind", ["grey", "colour"])
def test_warp_equals_the_plain_sequence(out_w, out_h, kind):
    template = colour_template_image()
    if kind == "grey":
        template = cv2.cvtColor(template, cv2.COLOR_BGR2GRAY)
    homography = view(out_w, out_h)
    expected = plain_single.warp(template, homography, out_w, out_h)
    assert np.count_nonzero(expected) > 0
    ours = mivra.warp_image_pytorch(template, homography, out_w, out_h, "cpu")
    assert ours.shape == expected.shape and np.array_equal(ours, expected)


@pytest.mark.parametrize("size", [(1283, 721), (1920, 1080)])
@pytest.mark.parametrize("kind", ["grey", "colour"])
def test_score_equals_the_plain_sequence(size, kind, capsys, caplog):
    caplog.set_level(logging.DEBUG, logger="mivra")
    rendered = shared_frame("right_half_1080")
    w, h = size
    frame = cv2.resize(rendered.image, (w, h), interpolation=cv2.INTER_LINEAR)
    truth = [(int(x * w / 1920), int(y * h / 1080)) if (x, y) != (0, 0) else (0, 0)
             for x, y in rendered.keypoints]
    template = draw_template_image() if kind == "grey" else colour_template_image()
    ours = mivra.evaluate_keypoints_for_frame_gpu(TK, truth, frame, template, "cpu")
    assert ours > 0.0 and records_of(caplog) == [] and capsys.readouterr().out == ""
    assert (ours, []) == plain_single.score(TK, truth, frame, template)


def template_of_layout(layout):
    grey = draw_template_image()[..., 0]
    if layout == "grey":
        return grey
    if layout == "BGRA":
        return cv2.cvtColor(draw_template_image(), cv2.COLOR_BGR2BGRA)
    if layout == "five channels":
        return np.dstack([grey] * 5)
    if layout == "channels first":
        return np.ascontiguousarray(draw_template_image().transpose(2, 0, 1))
    channels = int(layout.split()[0])
    return np.random.default_rng(channels).integers(0, 256, (40, 60, channels), dtype=np.uint8)


@pytest.mark.parametrize("layout", ["grey", "BGRA", "five channels", "channels first",
                                    "513 channels", "1024 channels"])
def test_template_layouts_give_the_sequences_result_and_lines(layout, capsys, caplog):
    # Any other channel count than 3 or 4 meets the grey conversion's refusal: the error
    # record, then the single-frame score's lines and result. Channels first is 3 rows of
    # 1050 "channels", hundreds of which no longer take seconds each.
    caplog.set_level(logging.DEBUG, logger="mivra")
    rendered = shared_frame("right_half_720")
    frame, truth = rendered.image, rendered.keypoints
    template = template_of_layout(layout)
    capsys.readouterr()
    ours = mivra.evaluate_keypoints_for_frame_gpu(TK, truth, frame, template, "cpu")
    ours_out, ours_records = capsys.readouterr().out, records_of(caplog)
    channels = 1 if template.ndim == 2 else template.shape[2]
    if channels <= 8:
        expected, records = plain_single.score(TK, truth, frame, template)
    else:
        # The plain sequence's float image of them would take gigabytes; its refusal comes
        # from the grey conversion of an 8-bit image of that layout.
        with pytest.raises(cv2.error) as refusal:
            cv2.cvtColor(np.zeros((*frame.shape[:2], channels), np.uint8), cv2.COLOR_BGR2GRAY)
        records = [("ERROR", f"GPU evaluation failed: {refusal.value}, falling back to CPU")]
        expected = mivra.evaluate_keypoints_for_frame(TK, truth, frame, template)
    assert (ours, ours_records, ours_out) == (expected, records, capsys.readouterr().out)
    assert (layout == "BGRA") == (ours_records == [])


def test_ctrl_c_stops_a_long_warp_between_bands():
    # A 144-megapixel warp takes seconds on every core: the signal a fifth of a second in
    # arrives inside; KeyboardInterrupt, and the bands' threads are gone.
    r = run_python("""
        import signal
        import numpy as np
        import mivra
        from tests.fixtures import draw_template_image
        from tests.fixtures.process import interrupted_call, settled_thread_count as threads

        signal.signal(signal.SIGINT, signal.default_int_handler)
        template = draw_template_image()[..., 0]
        view = np.array([[11.0, 0.5, 30.0], [0.2, 17.0, -40.0], [0.0, 0.0004, 1.0]])
        mivra.warp_image_pytorch(template, view, 640, 480, "cpu")
        before = threads()
        outcome, late = interrupted_call(
            0.2, lambda: mivra.warp_image_pytorch(template, view, 12000, 12000, "cpu"))
        print(outcome, threads() - before, "%.3f" % late)
        """, timeout=300)
    assert r.returncode == 0, r.stderr
    words = r.stdout.split()
    assert words[:2] == ["interrupted", "0"], r.stdout
    print("KeyboardInterrupt %s s after the signal" % words[2])


def test_ctrl_c_stops_a_large_warp_at_any_moment():
    # 8K to 8K: converting the image to float32 and sampling each take a good part of the
    # call. The signal at a few moments of an uninterrupted call's time `whole` stops it long
    # before the rest of the call would have run; the bound is generous (a slow machine's
    # call takes over a second). A call that ends before its signal (a busy machine's calls
    # vary) makes `whole` that call's time, and the moment is tried again.
    r = run_python("""
        import signal, time
        import numpy as np
        import mivra
        from tests.fixtures.process import interrupted_call, settled_thread_count as threads

        signal.signal(signal.SIGINT, signal.default_int_handler)
        image = np.random.default_rng(8).integers(0, 256, (4320, 7680, 3), dtype=np.uint8)
        view = np.array([[0.9, 0.05, 30.0], [0.02, 0.95, -40.0], [1e-5, 2e-5, 1.0]])
        mivra.warp_image_pytorch(image, view, 7680, 4320, "cpu")  # first-use checks, pages
        start = time.monotonic()
        mivra.warp_image_pytorch(image, view, 7680, 4320, "cpu")
        whole = time.monotonic() - start
        before = threads()
        for share in (0.05, 0.35, 0.65):
            for attempt in range(5):
                outcome, late = interrupted_call(
                    share * whole, lambda: mivra.warp_image_pytorch(image, view, 7680, 4320, "cpu"))
                if outcome != "early":
                    break
                whole = late
            print(outcome, late < max(0.25, whole / 3), threads() - before,
                  "%.2f:%.3f/%.3f" % (share, late, whole))
        """, timeout=300)
    assert r.returncode == 0, r.stderr
    rows = [line.split() for line in r.stdout.splitlines()]
    assert [row[:3] for row in rows] == [["interrupted", "True", "0"]] * 3, r.stdout
    print("KeyboardInterrupt (share of the call: s after the signal / s of the call):",
          " ".join(row[3] for row in rows))
