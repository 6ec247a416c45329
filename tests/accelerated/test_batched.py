"""Host surface of the batched and accelerated scorers: equality with the plain one-pass torch
sequence (scores, types, lines, records), the entry's paths, argument checks, the CUDA probe's
caches, the tensor warp and its single-frame score."""
import logging
import re

import cv2
import numpy as np
import pytest

import mivra
from tests.accelerated import plain_batch
from tests.fixtures import (TEMPLATE_KEYPOINTS, View, colour_template_image, render_frame,
                            run_python, shared_frame)

TK = [tuple(p) for p in TEMPLATE_KEYPOINTS]
SMALL = View("small_360", 640, 360, (527.0, 1010.0, 230.0), (527.0, 330.0), 62.0, 31)


def timing_masked(lines):
    return [re.sub(r"\d+\.\d{3}s", "T", l) for l in lines]


def candidates(truth, count, width, height):
    rng = np.random.default_rng(count)
    present = [i for i, p in enumerate(truth) if p != (0, 0)]
    sets = []
    while len(sets) < count:
        kind, s = len(sets) % 6, list(truth)
        if kind == 1:
            s = [(x + int(rng.integers(-5, 6)), y + int(rng.integers(-5, 6))) if (x, y) != (0, 0)
                 else (0, 0) for x, y in s]
        elif kind == 2:
            f = [0.97, 1.03][len(sets) % 2]
            s = [(int(width / 2 + (x - width / 2) * f), int(height / 2 + (y - height / 2) * f))
                 if (x, y) != (0, 0) else (0, 0) for x, y in s]
        elif kind == 3:
            s = [(0, 0)] * 32
            s[24], s[0], s[5], s[29] = (50, 30), (250, 30), (20, 170), (300, 170)  # a bowtie
        elif kind == 4:
            keep = set(present[:4])
            s = [p if i in keep else (0, 0) for i, p in enumerate(s)]
        elif kind == 5:
            keep = set(present[:3])
            s = [p if i in keep else (0, 0) for i, p in enumerate(s)]
        sets.append(s)
    return sets


def records_of(caplog):
    return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == "mivra"]


def run_both(sets, frames, template, capsys, caplog, device="cpu"):
    caplog.clear()
    capsys.readouterr()
    ours = mivra.evaluate_keypoints_batch_gpu(TK, sets, frames, template, device)
    ours_lines = capsys.readouterr().out.splitlines()
    ours_records = records_of(caplog)
    plain, plain_lines, plain_records = plain_batch.evaluate_keypoints_batch_gpu(
        TK, sets, frames, template, device)
    capsys.readouterr()
    return (ours, timing_masked(ours_lines), ours_records), (plain, timing_masked(plain_lines),
                                                              plain_records)


@pytest.mark.parametrize("count", [2, 8, 42])
def test_equals_the_plain_sequence(count, template_image, capsys, caplog):
    caplog.set_level(logging.DEBUG, logger="mivra")
    rendered = shared_frame(SMALL) if count == 42 else shared_frame("wide_centre_720")
    frame = rendered.image
    sets = candidates(rendered.keypoints, count, frame.shape[1], frame.shape[0])
    ours, plain = run_both(sets, [frame] * count, template_image, capsys, caplog)
    assert ours == plain
    assert all(type(s) is float for s in ours[0])
    assert sum(s > 0 for s in ours[0]) >= count // 4  # scores, not only rejections


@pytest.mark.parametrize("kind", ["green", "soft", "jpeg", "noise"])
def test_colour_templates_equal_the_plain_sequence(kind, template_image, capsys, caplog):
    # Grass and lines whose channels differ, blended edges, a JPEG's artefacts, noise on
    # every pixel (no constant areas: every pixel of every set through the ops); a
    # four-channel copy (a PNG with alpha) weighs the same three channels.
    caplog.set_level(logging.DEBUG, logger="mivra")
    colour = colour_template_image(template_image, kind)
    rendered = shared_frame("wide_centre_720")
    frame = rendered.image
    sets = candidates(rendered.keypoints, 8, frame.shape[1], frame.shape[0])
    ours, plain = run_both(sets, [frame] * 8, colour, capsys, caplog)
    assert ours == plain
    assert sum(s > 0 for s in ours[0]) >= 2
    if kind == "green":
        with_alpha = cv2.cvtColor(colour, cv2.COLOR_BGR2BGRA)
        with_alpha[:, :, 3] = np.arange(with_alpha.shape[1], dtype=np.uint8)
        assert run_both(sets, [frame] * 8, with_alpha, capsys, caplog) == (ours, ours)


def for_frame(sets, frame, template, capsys, caplog):
    caplog.clear()
    capsys.readouterr()
    scores = mivra.evaluate_keypoints_batch_for_frame(TK, sets, frame, template, "cpu")
    return scores, timing_masked(capsys.readouterr().out.splitlines()), records_of(caplog)


@pytest.mark.parametrize("layout", ["five channels", "hundreds of channels", "channels first"])
def test_templates_of_more_channels_give_their_result_lines_and_records(layout, template_image,
                                                                       capsys, caplog):
    # The batch's grey reads channels 0 to 2: a template of more channels scores as its first
    # three, the others unsampled (48 sets of 1080p sampled in 300 channels took minutes).
    # Channels first is 3 rows of 1050 "channels", more than an image holds: the error record
    # and the single-frame score of every set.
    caplog.set_level(logging.DEBUG, logger="mivra")
    rendered = shared_frame("wide_centre_1080")
    frame = rendered.image
    sets = candidates(rendered.keypoints, 48, frame.shape[1], frame.shape[0])
    colour = colour_template_image(template_image, "green")
    if layout == "channels first":
        template = np.ascontiguousarray(colour.transpose(2, 0, 1))
    else:
        extra = 2 if layout == "five channels" else 297
        noise = np.random.default_rng(extra).integers(0, 256, (*colour.shape[:2], extra),
                                                      dtype=np.uint8)
        template = np.dstack([colour, noise])
    ours = for_frame(sets, frame, template, capsys, caplog)
    if layout != "channels first":
        assert ours == for_frame(sets, frame, colour, capsys, caplog)
        assert sum(s > 0 for s in ours[0]) >= 8
        return
    scores, lines = [], []
    for s in sets:
        scores.append(mivra.evaluate_keypoints_for_frame(TK, s, frame, template))
        lines += capsys.readouterr().out.splitlines()
    assert ours == (scores, ["[Batch For Frame] Preparation: T for 48 candidates",
                             "[Batch GPU] Step 1 (Homographies): T for 48 candidates", *lines,
                             "[Batch For Frame] GPU batch call: T"],
                    [("ERROR", "Batch GPU evaluation failed: template of 1050 channels, falling "
                               "back to sequential CPU")])


def test_frames_of_another_size_and_the_fallback_equal_the_plain_sequence(template_image, capsys,
                                                                          caplog):
    caplog.set_level(logging.DEBUG, logger="mivra")
    rendered = shared_frame(SMALL)
    frame = rendered.image
    other = cv2.resize(frame, (600, 360))
    sets = candidates(rendered.keypoints, 3, 640, 360)
    sets[2] = sets[0]
    ours, plain = run_both(sets, [frame, frame, other], template_image, capsys, caplog)
    assert ours == plain
    assert [level for level, _ in ours[2]] == ["WARNING"]
    # A device libtorch refuses: the error record, then the single-frame score of every set.
    ours, plain = run_both(sets, [frame] * 3, template_image, capsys, caplog, device="bogus")
    assert ours == plain
    assert ours[2][0][1].startswith("Batch GPU evaluation failed: Expected one of cpu, cuda")


def test_bad_input_takes_the_fallback(template_image, capsys, caplog):
    caplog.set_level(logging.DEBUG, logger="mivra")
    rendered = shared_frame(SMALL)
    frame = rendered.image
    good = rendered.keypoints
    nan = [(float("nan"), float("nan")) if p != (0, 0) else p for p in good]
    huge = [(10 ** 30, 5) if p != (0, 0) else p for p in good]
    for sets in ([good, nan], [good, huge], [good, [(1, 2, 3)] * 32]):
        ours, plain = run_both(sets, [frame] * 2, template_image, capsys, caplog)
        assert ours[0] == plain[0]
        assert ours[1] == plain[1]
    # A set that is not a list fails the batch; the fallback's scorer refuses it and its error
    # reaches the caller.
    for bad in (None, 5, tuple(good)):
        with pytest.raises(TypeError) as e:
            mivra.evaluate_keypoints_batch_gpu(TK, [good, bad], [frame] * 2, template_image, "bogus")
        assert str(e.value) == ("Argument 'frame_keypoints' has incorrect type (expected list, "
                                f"got {type(bad).__name__})")


def test_an_interrupt_while_reading_an_entry_reaches_the_caller(template_image):
    # The entry is subscribed once: its interrupt is neither dropped nor followed by a retry.
    class Entry:
        calls = 0

        def __getitem__(self, index):
            Entry.calls += 1
            if Entry.calls == 1:
                raise KeyboardInterrupt
            return 0

    rendered = shared_frame(SMALL)
    keypoints = [Entry()] + list(rendered.keypoints)[1:]
    with pytest.raises(KeyboardInterrupt):
        mivra.evaluate_keypoints_batch_gpu(TK, [keypoints], [rendered.image], template_image, "cpu")
    assert Entry.calls == 1


@pytest.mark.parametrize("args, kwargs, text", [
    ((TK, [], ()), {"floor_markings_template": None}, "Argument 'frames' has incorrect type (expected list, got tuple)"),
    ((None, [], []), {"floor_markings_template": None}, "Argument 'template_keypoints' has incorrect type (expected list, got NoneType)"),
    ((TK, type("L", (list,), {})(), []), {"floor_markings_template": None}, "Argument 'frame_keypoints_list' has incorrect type (expected list, got L)"),
    ((TK, [], [], None, None), {}, "Argument 'device' has incorrect type (expected str, got NoneType)"),
    ((TK, [], []), {}, "evaluate_keypoints_batch_gpu() takes at least 4 positional arguments (3 given)"),
])
def test_batch_gpu_argument_checks(args, kwargs, text):
    with pytest.raises(TypeError) as e:
        mivra.evaluate_keypoints_batch_gpu(*args, **kwargs)
    assert str(e.value) == text


def test_batch_gpu_accepts_four_positional_and_device_by_keyword(template_image):
    assert mivra.evaluate_keypoints_batch_gpu(TK, [], [], template_image, device="cpu") == []


def test_batch_for_frame_paths(template_image, capsys, caplog):
    caplog.set_level(logging.DEBUG, logger="mivra")
    rendered = shared_frame(SMALL)
    frame, truth = rendered.image, rendered.keypoints
    f = mivra.evaluate_keypoints_batch_for_frame
    capsys.readouterr()
    assert f(TK, [], frame, template_image) == []
    assert capsys.readouterr().out == ""
    one = f(TK, [truth], frame, template_image, "cpu", 1)
    out = capsys.readouterr().out.splitlines()
    assert one == [mivra.evaluate_keypoints_for_frame(TK, truth, frame, template_image)]
    assert [l for l in out if l.startswith("[")] == timing_masked_one(out)
    sets = candidates(truth, 3, 640, 360)
    results = {b: f(TK, sets, frame, template_image, device="cpu", batch_size=b) for b in (1, 32, 1000)}
    assert results[1] == results[32] == results[1000]
    assert results[32] == mivra.evaluate_keypoints_batch_gpu(TK, sets, [frame] * 3, template_image, "cpu")
    lines = capsys.readouterr().out.splitlines()
    assert lines[0].startswith("[Batch For Frame] Preparation: ") and lines[0].endswith("s for 3 candidates")
    # The batch fails and its own fallback raises (a tuple set): the warning, then set by set.
    caplog.clear()
    mixed = [sets[0], tuple(sets[1]), sets[2]]
    scores = f(TK, mixed, frame, template_image, device="bogus")
    single = [mivra.evaluate_keypoints_for_frame(TK, s, frame, template_image) for s in (sets[0], sets[2])]
    assert scores == [single[0], 0.0, single[1]]
    records = [r for r in records_of(caplog) if r[0] != "INFO"]
    assert records[0][0] == "ERROR"
    assert records[1] == ("WARNING", "Batch GPU evaluation failed: Argument 'frame_keypoints' has "
                          "incorrect type (expected list, got tuple), falling back to sequential")
    assert records[2] == ("DEBUG", "Error evaluating keypoints: Argument 'frame_keypoints' has "
                          "incorrect type (expected list, got tuple)")


def timing_masked_one(lines):
    assert len(lines) == 1 and re.fullmatch(r"\[Single eval\] Time: \d+\.\d{3}s", lines[0])
    return lines


def test_opencv_cuda_probe_caches_in_a_fresh_process():
    result = run_python("""
        import logging, cv2, mivra
        from tests.fixtures import TEMPLATE_KEYPOINTS, draw_template_image, render_frame
        records = []
        class H(logging.Handler):
            def emit(self, r): records.append(r.getMessage())
        logging.getLogger("mivra").addHandler(H()); logging.getLogger("mivra").setLevel(1)
        r = render_frame("wide_centre_720"); t = draw_template_image(); tk = list(TEMPLATE_KEYPOINTS)
        slots = ["_template_gpumat_cache", "_template_cache_key", "_cuda_available_cache",
                 "_cuda_module_cache", "_frame_gpumat_reusable", "_frame_gpumat_size"]
        assert all(getattr(mivra, s) is None for s in slots)
        for _ in range(2):
            s = mivra.evaluate_keypoints_for_frame_opencv_cuda(tk, r.keypoints, r.image, t, "cpu")
            assert s == mivra.evaluate_keypoints_for_frame(tk, r.keypoints, r.image, t)
        assert mivra._cuda_available_cache is False
        assert mivra._cuda_module_cache is cv2.cuda
        assert all(getattr(mivra, s) is None for s in slots if s not in slots[2:4])
        assert records == [], records
        try:
            mivra.evaluate_keypoints_for_frame_opencv_cuda(tk, r.keypoints, r.image, t, None)
        except TypeError as e:
            assert str(e) == "Argument 'device' has incorrect type (expected str, got NoneType)"
        print("ok")
    """)
    assert result.stdout.strip().endswith("ok"), result.stderr


def test_the_chain_leaves_the_probe_caches_as_its_host_calls_would():
    """A search of one candidate reaches the OpenCV-CUDA scorer inside the core; the module's
    cache slots then read as after that scorer's own host call. More candidates take the
    batched path, which probes nothing."""
    result = run_python("""
        import io, contextlib, cv2, mivra
        from tests.fixtures import TEMPLATE_KEYPOINTS, draw_template_image, render_frame
        r = render_frame("wide_centre_720")
        mivra._initialize_template_variables(TEMPLATE_KEYPOINTS, draw_template_image())
        kps = [tuple(p) for p in r.keypoints]
        with contextlib.redirect_stdout(io.StringIO()):
            mivra.evaluate_keypoints_candidates_parallel(3, [kps, kps], [0, 1], r.image)
            assert mivra._cuda_available_cache is None
            found = mivra.evaluate_keypoints_candidates_parallel(3, [kps], [0], r.image)
        assert found[0] is True, found
        assert mivra._cuda_available_cache is False
        assert mivra._cuda_module_cache is cv2.cuda
        print("ok")
    """)
    assert result.stdout.strip().endswith("ok"), result.stderr


def test_warp_image_pytorch(caplog):
    caplog.set_level(logging.DEBUG, logger="mivra")
    identity = np.eye(3)
    grey = np.full((4, 5), 7, np.uint8)
    assert mivra.warp_image_pytorch(grey, identity, 6, 3, "cpu").shape == (3, 6)
    assert mivra.warp_image_pytorch(grey[..., None], identity, 6, 3, "cpu").shape == (3, 6)
    colour = mivra.warp_image_pytorch(np.full((4, 5, 3), 7, np.uint8), identity, 640.9, 3)
    assert colour.shape == (3, 640, 3) and colour.dtype == np.uint8
    ramp = np.array([[127.0, 128.0], [127.0, 128.0]])
    shift = np.array([[1.0, 0, -0.9], [0, 1, 0], [0, 0, 1]])
    assert mivra.warp_image_pytorch(ramp, shift, 1, 2, "cpu")[0, 0] == 127
    assert records_of(caplog) == []
    for bad, name, expected in (("a", "output_width", "int"), (None, "device", "str")):
        args = [grey, identity, 6, 3, "cpu"]
        args[2 if name == "output_width" else 4] = bad
        with pytest.raises(TypeError) as e:
            mivra.warp_image_pytorch(*args)
        assert str(e.value) == (f"Argument '{name}' has incorrect type (expected {expected}, "
                                f"got {type(bad).__name__})")
    singular = np.zeros((3, 3))
    out = mivra.warp_image_pytorch(grey, singular, 5, 4, "cpu")
    assert np.array_equal(out, cv2.warpPerspective(grey, singular, (5, 4)))
    level, message = records_of(caplog)[0]
    assert level == "ERROR" and message.startswith("PyTorch warping failed: linalg.inv")
    assert message.endswith(", falling back to OpenCV")
    caplog.clear()
    # A nested list: the tensor path refuses it, then OpenCV's warp is called with the list.
    nested = [[1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, 1.0]]
    with pytest.raises(cv2.error):
        mivra.warp_image_pytorch(grey, nested, 5, 4, "cpu")
    assert records_of(caplog) == [("ERROR", "PyTorch warping failed: expected np.ndarray (got list), "
                                            "falling back to OpenCV")]


def test_evaluate_keypoints_for_frame_gpu(template_image, caplog):
    caplog.set_level(logging.DEBUG, logger="mivra")
    rendered = shared_frame(SMALL)
    frame, truth = rendered.image, rendered.keypoints
    f = mivra.evaluate_keypoints_for_frame_gpu
    score = f(TK, truth, frame, template_image)
    assert 0.0 < score < 1.0
    assert f(TK, truth, frame, template_image, device="cpu") == score
    three = [p if i in (0, 5, 24) else (0, 0) for i, p in enumerate(truth)]
    assert f(TK, three, frame, template_image) == 0.0
    assert records_of(caplog) == []
    # A frame the line detection refuses: the error record, then the single-frame score.
    grey_frame = cv2.cvtColor(frame, cv2.COLOR_BGR2GRAY)
    assert f(TK, truth, grey_frame, template_image) == 0.0
    assert records_of(caplog)[0][1].startswith("GPU evaluation failed: ")


def test_plain_sequence_equality_holds_under_the_default_cpu_capability(monkeypatch):
    env_code = """
        import os, logging, io, contextlib
        import mivra
        from tests.accelerated import plain_batch
        from tests.accelerated.test_batched import SMALL, TK, candidates
        from tests.fixtures import draw_template_image, render_frame
        r = render_frame(SMALL); t = draw_template_image()
        sets = candidates(r.keypoints, 6, 640, 360)
        with contextlib.redirect_stdout(io.StringIO()):
            ours = mivra.evaluate_keypoints_batch_gpu(TK, sets, [r.image] * 6, t, "cpu")
        plain = plain_batch.evaluate_keypoints_batch_gpu(TK, sets, [r.image] * 6, t, "cpu")[0]
        assert ours == plain, (ours, plain)
        print("ok")
    """
    monkeypatch.setenv("ATEN_CPU_CAPABILITY", "default")
    result = run_python(env_code, timeout=300)
    assert result.stdout.strip().endswith("ok"), result.stderr


def test_evaluate_keypoints_for_frame_gpu_takes_what_it_does_not_declare(template_image, capsys,
                                                                         caplog):
    # No declared argument types: tuples of pairs are walked and indexed as lists are.
    caplog.set_level(logging.DEBUG, logger="mivra")
    rendered = shared_frame(SMALL)
    frame, truth = rendered.image, rendered.keypoints
    f = mivra.evaluate_keypoints_for_frame_gpu
    score = f(TK, truth, frame, template_image, "cpu")
    assert f(tuple(TK), tuple(truth), frame, template_image, "cpu") == score
    assert records_of(caplog) == [] and capsys.readouterr().out == ""
    # A device that is not a str passes the device choice unchanged and meets the warp's
    # argument check, which this function's handler answers with the single-frame score.
    single = mivra.evaluate_keypoints_for_frame(TK, truth, frame, template_image)
    single_lines = capsys.readouterr().out
    for device, name in ((None, "NoneType"), (5, "int")):
        assert f(TK, truth, frame, template_image, device) == single
        assert capsys.readouterr().out == single_lines
        assert records_of(caplog) == [
            ("ERROR", f"GPU evaluation failed: Argument 'device' has incorrect type (expected "
                      f"str, got {name}), falling back to CPU")]
        caplog.clear()
        # Too few pairs end before the warp: 0.0, nothing logged.
        three = [p if i in (0, 5, 24) else (0, 0) for i, p in enumerate(truth)]
        assert f(TK, three, frame, template_image, device) == 0.0
        assert records_of(caplog) == []


def test_ctrl_c_stops_every_pixel_through_the_ops_between_bands():
    # A template without areas of one colour sends every pixel of every set through the ops:
    # twenty-four 4K sets take seconds, so the signal (a third of a second in) arrives inside. The
    # call raises KeyboardInterrupt before its Step 2 line, and its threads are gone.
    r = run_python("""
        import contextlib, io, signal, time
        import cv2
        import mivra
        from tests.fixtures import TEMPLATE_KEYPOINTS, colour_template_image, render_frame
        from tests.fixtures.process import settled_thread_count as threads, sigint_timer

        signal.signal(signal.SIGINT, signal.default_int_handler)
        rendered = render_frame("wide_centre_1080")
        frame = cv2.resize(rendered.image, (3840, 2160))
        truth = [(2 * x, 2 * y) for x, y in rendered.keypoints]
        template = colour_template_image(kind="noise")
        tk = list(TEMPLATE_KEYPOINTS)
        with contextlib.redirect_stdout(io.StringIO()):  # the pools' and libraries' threads
            mivra.evaluate_keypoints_batch_gpu(tk, [truth] * 2, [frame[:720, :1280]] * 2,
                                               template, device="cpu")
        before = threads()
        timer, sent = sigint_timer(0.3)
        out = io.StringIO()
        timer.start()
        outcome = "finished"
        try:
            with contextlib.redirect_stdout(out):
                mivra.evaluate_keypoints_batch_gpu(tk, [truth] * 24, [frame] * 24, template,
                                                   device="cpu")
        except KeyboardInterrupt:
            outcome = "interrupted"
        late = time.monotonic() - sent[0]
        timer.join()
        print(outcome, "Step 2" in out.getvalue(), threads() - before, "%.3f" % late)
        """, timeout=300)
    assert r.returncode == 0, r.stderr
    words = r.stdout.split()
    assert words[:3] == ["interrupted", "False", "0"], r.stdout
    print("KeyboardInterrupt %s s after the signal" % words[3])
