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


def best_in_turns(fns, rounds, repeat=3):
    """{name: shortest wall-clock run of fn} for the functions of `fns` ({name: fn}), taken
    in turns so that the load of other processes falls on all alike. Each turn's first call
    is not timed: it prepares what the calls after it share (a template, buffers)."""
    best = {name: float("inf") for name in fns}
    for _ in range(rounds):
        for name, fn in fns.items():
            fn()
            best[name] = min(best[name], best_of(fn, repeat))
    return best
