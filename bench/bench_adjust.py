"""Keypoint adjustment: the analysis and pool against one single-frame score (core), the whole
adjustment against the plain host + cv2 sequence of its steps (same result), and eight frames
on one host thread against eight (the host's threads kept from run to run): in one process (a
single adjustment already scores its candidates on every core), and in child processes, one
thread on one core against eight threads on eight cores (os.sched_setaffinity; each run the
best of four, the two children asked by turns and the median of five turns' ratios taken),
beside the machine's ceiling for it: the one-core run in one child process per core, all at
once (bench/ceiling.py)."""
import contextlib
import io
import json
import os
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [os.path.join(ROOT, "build", "python"), ROOT]

import cv2  # noqa: E402
import mivra  # noqa: E402
from bench import ceiling, core_bench  # noqa: E402
from bench.timing import best_of  # noqa: E402
from tests.adjust import plain_sequence as plain  # noqa: E402
from tests.adjust.test_adjust import keypoint_sets  # noqa: E402
from tests.fixtures import TEMPLATE_KEYPOINTS, draw_template_image, render_frame  # noqa: E402

REPEAT = 7
SETS = ("true", "perturbed", "twisted")


def core_times(frame, template, keypoints):
    return core_bench.core_times("adjust_bench", frame, template, keypoints, REPEAT)


def quiet(fn):
    """fn() with the printed lines dropped."""
    with contextlib.redirect_stdout(io.StringIO()):
        return fn()


def main():
    cv2.setNumThreads(1)  # as post-processing sets it: the parallelism is ours
    template = draw_template_image()
    mivra._TEMPLATE_KEYPOINTS = list(TEMPLATE_KEYPOINTS)
    mivra._TEMPLATE_IMAGE = template
    adjust = mivra.adjust_keypoints_to_avoid_invalid_mask
    for view in ("wide_centre_720", "wide_centre_1080"):
        rendered = render_frame(view)
        frame = rendered.image
        h, w = frame.shape[:2]
        sets = keypoint_sets(rendered.keypoints)
        print(f"{w}x{h}:")
        for name in SETS:
            kps = sets[name]
            core = core_times(frame, template, kps)
            own = core["analysis"] + core["pool"]
            print(f"  {name}: analysis {core['analysis'] * 1e3:.2f} ms + pool {core['pool'] * 1e3:.3f} ms "
                  f"({int(core['candidates'])} candidates) = {own / core['full']:.2f} single-frame "
                  f"scores ({core['full'] * 1e3:.2f} ms), {own / core['score']:.2f} scores of one more "
                  f"set on shared edges ({core['score'] * 1e3:.2f} ms); of it the walk "
                  f"{core['walk'] * 1e3:.2f} ms")
            ours = quiet(lambda: adjust(0, kps, frame))
            reference, _, _ = quiet(lambda: plain.adjust(0, kps, frame, plain.CV2))
            assert ours == reference, (view, name)
            t_ours = best_of(lambda: quiet(lambda: adjust(0, kps, frame)), 3)
            t_plain = best_of(lambda: quiet(lambda: plain.adjust(0, kps, frame, plain.CV2)), 1)
            t_score = best_of(lambda: quiet(lambda: mivra.evaluate_keypoints_for_frame(
                TEMPLATE_KEYPOINTS, kps, frame, template)), REPEAT)
            print(f"    whole adjustment {t_ours * 1e3:.0f} ms = {t_ours / t_score:.1f} single-frame "
                  f"scores; plain sequence {t_plain * 1e3:.0f} ms (plain/module "
                  f"{t_plain / t_ours:.1f}), same result")

    work, run_all = eight_frames()
    one_result = quiet(lambda: run_all(1))
    assert quiet(lambda: run_all(8)) == one_result
    one = best_of(lambda: quiet(lambda: run_all(1)), 2)
    many = best_of(lambda: quiet(lambda: run_all(8)), 2)
    print(f"{len(work)} frames: one host thread {one * 1e3:.0f} ms, 8 host threads {many * 1e3:.0f} ms, "
          f"ratio {one / many:.1f} ({os.cpu_count()} processors, shared with other work)")
    cores = min(8, len(os.sched_getaffinity(0)))
    if cores > 1:
        single = run_child(1)
        spread = run_child(cores)
        assert single["result"] == spread["result"] == json.loads(json.dumps(one_result))
        eight_cores = ceiling.against_ceiling(
            lambda core: [sys.executable, __file__, "child", "1", str(core)],
            [sys.executable, __file__, "child", str(cores), "serve"], cores)
        print(f"{len(work)} frames in child processes, one host thread on 1 core against "
              f"{cores} host threads on {cores} cores: {eight_cores}")


def eight_frames():
    """Eight frames (720p and 1080p views) with perturbed keypoints, and a runner of their
    adjustments on a given number of host threads. The host's threads are kept from run to run,
    as a host keeps its pool batch after batch: starting and ending eight threads (some 5 ms
    here) is the host's own work, and would count against the eight-thread runs alone."""
    frames = [render_frame(v) for v in ("wide_centre_720", "left_half_720", "right_half_720",
                                        "wide_centre_1080")] * 2
    work = [(f.image, keypoint_sets(f.keypoints)["perturbed"]) for f in frames]
    adjust = mivra.adjust_keypoints_to_avoid_invalid_mask
    pools = {}

    def run_all(workers):
        if workers not in pools:
            pools[workers] = ThreadPoolExecutor(workers)
        return list(pools[workers].map(lambda t: adjust(0, t[1], t[0]), work))

    return work, run_all


def child(cores, pin=None, serve=False):
    """The eight frames on `cores` host threads restricted to `cores` cores; prints a JSON line.
    With `pin`, on one thread on that one core, and with `serve` on the `cores` cores, run when
    the parent asks (bench/ceiling.py)."""
    os.sched_setaffinity(0, {pin} if pin is not None else set(range(cores)))
    cv2.setNumThreads(1)
    mivra._TEMPLATE_KEYPOINTS = list(TEMPLATE_KEYPOINTS)
    mivra._TEMPLATE_IMAGE = draw_template_image()
    _, run_all = eight_frames()
    result = quiet(lambda: run_all(cores))  # warm-up, and the result to compare
    if pin is not None or serve:
        ceiling.serve(lambda: best_of(lambda: quiet(lambda: run_all(cores)), 4))
        return
    # The best of several runs: the machine is shared, and another process's burst is not the
    # code's.
    print(json.dumps({"wall": best_of(lambda: quiet(lambda: run_all(cores)), 4), "result": result}))


def run_child(cores):
    out = subprocess.run([sys.executable, __file__, "child", str(cores)], capture_output=True,
                         text=True, check=True).stdout
    return json.loads(out.strip().splitlines()[-1])


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "child":
        serving = len(sys.argv) > 3 and sys.argv[3] == "serve"
        child(int(sys.argv[2]), int(sys.argv[3]) if len(sys.argv) > 3 and not serving else None,
              serving)
    else:
        main()
