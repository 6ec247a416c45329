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


def builds_to_compare(description, rounds):
    """Parses `--old PATH` (the python folder of a build to compare, e.g. a copy of
    `build/python` made before a change) and `--rounds`; returns (builds by name, in the order
    they run: "old" first when given, then "new", this build), rounds)."""
    import argparse
    import os
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--old", help="the python folder of the build to compare")
    parser.add_argument("--rounds", type=int, default=rounds)
    args = parser.parse_args()
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    new = os.environ.get("MIVRA_BUILD_PYTHON", os.path.join(root, "build", "python"))
    builds = {"new": new}
    if args.old:
        builds = {"old": os.path.abspath(args.old), "new": new}
    return builds, args.rounds
