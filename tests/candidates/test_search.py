"""The candidate search on the host: its three paths, its result objects and its lines."""
import io
import os
import re
import sys
import threading

import pytest

import mivra
from tests.accelerated import plain_batch
from tests.candidates import plain_sequence as plain
from tests.candidates.conftest import keypoint_sets
from tests.fixtures import TEMPLATE_KEYPOINTS, colour_template_image
from tests.projection import plain_sequence as projection

SEARCH = mivra.evaluate_keypoints_candidates_parallel
PREFIX = "[Parallel Eval] "


class RaisingSlot:
    """A slot object whose scope fails on entry: the search falls back to its pool."""
    def __enter__(self):
        raise RuntimeError("no permit today")

    def __exit__(self, *exc):
        return False


@pytest.fixture
def pool(view):
    sets = keypoint_sets(view.keypoints)
    # Two equal best sets (1 and 3), a worse one first, a rejected and a partial one.
    kps = [sets["shifted"], sets["true"], sets["twisted"], list(sets["true"]), sets["scaled"]]
    meta = [("shift",), ("original",), ("twisted",), ("copy",), ("scale", 1.04)]
    return kps, meta


def search_lines(out):
    return [l for l in out.splitlines() if l.startswith(PREFIX) or l.startswith("Error in PyTorch")]


def test_batched_path_takes_the_best_of_the_batch_scores(state, view, pool, capsys):
    kps, meta = pool
    # More than one set: the batched evaluation's scores.
    scores = plain_batch.evaluate_keypoints_batch_gpu(
        list(TEMPLATE_KEYPOINTS), kps, [view.image] * len(kps), mivra._TEMPLATE_IMAGE, "cpu")[0]
    expected = plain.choose(scores, kps, meta)
    result = SEARCH(9, kps, meta, view.image)
    assert result[0] is True and result[1] == expected[1]
    assert result[2] is kps[1] and result[3] is meta[1] and expected[2] is kps[1]
    lines = search_lines(capsys.readouterr().out)
    assert lines[:4] == [PREFIX + "Starting evaluation for 5 candidates (frame 9)",
                         lines[1], PREFIX + "Template available, using GPU batch evaluation",
                         PREFIX + "Using device: cpu"]
    assert re.fullmatch(r"\[Parallel Eval\] Got GPU semaphore in \d+\.\d{3}s", lines[1])
    assert re.fullmatch(r"\[Parallel Eval\] Semaphore wait: \d+\.\d{3}s, GPU eval: \d+\.\d{3}s, "
                        r"Semaphore total: \d+\.\d{3}s", lines[4])
    assert re.fullmatch(r"\[Parallel Eval\] Find best: \d+\.\d{3}s", lines[5])
    assert re.fullmatch(r"\[Parallel Eval\] Total function time: \d+\.\d{3}s \(lock_get: "
                        r"\d+\.\d{3}s, import: \d+\.\d{3}s, check: \d+\.\d{3}s\)", lines[6])
    # Short metadata: the surplus sets are scored but take no part in the choice.
    assert SEARCH(9, kps, meta[:1], view.image)[2:] == (kps[0], meta[0])
    # Any num_workers gives the same result.
    for workers in (None, 1, 64, 2.5):
        assert SEARCH(9, kps, meta, view.image, workers)[2] is kps[1]


@pytest.mark.parametrize("kind", ["green", "soft", "jpeg"])
def test_a_colour_template_takes_the_set_of_the_plain_scores(kind, monkeypatch, template_image,
                                                             view, pool, capsys):
    # The batched path against the plain batch's scores, the fallback pool against the plain
    # single-frame checks, both with the colour template.
    kps, meta = pool
    colour = colour_template_image(template_image, kind)
    monkeypatch.setattr(mivra, "_TEMPLATE_KEYPOINTS", list(TEMPLATE_KEYPOINTS), raising=False)
    monkeypatch.setattr(mivra, "_TEMPLATE_IMAGE", colour, raising=False)
    scores = plain_batch.evaluate_keypoints_batch_gpu(
        list(TEMPLATE_KEYPOINTS), kps, [view.image] * len(kps), colour, "cpu")[0]
    expected = plain.choose(scores, kps, meta)
    result = SEARCH(9, kps, meta, view.image)
    assert result[:2] == expected[:2] and result[2] is expected[2] and result[3] is expected[3]
    checks = [plain.check_and_evaluate(k, view.image, colour, list(TEMPLATE_KEYPOINTS))
              for k in kps]
    best = max(range(len(kps)), key=lambda i: (checks[i][1] if checks[i][0] else -1, -i))
    monkeypatch.setattr(mivra, "_gpu_batch_eval_semaphore", RaisingSlot())
    fallback = SEARCH(9, kps, meta, view.image)
    assert fallback[2] is kps[best] and float(fallback[1]).hex() == float(checks[best][1]).hex()
    capsys.readouterr()


def test_nothing_qualifies(state, view, capsys):
    three = [(0, 0)] * 32
    assert SEARCH(7, [], [], view.image) == (False, -1.0, None, None)
    assert capsys.readouterr().out == PREFIX + "Starting evaluation for 0 candidates (frame 7)\n"
    assert SEARCH(7, [three, three], [("a",), ("b",)], view.image) == (False, -1.0, None, None)
    assert SEARCH(7, [None, (1, 2), [None] * 32], [1, 2, 3], view.image) == (False, -1.0, None, None)


def test_sequential_path_takes_a_valid_zero(no_state, view, pool, capsys):
    kps, meta = pool
    result = SEARCH(4, kps, meta, view.image)
    # Without template state every valid set scores 0.0; the first valid one wins.
    assert result == (True, 0.0, kps[0], meta[0]) and result[2] is kps[0]
    assert PREFIX + "Template not available, using sequential evaluation" in capsys.readouterr().out


def test_fallback(state, monkeypatch, view, pool, capsys):
    kps, meta = pool
    checks = [plain.check_and_evaluate(k, view.image, mivra._TEMPLATE_IMAGE, list(TEMPLATE_KEYPOINTS))
              for k in kps]
    assert checks[1][1] == checks[3][1] > max(checks[0][1], checks[4][1])
    monkeypatch.setattr(mivra, "_gpu_batch_eval_semaphore", RaisingSlot())

    writers = set()

    class RecordingStdout(io.StringIO):
        def write(self, text):
            writers.add(threading.get_ident())
            return super().write(text)

    out = RecordingStdout()
    monkeypatch.setattr(sys, "stdout", out)
    result = SEARCH(3, kps, meta, view.image)
    monkeypatch.undo()
    assert result[0] is True and result[2] is kps[1] and result[3] is meta[1]
    assert float(result[1]).hex() == float(checks[1][1]).hex()
    assert "Error in PyTorch batch evaluation: no permit today, falling back to threaded " \
           "evaluation\n" in out.getvalue()
    err = capsys.readouterr().err
    assert "Traceback" in err and err.rstrip().endswith("RuntimeError: no permit today")
    pool_size = min(max(os.cpu_count(), 4), len(kps))
    assert len(writers - {threading.get_ident()}) <= pool_size
    # Whole lines only, whatever the threads.
    assert all(l.startswith(("[", "Error", "check_", "project_", "extract_", "Keypoints", "All"))
               for l in out.getvalue().splitlines())


def test_foreign_slot_objects(state, monkeypatch, view, pool, capsys):
    kps, meta = pool
    entered = []

    class Counting:
        def __enter__(self):
            entered.append("in")

        def __exit__(self, *exc):
            entered.append("out")

    monkeypatch.setattr(mivra, "_gpu_batch_eval_semaphore", Counting())
    assert SEARCH(1, kps, meta, view.image)[2] is kps[1]
    assert entered == ["in", "out"]
    monkeypatch.setattr(mivra, "_gpu_batch_eval_semaphore", 3)
    assert SEARCH(1, kps, meta, view.image)[2] is kps[1]
    assert "'int' object does not support the context manager protocol" in capsys.readouterr().out


def test_argument_errors_print_nothing(state, view, pool, capsys):
    kps, meta = pool
    for args, param in [(("7", kps, meta, view.image), "original_frame_number"),
                        ((7, tuple(kps), meta, view.image), "candidate_kps_list"),
                        ((7, kps, None, view.image), "candidate_metadata"),
                        ((7, kps, meta, view.image, "2"), "num_workers")]:
        with pytest.raises(TypeError, match=f"Argument '{param}' has incorrect type"):
            SEARCH(*args)
    assert capsys.readouterr().out == ""


def masked_lines(text):
    return sorted(re.sub(r"\d+\.\d+(e-\d+)?", "T", l) for l in text.splitlines())


@pytest.mark.parametrize("path", ["fallback", "sequential"])
def test_a_candidate_that_is_not_a_list_is_refused_by_its_check(path, request, monkeypatch, view,
                                                                 pool, capsys):
    # The check refuses it before any work: no timing line, and its task's guard drops it.
    kps, meta = pool
    request.getfixturevalue("state" if path == "fallback" else "no_state")
    if path == "fallback":
        monkeypatch.setattr(mivra, "_gpu_batch_eval_semaphore", RaisingSlot())
    lists_only = SEARCH(3, kps[:2], meta[:2], view.image)
    expected = capsys.readouterr().out
    result = SEARCH(3, [None, tuple(kps[1])] + kps[:2], [("none",), ("tuple",)] + meta[:2],
                    view.image)
    out = capsys.readouterr().out
    assert result[:2] == lists_only[:2] and result[2] is lists_only[2]
    assert masked_lines(out.replace("for 4 candidates", "for 2 candidates")) == \
        masked_lines(expected)
    assert out.count("check_keypoints_would_cause_invalid_mask time for frame 3: ") == 2
