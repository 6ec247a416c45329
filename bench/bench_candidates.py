"""Candidate search: the module's evaluate_keypoints_candidates_parallel (its choice checked
against the selection over the batch entry's own scores) against the plain Python + cv2
sequence (every set scored by the single-frame score) and
against one single-frame score, side by side, on 720p and 1080p frames with adjustment-like
pools of 8, 20 and 40 candidates; then the fallback pool against the same checks one after
another; then a colour template against the grey one, same frames and sets (1280x720 and
1920x1080 with 16 sets, 7680x4320 with 31). Prints ratios; asserts only that the results are
the same.

`bench_candidates.py colour [WxH ...]` runs only the colour rows, at the sizes given."""
import contextlib
import io
import os
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [os.path.join(ROOT, "build", "python"), ROOT]

import mivra  # noqa: E402
from tests.candidates import plain_sequence as plain  # noqa: E402
from tests.fixtures import (TEMPLATE_KEYPOINTS, colour_template_image,  # noqa: E402
                            draw_template_image, render_frame)
from bench.bench_batched import frame_and_truth  # noqa: E402
from tests.projection import plain_sequence as projection  # noqa: E402
from bench.timing import best_in_turns, best_of  # noqa: E402

REPEAT = 3


class RaisingSlot:
    """Sends the search to its fallback pool."""
    def __enter__(self):
        raise RuntimeError("fallback")

    def __exit__(self, *exc):
        return False


def candidate_pool(keypoints, n):
    """n sets like adjustment's: shifts and scalings of the frame's keypoints."""
    cx = sum(x for x, y in keypoints if (x, y) != (0, 0)) / max(1, sum(p != (0, 0) for p in keypoints))
    sets = []
    for i in range(n):
        dx, scale = (i % 7) - 3, 1.0 + ((i // 7) - 3) * 0.01
        sets.append([(int(cx + (x - cx) * scale) + dx, y) if (x, y) != (0, 0) else (0, 0)
                     for x, y in keypoints])
    return sets, [("candidate", i) for i in range(n)]


def quiet(fn):
    with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
        return fn()


def cpu_and_wall(fn):
    c0, w0 = time.process_time(), time.perf_counter()
    quiet(fn)
    return time.process_time() - c0, time.perf_counter() - w0


# Frame sizes of the colour rows: a fixture view or a scaled 1080p one, and the number of sets.
COLOUR_SIZES = {(1280, 720): ("wide_centre_720", 16), (1920, 1080): ("wide_centre_1080", 16),
                (7680, 4320): ((7680, 4320), 31)}


def colour_rows(sizes):
    """The search with a colour template against the same search with the grey one: same
    frame, same sets. The search's choice with each template is checked against the selection
    over the batch entry's own scores with that template."""
    grey = draw_template_image()
    colour = colour_template_image(grey)
    tkp = list(TEMPLATE_KEYPOINTS)
    for size in sizes:
        view, n = COLOUR_SIZES.get(size, (size, 16))
        frame, kps = frame_and_truth(view)
        sets, meta = candidate_pool(kps, n)
        templates = {"grey": grey, "colour": colour}
        for template in templates.values():
            # The template state as the search reads it at call time.
            mivra._TEMPLATE_KEYPOINTS, mivra._TEMPLATE_IMAGE = tkp, template
            # The check also sets up the buffers of the size before the timed calls.
            ours = quiet(lambda: mivra.evaluate_keypoints_candidates_parallel(1, sets, meta, frame))
            scores = quiet(lambda: mivra.evaluate_keypoints_batch_gpu(tkp, sets, [frame] * n,
                                                                     template, device="cpu"))
            ref = plain.choose(scores, sets, meta)
            assert ours[:2] == ref[:2] and ours[2] is ref[2] and ours[3] is ref[3], (ours, ref)

        def search(template):
            def run():
                mivra._TEMPLATE_IMAGE = template
                quiet(lambda: mivra.evaluate_keypoints_candidates_parallel(1, sets, meta, frame))
            return run

        times = best_in_turns({name: search(t) for name, t in templates.items()},
                              5 if size[0] * size[1] <= 1920 * 1080 else 3)
        print(f"{size[0]}x{size[1]}, {n} sets: search with grey template {times['grey']:.3f} s, "
              f"colour template {times['colour']:.3f} s (colour/grey "
              f"{times['colour'] / times['grey']:.2f})", flush=True)
    mivra._TEMPLATE_IMAGE = grey


def main():
    if sys.argv[1:2] == ["colour"]:
        sizes = [tuple(int(v) for v in a.split("x")) for a in sys.argv[2:]] or list(COLOUR_SIZES)
        print(f"processors: {os.cpu_count()}; load average {os.getloadavg()[0]:.1f}")
        mivra._initialize_template_variables(list(TEMPLATE_KEYPOINTS), draw_template_image())
        colour_rows(sizes)
        return
    template = draw_template_image()
    tkp = list(TEMPLATE_KEYPOINTS)
    mivra._initialize_template_variables(tkp, template)
    print(f"processors: {os.cpu_count()}")
    for view in ("wide_centre_720", "wide_centre_1080"):
        rendered = render_frame(view)
        frame, kps = rendered.image, rendered.keypoints
        h, w = frame.shape[:2]
        single = best_of(lambda: quiet(lambda: mivra.evaluate_keypoints_for_frame(
            tkp, kps, frame, template)), REPEAT)
        print(f"{w}x{h}: one single-frame score {single * 1e3:.1f} ms")
        times = {}
        for n in (8, 20, 40):
            sets, meta = candidate_pool(kps, n)
            ours = quiet(lambda: mivra.evaluate_keypoints_candidates_parallel(1, sets, meta, frame))
            # The search picks over the batch entry's own scores.
            scores = quiet(lambda: mivra.evaluate_keypoints_batch_gpu(tkp, sets, [frame] * n,
                                                                     template, device="cpu"))
            ref = plain.choose(scores, sets, meta)
            assert ours[:2] == ref[:2] and ours[2] is ref[2] and ours[3] is ref[3], (ours, ref)
            t_ours = best_of(lambda: quiet(
                lambda: mivra.evaluate_keypoints_candidates_parallel(1, sets, meta, frame)), REPEAT)
            t_plain = best_of(lambda: [projection.score(tkp, s, frame, template) for s in sets]
                              and None, 1)
            times[n] = t_ours
            print(f"  {n} candidates: search {t_ours * 1e3:.1f} ms, plain cv2 {t_plain * 1e3:.1f} ms "
                  f"(search/plain {t_ours / t_plain:.3f}), search/single-frame score "
                  f"{t_ours / single:.2f}")
        per_extra = (times[40] - times[8]) / 32
        print(f"  per extra candidate: {per_extra * 1e3:.2f} ms "
              f"(per extra candidate/single-frame score {per_extra / single:.3f})")

        # The fallback pool against the same checks one after another.
        sets, meta = candidate_pool(kps, 40)
        mivra._gpu_batch_eval_semaphore = RaisingSlot()
        try:
            fallback = quiet(lambda: mivra.evaluate_keypoints_candidates_parallel(1, sets, meta, frame))
            cpu, wall = min((cpu_and_wall(lambda: mivra.evaluate_keypoints_candidates_parallel(
                1, sets, meta, frame)) for _ in range(REPEAT)), key=lambda t: t[1])
        finally:
            mivra._gpu_batch_eval_semaphore = None
        one_by_one = best_of(lambda: quiet(lambda: [
            mivra.check_and_evaluate_keypoints(1, s, frame) for s in sets]), REPEAT)
        checks = quiet(lambda: [mivra.check_and_evaluate_keypoints(1, s, frame) for s in sets])
        best = max(range(len(sets)), key=lambda i: (checks[i][1] if checks[i][0] else -1, -i))
        assert fallback[2] is sets[best] and fallback[1] == checks[best][1]
        print(f"  fallback, 40 candidates: CPU per candidate {cpu / 40 * 1e3:.2f} ms "
              f"(CPU per candidate/single-frame score {cpu / 40 / single:.3f}); wall "
              f"{wall * 1e3:.1f} ms against {one_by_one * 1e3:.1f} ms one after another "
              f"(speed-up {one_by_one / wall:.2f}x; cores busy on average {cpu / wall:.2f}: "
              f"the speed-up cannot pass what the machine grants)")
    colour_rows(list(COLOUR_SIZES))


if __name__ == "__main__":
    main()
