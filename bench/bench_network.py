"""Keypoint network: frames per second and peak memory of process_batch_input at the
network's 960x540 input, batch 8, for the tiny test configuration and the full size (48
channels in the first branch). Ratios (tiny): the plain sequence of cv2/numpy/torch steps
against our path, and one thread against all cores; the full size runs one pass only (a pass
takes minutes on a loaded CPU). Results of both roads are compared first. No timing is
asserted."""
import os
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [os.path.join(ROOT, "build", "python"), ROOT]

import cv2  # noqa: E402
import numpy as np  # noqa: E402
import psutil  # noqa: E402
import torch  # noqa: E402
import torch.nn.functional as F  # noqa: E402

import mivra  # noqa: E402
from bench.timing import best_of  # noqa: E402
from tests.fixtures.network_files import full_config, make_tiny_network  # noqa: E402

BATCH = 8
THRESHOLD = 0.1


def plain_sequence(frames, model):
    """The steps as a plain cv2/numpy/torch sequence."""
    out = []
    for i in range(0, len(frames), BATCH):
        chunk = frames[i:i + BATCH]
        planes = [np.transpose(cv2.resize(cv2.cvtColor(f, cv2.COLOR_BGR2RGB), (960, 540))
                               .astype(np.float32) / 255.0, (2, 0, 1)) for f in chunk]
        batch = torch.from_numpy(np.stack(planes)).float()
        with torch.no_grad():
            maps = model(batch)[:, :-1]
        b, c, h, w = maps.shape
        pooled = F.max_pool2d(maps, 3, stride=1, padding=1)
        flat = (maps * (pooled == maps)).view(b, c, h * w)
        scores, idx = torch.topk(flat, 1, dim=-1, sorted=False)
        coords = torch.stack([((idx % w) * 2).float(), (idx // w * 2).float(), scores], -1)
        arr = coords.cpu().numpy()
        for k in range(len(chunk)):
            d = {}
            for ch in np.where(arr[k, :, 0, 2] > THRESHOLD)[0]:
                d[ch + 1] = {"x": float(arr[k, ch, 0, 0]) / 960, "y": float(arr[k, ch, 0, 1]) / 540,
                             "p": float(arr[k, ch, 0, 2])}
            out.append({mivra.map_keypoints[key]: v for key, v in d.items()
                        if key in mivra.map_keypoints})
    return out


class PeakMemory:
    """Peak resident memory above the level at entry, sampled every 5 ms."""

    def __enter__(self):
        self.proc = psutil.Process()
        self.base = self.peak = self.proc.memory_info().rss
        self.running = True
        self.thread = threading.Thread(target=self._sample, daemon=True)
        self.thread.start()
        return self

    def _sample(self):
        while self.running:
            self.peak = max(self.peak, self.proc.memory_info().rss)
            time.sleep(0.005)

    def __exit__(self, *exc):
        self.running = False
        self.thread.join()
        self.peak_mib = (self.peak - self.base) / 2 ** 20


def timed(fn):
    t0 = time.perf_counter()
    result = fn()
    return time.perf_counter() - t0, result


def run_tiny(model, frames):
    """Both roads timed alternately (best of two each, the first runs also compared), then
    our road on one thread."""
    ours = lambda: mivra.process_batch_input(frames, model, THRESHOLD, "cuda", batch_size=BATCH)  # noqa: E731
    plain = lambda: plain_sequence(frames, model)  # noqa: E731
    with PeakMemory() as mem:
        t_ours, a = timed(ours)
    t_plain, b = timed(plain)
    assert a == b, "results differ"
    t_ours = min(t_ours, best_of(ours, 1))
    t_plain = min(t_plain, best_of(plain, 1))
    threads = torch.get_num_threads()
    torch.set_num_threads(1)
    try:
        t_one = best_of(ours, 1)
    finally:
        torch.set_num_threads(threads)
    print(f"tiny: {len(frames) / t_ours:.2f} frames/s on {threads} threads, peak memory "
          f"+{mem.peak_mib:.0f} MiB; plain sequence / ours = {t_plain / t_ours:.2f}; "
          f"one thread / all cores = {t_one / t_ours:.2f}", flush=True)


def run_full(model, frames):
    """One pass: the full size takes minutes per pass on a loaded CPU."""
    with PeakMemory() as mem:
        t_ours, _ = timed(lambda: mivra.process_batch_input(frames, model, THRESHOLD, "cuda",
                                                            batch_size=BATCH))
    print(f"full (w48): {len(frames) / t_ours:.3f} frames/s on {torch.get_num_threads()} "
          f"threads, peak memory +{mem.peak_mib:.0f} MiB", flush=True)


def main():
    torch.set_num_threads(os.cpu_count() or 1)
    rng = np.random.default_rng(0)
    frames = [rng.integers(0, 256, (540, 960, 3), dtype=np.uint8) for _ in range(BATCH)]
    run_tiny(make_tiny_network().eval(), frames)
    torch.manual_seed(0)
    run_full(mivra.get_cls_net(full_config()).eval(), frames)


if __name__ == "__main__":
    main()
