"""What the machine grants a run on several cores: the same one-core run in one child process
per core, all started together. Independent processes share no lock, pool or memory of ours,
so what each loses against the same run alone is the machine's (shared caches and memory,
clock speed with every core busy, other tenants of a shared host), and no threaded run of the
same work on those cores can do better than their summed throughput.

The parent starts the children, waits until each has done its set-up and printed "ready",
then releases them all at once; each prints a JSON line last, as the benchmarks' children do."""
import json
import subprocess
import sys

READY = "ready"


def wait_for_start():
    """In a child: says that its set-up is done and waits for the parent's start."""
    print(READY, flush=True)
    sys.stdin.readline()


def run_together(commands, env=None):
    """Runs the commands at once (each calling wait_for_start() after its set-up); returns
    their last JSON lines, in order."""
    children = [subprocess.Popen(c, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                 env=env) for c in commands]
    try:
        for child in children:
            for line in child.stdout:
                if line.strip() == READY:
                    break
            else:
                raise RuntimeError(f"a child ended before its start: {child.wait()}")
        for child in children:
            child.stdin.write("go\n")
            child.stdin.flush()
        results = []
        for child in children:
            out, _ = child.communicate()
            if child.returncode != 0:
                raise subprocess.CalledProcessError(child.returncode, child.args, out)
            results.append(json.loads(out.strip().splitlines()[-1]))
        return results
    finally:
        for child in children:
            if child.poll() is None:
                child.kill()


def ceiling(alone_wall, together_walls):
    """The summed throughput of the runs made together, in runs alone: the speed-up their
    cores could give the same work at most."""
    return sum(alone_wall / w for w in together_walls)
