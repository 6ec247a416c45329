"""Timing helper of the benchmarks."""
import time


def best_of(fn, repeat=5):
    """The shortest of `repeat` wall-clock runs of fn(), in seconds."""
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best
