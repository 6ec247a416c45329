"""Keypoint post-processing on 16 rendered frames per size (720p, 1080p), ratios side by side:
- CPU time of run_keypoints_post_processing per frame over one full evaluate_keypoints_for_frame
  (of each frame's true keypoints, which reach the score; beside it, over one evaluation of the
  records' own noisy keypoints, half of which stop at the projection's checks at 720p);
- wall time with one core against eight (os.sched_setaffinity in child processes), of the
  whole call (a child on one core and one on eight, asked by turns: the median of five turns'
  ratios, bench/ceiling.py) and of its choice pass;
- one more keypoint set scored on a frame whose edges are computed (the scores of the choice
  pass run on its own) over one full evaluate_keypoints_for_frame;
- two processes side by side, each on all the cores: the wall time of each against the same
  process's run alone (a host scales out as one process per core group or per GPU);
- peak memory of each child;
- the machine's ceiling for the eight-core figure: the one-core run in one child process per
  core, all at once (bench/ceiling.py).
Each child runs the post-processing once on copies of its records before the measured runs, as
a host does batch after batch (the first call's one-time set-ups are printed apart); each figure
is the best of three runs, and the full scores they are divided by are taken in rounds between
those runs.
The same run checks that the results equal the per-frame host functions called one by one."""
import contextlib
import copy
import io
import json
import os
import re
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [os.path.join(ROOT, "build", "python"), ROOT]

from bench import ceiling  # noqa: E402

SIZES = {"720": ("wide_centre_720", "left_half_720", "right_half_720"),
         "1080": ("wide_centre_1080", "left_half_1080", "right_half_1080")}
N_FRAMES = 16
ROUNDS = 3


def child(size, cores, pin=None, serve=False):
    """Runs one post-processing of the batch on `cores` cores; prints a JSON line. With `pin`,
    the post-processing on that one core, and with `serve` on the `cores` cores, run when the
    parent asks (bench/ceiling.py)."""
    import resource

    import mivra
    from tests.fixtures import TEMPLATE_KEYPOINTS, draw_template_image, render_frame
    from tests.postprocess.conftest import batch

    os.sched_setaffinity(0, {pin} if pin is not None else set(range(cores)))
    views = SIZES[size]
    records, frames = batch(N_FRAMES, seed=5, views=views)
    true_keypoints = {v: render_frame(v).keypoints for v in views}
    truths = [true_keypoints[views[i % len(views)]] for i in range(N_FRAMES)]
    template = draw_template_image()
    h, w = frames[0].shape[:2]
    mivra._initialize_template_variables(TEMPLATE_KEYPOINTS, template)
    if pin is not None or serve:
        post_process(copy.deepcopy(records), frames, w, h)  # its first call's set-ups
        ceiling.serve(lambda: min(post_process(copy.deepcopy(records), frames, w, h)[1]
                                  for _ in range(ROUNDS)))
        return
    # One full score of each frame's true keypoints (the edges computed every call), and one
    # evaluation of the records' own keypoints beside it. Every figure is the best of ROUNDS
    # runs: the machine is shared, and another process's burst is not the code's. Its speed
    # also drifts within minutes: the scores' rounds are taken between the measured rounds they
    # divide, so that a drift moves both.
    score = {"cpu": float("inf"), "wall": float("inf"), "records_cpu": float("inf")}

    def evaluate_all(keypoint_sets):
        cpu0, wall0 = time.process_time(), time.perf_counter()
        for kps, f in zip(keypoint_sets, frames):
            mivra.evaluate_keypoints_for_frame(mivra._TEMPLATE_KEYPOINTS, kps, f,
                                               mivra._TEMPLATE_IMAGE)
        return (time.process_time() - cpu0) / len(frames), (time.perf_counter() - wall0) / len(frames)

    def score_round():
        with contextlib.redirect_stdout(io.StringIO()):
            cpu_, wall_ = evaluate_all(truths)
            score["cpu"], score["wall"] = min(score["cpu"], cpu_), min(score["wall"], wall_)
            records_cpu, _ = evaluate_all([r.keypoints for r in records])
            score["records_cpu"] = min(score["records_cpu"], records_cpu)

    score_round()  # before the first call, as the scores' own set-ups are not the call's
    first_cpu = post_process(copy.deepcopy(records), frames, w, h)[0]
    cpu = wall = float("inf")
    for round_ in range(ROUNDS):
        batch_records = records if round_ == ROUNDS - 1 else copy.deepcopy(records)
        round_cpu, round_wall, round_text = post_process(batch_records, frames, w, h)
        cpu = min(cpu, round_cpu)
        if round_wall < wall:
            wall, text = round_wall, round_text
        score_round()
    adjust_time = float(re.search(r"calculate_and_adjust_keypoints time: (\S+) seconds", text).group(1))
    one_more_set = one_more_set_seconds(records, frames, w, h, score_round) if cores == 1 else None
    print(json.dumps({
        "wall": wall, "adjust_wall": adjust_time, "cpu_per_frame": cpu / len(frames),
        "first_cpu_per_frame": first_cpu / len(frames),
        "score_cpu": score["cpu"], "records_score_cpu": score["records_cpu"],
        "one_more_set": one_more_set, "score_wall": score["wall"],
        "maxrss_mb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024,
        "keypoints": [r.keypoints for r in records]}))


def one_more_set_seconds(records, frames, w, h, between):
    """One keypoint set scored on a frame whose edges are computed: the choice pass run on its
    own (the whole call does its sparse scores in the adjustment pass), whose evaluation phase
    scores two sets per frame on the edges its sparse phase computed (one where the adjustment's
    score is reused). The best of ROUNDS runs, with between() called after each."""
    import mivra

    best = float("inf")
    for _ in range(ROUNDS):
        batch_records = copy.deepcopy(records)
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            results = mivra.calculate_and_adjust_keypoints(batch_records, w, h, frames)
            mivra.fix_keypoints(batch_records, results, w, h, frames)
        text = out.getvalue()
        eval_time = float(re.search(r"evaluate_keypoints_for_frame time: (\S+) seconds", text).group(1))
        scored_sets = 2 * len(frames) - len(re.findall(r"Using pre-calculated score", text))
        best = min(best, eval_time / scored_sets)
        between()
    return best


def post_process(records, frames, w, h):
    """One post-processing of the records, in place: CPU and wall seconds, printed text."""
    import mivra

    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        cpu0, wall0 = time.process_time(), time.perf_counter()
        mivra.run_keypoints_post_processing(records, w, h, frames=frames)
        wall = time.perf_counter() - wall0
        cpu = time.process_time() - cpu0
    return cpu, wall, out.getvalue()


CHILD_ENV = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.join(ROOT, "build", "python"), ROOT]))


def run_child(size, cores):
    out = subprocess.run([sys.executable, __file__, "child", size, str(cores)], capture_output=True,
                         text=True, env=CHILD_ENV, check=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def plain_keypoints(size):
    """The result of the per-frame host functions called one by one."""
    import mivra
    from tests.fixtures import TEMPLATE_KEYPOINTS, draw_template_image
    from tests.postprocess import plain_sequence
    from tests.postprocess.conftest import batch

    records, frames = batch(N_FRAMES, seed=5, views=SIZES[size])
    mivra._initialize_template_variables(TEMPLATE_KEYPOINTS, draw_template_image())
    h, w = frames[0].shape[:2]
    with contextlib.redirect_stdout(io.StringIO()):
        results = plain_sequence.calculate_and_adjust(records, w, h, frames)
        plain_sequence.fix(records, results, w, h, frames)
    return [[list(p) for p in r.keypoints] for r in records]


def main():
    cores = min(8, len(os.sched_getaffinity(0)))
    for size in SIZES:
        one = run_child(size, 1)
        many = run_child(size, cores)
        same = one["keypoints"] == many["keypoints"] == plain_keypoints(size)
        eight_cores = ceiling.against_ceiling(
            lambda core: [sys.executable, __file__, "child", size, "1", str(core)],
            [sys.executable, __file__, "child", size, str(cores), "serve"], cores, CHILD_ENV)
        print(f"{size}p, {N_FRAMES} frames:")
        print(f"  CPU per frame / one full score: {one['cpu_per_frame'] / one['score_cpu']:.2f} "
              f"({one['cpu_per_frame'] * 1e3:.0f} ms / {one['score_cpu'] * 1e3:.1f} ms; the process's "
              f"first call: {one['first_cpu_per_frame'] / one['score_cpu']:.2f})")
        print(f"  CPU per frame / one evaluation of the records' own keypoints: "
              f"{one['cpu_per_frame'] / one['records_score_cpu']:.2f} "
              f"({one['records_score_cpu'] * 1e3:.1f} ms)")
        choice = (one["wall"] - one["adjust_wall"]) / N_FRAMES
        print(f"  on 1 core, the adjustment pass takes {one['adjust_wall'] / one['wall']:.0%} of the "
              f"wall time; the choice pass per frame / one full score: {choice / one['score_wall']:.2f}")
        print(f"  wall on 1 core / on {cores} cores: {eight_cores}")
        alone, together = ceiling.alone_and_together(
            lambda _: [sys.executable, __file__, "child", size, str(cores), "serve"], 2, CHILD_ENV)
        print(f"  two processes side by side, each on {cores} cores: {together[0]:.3f} s and "
              f"{together[1]:.3f} s against {alone:.3f} s alone (together they give "
              f"{sum(alone / w for w in together):.2f} times the throughput of one alone)")
        choice_one, choice_many = (r["wall"] - r["adjust_wall"] for r in (one, many))
        print(f"  the choice pass on 1 core / on {cores} cores: {choice_one / choice_many:.2f} "
              f"({choice_one * 1e3:.1f} ms / {choice_many * 1e3:.1f} ms, "
              f"{choice_many / many['wall']:.0%} of the wall on {cores} cores)")
        print(f"  one more set on computed edges / one full score: "
              f"{one['one_more_set'] / one['score_wall']:.3f}")
        print(f"  peak memory: {one['maxrss_mb']:.0f} MB (1 core), {many['maxrss_mb']:.0f} MB "
              f"({cores} cores)")
        print(f"  results equal the per-frame functions one by one: {same}")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "child":
        serving = len(sys.argv) > 4 and sys.argv[4] == "serve"
        child(sys.argv[2], int(sys.argv[3]),
              int(sys.argv[4]) if len(sys.argv) > 4 and not serving else None, serving)
    else:
        main()
