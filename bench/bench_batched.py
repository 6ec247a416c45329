"""Batched scoring: the module's evaluate_keypoints_batch_gpu against the plain one-pass torch
sequence in Python, side by side on fixture frames (720p, 1080p) with 2, 8 and 42 candidate
sets; the CPU time of one more candidate against one single-frame score; the peak memory of
one call (1080p and 4K with 42 sets) in a fresh process; a colour template against the grey
one, same frames and sets. Prints ratios; asserts nothing."""
import os
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [os.path.join(ROOT, "build", "python"), ROOT]

import numpy as np  # noqa: E402

from tests.fixtures import (TEMPLATE_KEYPOINTS, colour_template_image,  # noqa: E402
                            draw_template_image, render_frame)
from bench.timing import best_in_turns  # noqa: E402

REPEAT = 3
PLAIN_LIMIT_BYTES = 2 << 30


def candidate_sets(truth, count, width, height):
    """True, perturbed, scaled, twisted and partial sets, in turn."""
    rng = np.random.default_rng(count)
    present = [i for i, p in enumerate(truth) if p != (0, 0)]
    cx = sum(truth[i][0] for i in present) / len(present)
    cy = sum(truth[i][1] for i in present) / len(present)
    sets = []
    while len(sets) < count:
        kind = len(sets) % 5
        s = list(truth)
        if kind == 1:
            s = [(x + int(rng.integers(-6, 7)), y + int(rng.integers(-6, 7))) if (x, y) != (0, 0)
                 else (0, 0) for x, y in s]
        elif kind == 2:
            f = float(rng.choice([0.98, 0.99, 1.01, 1.02]))
            s = [(int(cx + (x - cx) * f), int(cy + (y - cy) * f)) if (x, y) != (0, 0) else (0, 0)
                 for x, y in s]
        elif kind == 3:
            s[0], s[24] = s[24], s[0]
        elif kind == 4:
            keep = set(present[: max(4, len(present) // 2)])
            s = [p if i in keep else (0, 0) for i, p in enumerate(s)]
        sets.append([(min(max(x, 0), width - 1), min(max(y, 0), height - 1)) if (x, y) != (0, 0)
                     else (0, 0) for x, y in s])
    return sets


def cpu_seconds(fn):
    t0 = time.process_time()
    fn()
    return time.process_time() - t0


def best(fn, repeat=REPEAT, clock=time.perf_counter):
    out = float("inf")
    for _ in range(repeat):
        t0 = clock()
        fn()
        out = min(out, clock() - t0)
    return out


def peak_rss_of_one_call(view_or_size, count):
    """Runs one call in a fresh process; returns (peak RSS in MB before, after). The peak is
    the kernel's high-water mark, reset in the child (a forked child starts with its parent's
    mark, which would hide the call's)."""
    code = f"""
import sys, io, contextlib
sys.path[:0] = {[os.path.join(ROOT, "build", "python"), ROOT]!r}
import cv2, numpy as np, mivra
from bench.bench_batched import candidate_sets, frame_and_truth
from tests.fixtures import TEMPLATE_KEYPOINTS, draw_template_image

def peak_mb():
    for line in open("/proc/self/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) // 1024

frame, truth = frame_and_truth({view_or_size!r})
sets = candidate_sets(truth, {count}, frame.shape[1], frame.shape[0])
template = draw_template_image()
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
before = peak_mb()
with contextlib.redirect_stdout(io.StringIO()):
    mivra.evaluate_keypoints_batch_gpu(list(TEMPLATE_KEYPOINTS), sets, [frame] * len(sets),
                                       template, device="cpu")
print(before, peak_mb())
"""
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True,
                         text=True).stdout.split()
    return int(out[0]), int(out[1])


def frame_and_truth(view_or_size):
    """A fixture frame and its true keypoints; a (width, height) scales the 1080p view."""
    import cv2
    if isinstance(view_or_size, str):
        rendered = render_frame(view_or_size)
        return rendered.image, rendered.keypoints
    rendered = render_frame("wide_centre_1080")
    w, h = view_or_size
    sx, sy = w / rendered.image.shape[1], h / rendered.image.shape[0]
    frame = cv2.resize(rendered.image, (w, h), interpolation=cv2.INTER_LINEAR)
    truth = [(int(x * sx), int(y * sy)) if (x, y) != (0, 0) else (0, 0)
             for x, y in rendered.keypoints]
    return frame, truth


def main():
    import contextlib
    import io
    import mivra
    from tests.accelerated import plain_batch
    template = draw_template_image()
    tkp = list(TEMPLATE_KEYPOINTS)
    for view in ("wide_centre_720", "wide_centre_1080"):
        frame, truth = frame_and_truth(view)
        h, w = frame.shape[:2]
        print(f"{w}x{h}:")
        quiet = contextlib.redirect_stdout(io.StringIO())
        with quiet:
            single = best(lambda: mivra.evaluate_keypoints_for_frame(tkp, truth, frame, template),
                          clock=time.process_time)
        cpu = {}
        for count in (2, 8, 42):
            sets = candidate_sets(truth, count, w, h)
            frames = [frame] * count

            def ours():
                with contextlib.redirect_stdout(io.StringIO()):
                    return mivra.evaluate_keypoints_batch_gpu(tkp, sets, frames, template, device="cpu")

            def plain():
                return plain_batch.evaluate_keypoints_batch_gpu(tkp, sets, frames, template, "cpu")

            t_ours = best(ours)
            cpu[count] = best(ours, clock=time.process_time)
            # The plain one-pass sequence holds every set's tensors at once (about 100 bytes a
            # pixel a set: 8.5 GB at 1080p x 42); past the bound it runs only when asked.
            if count * w * h * 100 > PLAIN_LIMIT_BYTES and not os.environ.get("MIVRA_BENCH_LITERAL"):
                print(f"  {count:2d} sets: module {t_ours * 1e3:8.1f} ms; plain torch skipped "
                      f"(~{count * w * h * 100 / 2**30:.1f} GB; MIVRA_BENCH_LITERAL=1 runs it)")
                continue
            same = ours() == plain()[0]
            t_plain = best(plain, repeat=1)
            print(f"  {count:2d} sets: module {t_ours * 1e3:8.1f} ms, plain torch {t_plain * 1e3:8.1f} ms "
                  f"(module/plain {t_ours / t_plain:.3f}); scores equal: {same}")
        per_extra = (cpu[42] - cpu[2]) / 40
        print(f"  CPU time per extra candidate {per_extra * 1e3:.1f} ms; single-frame score "
              f"{single * 1e3:.1f} ms CPU (extra/single {per_extra / single:.3f})")
    # A colour template against the grey one: same frames, same sets.
    colour = colour_template_image(template)
    for view in ("wide_centre_720", "wide_centre_1080"):
        frame, truth = frame_and_truth(view)
        h, w = frame.shape[:2]
        for count in (8, 42):
            sets = candidate_sets(truth, count, w, h)

            def scorer(t):
                def run():
                    with contextlib.redirect_stdout(io.StringIO()):
                        mivra.evaluate_keypoints_batch_gpu(tkp, sets, [frame] * count, t, device="cpu")
                return run

            times = best_in_turns({"grey": scorer(template), "colour": scorer(colour)}, 5)
            print(f"{w}x{h}, {count:2d} sets: module with grey template {times['grey'] * 1e3:8.1f} ms, "
                  f"colour template {times['colour'] * 1e3:8.1f} ms "
                  f"(colour/grey {times['colour'] / times['grey']:.2f})")
    # The masks kernel against the tensor ops it stands for, one set, in C++.
    binary = os.path.join(ROOT, "build", "bench", "accelerated_masks_bench")
    print(subprocess.run([binary], check=True, capture_output=True, text=True).stdout, end="")
    for size, label in ((("wide_centre_1080"), "1080p"), ((3840, 2160), "4K")):
        before, after = peak_rss_of_one_call(size, 42)
        print(f"peak RSS of one call, {label} x 42: {after} MB (process before the call {before} MB)")


if __name__ == "__main__":
    main()
