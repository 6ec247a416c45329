"""What the machine grants a run on several cores: the same one-core run in one child process
per core, all at once. Independent processes share no lock, pool or memory of ours, so what
each loses against the run alone is the machine's (shared caches and memory, clock speed with
every core busy, other tenants of a shared host), and no threaded run of the same work on those
cores can do better than their summed throughput.

Each child does its set-up once, then runs whenever the parent asks: core 0's child alone, then
all of them together, then core 0's alone again (the machine's speed drifts within minutes: the
better of the two alone runs is the baseline)."""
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


def alone_and_together(command_on_core, cores, env=None):
    """The best wall time of the one-core run on core 0 alone, and the wall times of the runs
    made together on cores 0 .. cores - 1. `command_on_core(k)` is the child's command pinned
    to core k; the child calls serve()."""
    children = [subprocess.Popen(command_on_core(k), stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, text=True, env=env)
                for k in range(cores)]

    def run(which):
        for child in which:
            child.stdin.write("run\n")
            child.stdin.flush()
        return [_read_line(child)["wall"] for child in which]

    try:
        for child in children:
            _read_line(child, READY)
        alone = run(children[:1])[0]
        together = run(children)
        alone = min(alone, run(children[:1])[0])
        for child in children:
            child.stdin.write("end\n")
            child.stdin.flush()
        for child in children:
            if child.wait() != 0:
                raise subprocess.CalledProcessError(child.returncode, child.args)
    finally:
        for child in children:
            if child.poll() is None:
                child.kill()
    return alone, together


def against_ceiling(one_core_wall, eight_core_wall, command_on_core, cores, env=None):
    """The eight-core ratio beside the machine's ceiling for it, as a sentence for the report.
    The one-core wall is the best of `one_core_wall` and the pinned children's runs on core 0
    alone (the same work); the ceiling is the summed throughput of the runs made together, in
    runs alone."""
    alone, together = alone_and_together(command_on_core, cores, env)
    one = min(one_core_wall, alone)
    most = sum(one / w for w in together)
    ratio = one / eight_core_wall
    return (f"{ratio:.2f} ({one:.3f} s / {eight_core_wall:.3f} s); the one-core run in {cores} "
            f"processes at once, one per core, gives {most:.2f} times the throughput of one alone: "
            f"the machine's ceiling (the ratio is {ratio / most:.0%} of it)")
