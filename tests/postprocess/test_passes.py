import collections
import os
import sys
import threading

import numpy as np
import pytest

import mivra
from tests.fixtures import colour_template_image
from tests.fixtures.process import run_python
from tests.postprocess import plain_sequence
from tests.postprocess.conftest import VIEWS, Record, batch, copies, normalised


@pytest.mark.parametrize("num_workers,colour", [(1, False), (3, False), (8, False), (3, True)])
def test_passes_equal_the_tasks_one_by_one(template_state, monkeypatch, capsys, num_workers,
                                           colour):
    if colour:  # a template whose channels differ takes every scorer's colour path
        monkeypatch.setattr(mivra, "_TEMPLATE_IMAGE", colour_template_image(template_state))
    # Six records, five frames: the last record has no image.
    records, frames = batch(6)
    frames = frames[:5]
    plain_records = copies(records)
    capsys.readouterr()
    plain_results = plain_sequence.calculate_and_adjust(plain_records, 1280, 720, frames, 7)
    plain_sequence.fix(plain_records, plain_results, 1280, 720, frames)
    plain_lines = normalised(capsys.readouterr().out)

    results = mivra.calculate_and_adjust_keypoints(records, 1280, 720, frames, 7, num_workers)
    returned = mivra.fix_keypoints(records, results, 1280, 720, frames, 7, num_workers)
    lines = normalised(capsys.readouterr().out)

    assert results == plain_results
    assert [type(r[1]) for r in results] == [type(r[1]) for r in plain_results]
    assert returned is not records and all(a is b for a, b in zip(returned, records))
    assert [r.keypoints for r in records] == [r.keypoints for r in plain_records]
    if num_workers > 1:
        plain_lines.append("Processing 6 frames in parallel using %d workers..." % num_workers)
    assert collections.Counter(lines) == collections.Counter(plain_lines)
    # The choice lines come last, in frame order, from the calling thread.
    assert lines[-6:] == plain_lines[-7:-1] if num_workers > 1 else lines[-6:] == plain_lines[-6:]


def sections(lines):
    """The printed lines by pass and phase, each as a multiset (tasks on a pool interleave)."""
    marks = ("Generating sparse keypoints", "Evaluating sparse and calculated", "Choosing best")
    cuts = [next(i for i, line in enumerate(lines) if line.startswith(m)) for m in marks]
    return [collections.Counter(lines[a:b]) for a, b in zip([0] + cuts, cuts + [len(lines)])]


@pytest.mark.parametrize("num_workers", [1, 4])
def test_whole_call_prints_each_frames_choice_work_in_its_own_phase(template_state, capsys,
                                                                     num_workers):
    # A blank frame and a noise frame: the sparse analysis finds no dense line, and scoring
    # their sparse keypoints prints the scorer's lines and logs. The whole call may do that
    # work early; what it prints must still come in the choice pass's phases.
    records, frames = batch(6, seed=4, views=VIEWS[:3])
    frames = list(frames)
    frames[1] = np.zeros((720, 1280, 3), np.uint8)
    frames[3] = np.random.default_rng(1).integers(0, 255, (720, 1280, 3), dtype=np.uint8)
    plain_records = copies(records)
    capsys.readouterr()
    plain_results = plain_sequence.calculate_and_adjust(plain_records, 1280, 720, frames)
    plain_sequence.fix(plain_records, plain_results, 1280, 720, frames)
    plain_lines = normalised(capsys.readouterr().out)

    mivra.run_keypoints_post_processing(records, 1280, 720, frames=frames,
                                        num_workers=num_workers)
    lines = normalised(capsys.readouterr().out)

    assert [r.keypoints for r in records] == [r.keypoints for r in plain_records]
    plain_lines.insert(plain_lines.index("Generating sparse keypoints for 6 frames..."),
                       "calculate_and_adjust_keypoints time: T seconds")
    if num_workers > 1:
        plain_lines.insert(0, "Processing 6 frames in parallel using 4 workers...")
    assert "No dense line found" in sections(plain_lines)[1]
    assert "Suspect keypoints!: []" in sections(plain_lines)[2]
    assert sections(lines) == sections(plain_lines)


def test_choice_pass_rules_against_the_tasks(template_state, capsys):
    # Failed, succeeded, failed, failed, succeeded, failed: frames 2 and 3 compete with frame
    # 1's keypoints, frame 5 with frame 4's; frame 0's entry is listed twice (the last counts).
    records, frames = batch(6, seed=3)
    frame_results = [(0, 0.9, True), (0, 0.0, False), (1, 0.8, True), (2, 0.0, False),
                     (3, 0.0, False), (4, 0.0, True), (5, 0.0, False)]
    plain_records = copies(records)
    capsys.readouterr()
    plain_sequence.fix(plain_records, frame_results, 1280, 720, frames)
    plain_lines = normalised(capsys.readouterr().out)
    mivra.fix_keypoints(records, frame_results, 1280, 720, frames, num_workers=4)
    lines = normalised(capsys.readouterr().out)
    assert [r.keypoints for r in records] == [r.keypoints for r in plain_records]
    assert collections.Counter(lines) == collections.Counter(plain_lines)
    assert "Frame 1: Using pre-calculated score: 0.8000" in lines
    assert not any(line.startswith("Frame 4: Using pre-calculated") for line in lines)


@pytest.mark.parametrize("n_frames,num_workers,pool", [
    (3, 8, False), (4, 2, True), (4, 1, False), (4, 0, False), (4, -1, False), (4, 9, True)])
def test_pool_or_sequential(capsys, n_frames, num_workers, pool):
    records = [Record([(10, 10)]) for _ in range(n_frames)]
    results = mivra.calculate_and_adjust_keypoints(records, 1280, 720, None, 0, num_workers)
    out = capsys.readouterr().out
    assert results == [(i, 0.0, False) for i in range(n_frames)]
    line = "Processing %d frames in parallel using %d workers..." % (n_frames, num_workers)
    assert (line in out.splitlines()) == pool


def test_records_without_keypoints_and_refusals(capsys):
    class Frozen(Record):
        def __setattr__(self, name, value):
            if hasattr(self, "keypoints"):
                raise AttributeError("frozen record")
            super().__setattr__(name, value)

    class Bare:
        pass

    records = [Bare(), Record(None), Record([]), Record([(1, 2, 3)] * 4), Record([("a", 3)]),
               Record([(float("nan"), 3)]), Record([(5, float("inf"))]), Record([(10**400, 3)]),
               Record(((5, 5),))]
    results = mivra.calculate_and_adjust_keypoints(records, 1280, 720)
    out = capsys.readouterr().out.splitlines()
    assert results == [(i, 0.0, False) for i in range(len(records))]
    assert "Frame 0 (index 0): original_count: 0, cleaned_keypoints: 0, calculated_keypoints: 0" in out
    assert "Error processing frame 3: too many values to unpack (expected 2)" in out
    assert "Error processing frame 4: invalid literal for int() with base 10: 'a'" in out
    assert "Error processing frame 5: cannot convert float NaN to integer" in out
    assert "Error processing frame 6: cannot convert float infinity to integer" in out
    assert "Error processing frame 7: int too large to convert to float" in out
    assert "Error processing frame 8: Argument 'keypoints' has incorrect type (expected list, got tuple)" in out
    assert not hasattr(records[0], "keypoints") and records[1].keypoints is None

    # The choice pass writes on the calling thread; a refused write propagates there and
    # leaves the later records as they were.
    frozen = [Record([(5, 5)]), Frozen([(6, 6)]), Record([(7, 7)])]
    with pytest.raises(AttributeError, match="frozen record"):
        mivra.fix_keypoints(frozen, [], 1280, 720)
    assert frozen[0].keypoints != [(5, 5)] and frozen[2].keypoints == [(7, 7)]
    # A record without keypoints competes with an empty list and gets the sparse set.
    bare = [Bare()]
    mivra.fix_keypoints(bare, [], 1280, 720)
    assert len(bare[0].keypoints) == 32


def test_incomparable_adjustment_score(capsys):
    records = [Record([(5, 5)]) for _ in range(4)]
    mivra.fix_keypoints(records, [(1, "x", True)], 1280, 720, num_workers=2)
    out = capsys.readouterr().out.splitlines()
    assert "Error evaluating keypoints: '>' not supported between instances of 'str' and 'float'" in out
    assert "Frame 1: Using sparse keypoints (evaluation failed)" in out


def test_argument_checks():
    with pytest.raises(TypeError, match=r"Argument 'frames' has incorrect type \(expected list, got tuple\)"):
        mivra.run_keypoints_post_processing([], 1280, 720, frames=())
    with pytest.raises(TypeError, match=r"Argument 'frame_width' has incorrect type \(expected int, got str\)"):
        mivra.run_keypoints_post_processing([], "1280", 720)
    with pytest.raises(TypeError, match=r"Argument 'frame_results' has incorrect type \(expected list, got tuple\)"):
        mivra.fix_keypoints([], (), 1280, 720)
    with pytest.raises(TypeError):
        mivra.run_keypoints_post_processing([], 1280)
    with pytest.raises(TypeError):
        mivra.run_keypoints_post_processing([], 1, 2, None, None, None, 0, None, 9)


def test_empty_batch_still_times_the_adjustment_pass(capsys):
    assert mivra.run_keypoints_post_processing([], 1280.9, 720) == []
    lines = capsys.readouterr().out.splitlines()
    assert normalised(lines[-1]) == ["calculate_and_adjust_keypoints time: T seconds"]


def test_many_workers_print_whole_lines_and_leave_the_host_running(template_state, capsys):
    records, frames = batch(8, seed=11, views=VIEWS[:3])
    ticks = []
    done = threading.Event()

    def host_thread():
        while not done.is_set():
            ticks.append(1)
            done.wait(0.001)

    t = threading.Thread(target=host_thread)
    t.start()
    try:
        mivra.run_keypoints_post_processing(records, 1280, 720, frames=frames, num_workers=32)
    finally:
        done.set()
        t.join()
    out = capsys.readouterr().out
    # Tens of milliseconds of passes: a host thread shut out by a held GIL ticks once or twice.
    assert len(ticks) > 5
    # Every line is one whole message: it starts like one and holds no second message start
    # (the scorers' bracketed timing lines included).
    starts = ("Frame ", "Processing ", "adjust_keypoints", "after adjustment", "Evaluating ",
              "Batch evaluation", "Best candidate", "InvalidMask or ValueError", "calculate_and",
              "Generating ", "generate_sparse", "evaluate_keypoints", "Choosing ", "Removing ",
              "Warning:", "Line density", "No dense line", "Suspect keypoints", "bbox_area",
              "threshold exceeded", "Unexpected error", "[")
    inner = ("Frame ", "Processing ", "adjust_keypoints_to", "Evaluating ", "Batch evaluation",
             "Best candidate", "Choosing ")
    torn = [line for line in out.splitlines()
            if not line.startswith(starts) or any(m in line[1:] for m in inner)]
    assert torn == []
    assert "Processing 8 frames in parallel using 32 workers..." in out


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="one core: a binding goes unseen")
def test_host_code_runs_with_the_threads_own_cores(template_state):
    # The module changes no thread's cores: the host code its pools' threads run (a printed
    # line, a record's attribute) runs with the caller's cores, and so does the caller.
    own = os.sched_getaffinity(0)
    seen = []

    class Out:
        def write(self, text):
            seen.append(os.sched_getaffinity(0))
            return len(text)

        def flush(self):
            pass

    class Watched:
        def __init__(self, keypoints):
            self._keypoints = keypoints

        @property
        def keypoints(self):
            seen.append(os.sched_getaffinity(0))
            return self._keypoints

        @keypoints.setter
        def keypoints(self, value):
            seen.append(os.sched_getaffinity(0))
            self._keypoints = value

    records, frames = batch(8, seed=3, views=VIEWS[:3])
    records = [Watched(r.keypoints) for r in records]
    saved, sys.stdout = sys.stdout, Out()
    try:
        mivra.run_keypoints_post_processing(records, 1280, 720, frames=frames, num_workers=8)
        mivra.adjust_keypoints_to_avoid_invalid_mask(0, records[0].keypoints, frames[0])
    finally:
        sys.stdout = saved
    assert len(seen) > 50
    assert all(s == own for s in seen)
    assert os.sched_getaffinity(0) == own


def test_ctrl_c_stops_a_long_pass_with_its_pools_joined():
    # SIGINT arrives while the workers of the first pass search their candidates: the call
    # raises KeyboardInterrupt once the running frames are done (no later frame starts, the
    # second pass never runs) and leaves no thread behind.
    code = r"""
import os, signal, sys, threading, time
import mivra
from tests.postprocess.conftest import batch
from tests.fixtures import TEMPLATE_KEYPOINTS, draw_template_image
from tests.fixtures.process import settled_thread_count as threads
records, frames = batch(16)
template = dict(template_keypoints=TEMPLATE_KEYPOINTS, template_image=draw_template_image())


class InterruptOnWorkerSearch:
    # Sends SIGINT on the first candidate search a worker thread announces.
    def __init__(self, out):
        self.out, self.sent = out, []

    def write(self, text):
        if (not self.sent and text.startswith("Evaluating ")
                and threading.current_thread() is not threading.main_thread()):
            self.sent.append(time.monotonic())
            os.kill(os.getpid(), signal.SIGINT)
        return self.out.write(text)

    def flush(self):
        self.out.flush()


# A child started with SIGINT ignored (a background job) would drop the signal.
signal.signal(signal.SIGINT, signal.default_int_handler)
warm_records, warm_frames = batch(1)
# The libraries' own threads start here, before the count.
mivra.run_keypoints_post_processing(warm_records, 1280, 720, frames=warm_frames, **template)
before = threads()
print("CALL")
out = sys.stdout = InterruptOnWorkerSearch(sys.stdout)
outcome = "finished"
try:
    mivra.run_keypoints_post_processing(records, 1280, 720, frames=frames, num_workers=2,
                                        **template)
except KeyboardInterrupt:
    outcome = "interrupted"
late = time.monotonic() - out.sent[0]
sys.stdout = out.out
print("RESULT", outcome, threads() - before, "%.3f" % late)
"""
    result = run_python(code, timeout=300)
    out = result.stdout.split("CALL\n")[-1]
    words = out.split("RESULT ")[-1].split()
    assert words[:2] == ["interrupted", "0"], result.stdout[-2000:] + result.stderr[-2000:]
    assert "Choosing best keypoints" not in out
    adjusted = out.count("adjust_keypoints_to_avoid_invalid_mask time for frame")
    assert adjusted < 16
    print("KeyboardInterrupt %s s after the signal, %d of 16 frames adjusted" % (words[2], adjusted))


def test_frames_the_detector_cannot_take(template_state, capsys):
    records, frames = batch(2)
    grey = np.zeros((720, 1280), np.uint8)
    results = mivra.run_keypoints_post_processing(records, 1280, 720, frames=[grey, None])
    out = capsys.readouterr().out.splitlines()
    assert len(results) == 2
    assert any(line.startswith("Frame 0: Using sparse keypoints (score: 0.0000") for line in out)
    assert "Frame 1: Using sparse keypoints (score: 0.0000 >= calculated: 0.0000)" in out


def test_two_host_threads_run_passes_at_once(template_state, capsys):
    batches = [batch(4, seed=s, views=VIEWS[:3]) for s in (21, 22)]
    expected = []
    for records, frames in batches:
        mine = copies(records)
        mivra.run_keypoints_post_processing(mine, 1280, 720, frames=frames, num_workers=1)
        expected.append([r.keypoints for r in mine])
    errors = []

    def run(records, frames):
        try:
            mivra.run_keypoints_post_processing(records, 1280, 720, frames=frames, num_workers=4)
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=run, args=b) for b in batches]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert [[r.keypoints for r in records] for records, _ in batches] == expected


def test_a_template_image_no_scorer_takes_gives_neutral_results():
    # The template state never resets: a fresh interpreter. Every later batch works as well.
    code = r"""
import mivra
from tests.postprocess.conftest import batch
records, frames = batch(2, views=("wide_centre_720",))
for attempt in range(2):
    out = mivra.run_keypoints_post_processing(records, 1280, 720, frames=frames,
                                              template_image="not an image")
    print("RESULT", len(out), [len(r.keypoints) for r in out])
"""
    result = run_python(code)
    assert result.stdout.count("RESULT 2 [32, 32]") == 2, result.stderr
    assert "Frame 1: Using sparse keypoints (score: 0.0000 >= calculated: 0.0000)" in result.stdout
