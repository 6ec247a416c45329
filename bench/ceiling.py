"""What the machine grants a run on several cores: the same one-core run in one child process
per core, all at once. Independent processes share no lock, pool or memory of ours, so what
each loses against the run alone is the machine's (shared caches and memory, clock speed with
every core busy, other tenants of a shared host), and no threaded run of the same work on those
cores can do better than their summed throughput.

Each child does its set-up once, then runs whenever the parent asks: core 0's child alone, then
all of them together, then core 0's alone again (the machine's speed drifts within minutes: the
better of the two alone runs is the baseline).

The many-core ratio itself is taken the same way: a child on core 0 and a child on all the cores,
asked by turns, so that each one-core run has a many-core run right beside it; the ratio is the
median of the turns' ratios."""
import json
import subprocess
import sys

READY = "ready"


def serve(run):
    """In a child, after its set-up: `run()` (its best wall time in seconds) each time the
    parent asks, until it says to end."""
    print(READY, flush=True)
    for line in sys.stdin:
        if line.strip() != "run":
            break
        print(json.dumps({"wall": run()}), flush=True)


def _read_line(child, wanted=None):
    for line in child.stdout:
        line = line.strip()
        if wanted is None and line.startswith("{"):
            return json.loads(line)
        if line == wanted:
            return line
    raise RuntimeError(f"a child ended early: {child.wait()}")


def _start(commands, env):
    children = [subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 text=True, env=env) for command in commands]
    try:
        for child in children:
            _read_line(child, READY)
    except BaseException:
        _stop(children)
        raise
    return children


def _run(children):
    """Asks every child of `children` to run, all at once; their wall times."""
    for child in children:
        child.stdin.write("run\n")
        child.stdin.flush()
    return [_read_line(child)["wall"] for child in children]


def _end(children):
    for child in children:
        child.stdin.write("end\n")
        child.stdin.flush()
    for child in children:
        if child.wait() != 0:
            raise subprocess.CalledProcessError(child.returncode, child.args)


def _stop(children):
    for child in children:
        if child.poll() is None:
            child.kill()


def by_turns(commands, turns, env=None):
    """The wall times of the children of `commands` (each calls serve()), asked one child at a
    time, in order, `turns` times over: a list of `turns` walls per command."""
    children = _start(commands, env)
    try:
        walls = [[] for _ in children]
        for _ in range(turns):
            for child, child_walls in zip(children, walls):
                child_walls.append(_run([child])[0])
        _end(children)
    finally:
        _stop(children)
    return walls


def alone_and_together(command_on_core, cores, env=None):
    """The best wall time of the one-core run on core 0 alone, and the wall times of the runs
    made together on cores 0 .. cores - 1. `command_on_core(k)` is the command of the k-th
    child (for the ceiling, pinned to core k); the child calls serve()."""
    children = _start([command_on_core(k) for k in range(cores)], env)
    try:
        alone = _run(children[:1])[0]
        together = _run(children)
        alone = min(alone, _run(children[:1])[0])
        _end(children)
    finally:
        _stop(children)
    return alone, together


def against_ceiling(command_on_core, command_on_cores, cores, env=None, turns=5):
    """The many-core ratio beside the machine's ceiling for it, as a sentence for the report.
    The ratio is the median, over `turns` turns, of the one-core run on core 0
    (`command_on_core(0)`) over the run on `cores` cores (`command_on_cores`) made right after
    it; the ceiling is the summed throughput of the one-core runs made together, in the best
    one-core run alone."""
    ones, manys = by_turns([command_on_core(0), command_on_cores], turns, env)
    ratios = sorted(one / many for one, many in zip(ones, manys))
    ratio = ratios[len(ratios) // 2]
    alone, together = alone_and_together(command_on_core, cores, env)
    best_one = min([alone] + ones)
    most = sum(best_one / w for w in together)
    return (f"{ratio:.2f} (the median of {turns} turns, {ratios[0]:.2f} to {ratios[-1]:.2f}; "
            f"medians {sorted(ones)[turns // 2]:.3f} s / {sorted(manys)[turns // 2]:.3f} s); the "
            f"one-core run in {cores} processes at once, one per core, gives {most:.2f} times the "
            f"throughput of one alone: the machine's ceiling (the ratio is {ratio / most:.0%} of "
            f"it)")
