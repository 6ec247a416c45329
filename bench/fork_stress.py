"""Forks across the moment the module's parked threads end after a call, many times, and reports
every child that waits for good, with the stacks of all its threads (gdb).

The parent calls `predict_batch` on a frame of the demo folder, waits a random time around the
parked threads' idle time (2 s after the call returned) and forks; the child calls once on the
same object and exits through the interpreter. A child that has not ended after --timeout
seconds is caught by gdb (`thread apply all bt`) and killed. Nothing is asserted: it prints one
line per fork that went wrong and a closing count.

    PYTHONPATH=build/python /usr/bin/python3 bench/fork_stress.py --forks 100 [--count 8]
"""
import argparse
import contextlib
import io
import os
import pathlib
import random
import signal
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))


def watch(pid, timeout):
    """The child's exit code, or None while it still runs after `timeout` seconds (left running
    for gdb)."""
    for _ in range(int(timeout / 0.01)):
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.01)
    return None


def stacks_of(pid):
    r = subprocess.run(["gdb", "-p", str(pid), "-batch", "-nx", "-ex", "thread apply all bt"],
                       capture_output=True, text=True, timeout=300)
    return r.stdout


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--forks", type=int, default=100)
    parser.add_argument("--count", type=int, default=0, help="torch.set_num_threads (0: unset)")
    parser.add_argument("--folder", default=str(ROOT / "build" / "demo" / "models"))
    parser.add_argument("--low", type=float, default=1.9, help="earliest fork, s after a call")
    parser.add_argument("--high", type=float, default=2.1, help="latest fork, s after a call")
    parser.add_argument("--timeout", type=float, default=60.0)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--frames", type=int, default=1, help="frames per call")
    parser.add_argument("--stacks", default="", help="folder for the stacks of waiting children")
    args = parser.parse_args()

    import torch
    import mivra
    from tests.fixtures import render_frame

    if args.count:
        torch.set_num_threads(args.count)
    frames = [render_frame("wide_centre_720").image] * args.frames
    with contextlib.redirect_stdout(io.StringIO()):
        miner = mivra.Mivra(pathlib.Path(args.folder))
    chance = random.Random(args.seed)
    waiting = failed = 0
    for n in range(args.forks):
        with contextlib.redirect_stdout(io.StringIO()):
            miner.predict_batch(frames, 0, 32)
        delay = chance.uniform(args.low, args.high)
        time.sleep(delay)
        pid = os.fork()
        if pid == 0:
            try:
                with contextlib.redirect_stdout(io.StringIO()):
                    miner.predict_batch(frames, 0, 32)
            except BaseException:
                os._exit(3)
            raise SystemExit(0)
        status = watch(pid, args.timeout)
        if status is None:
            waiting += 1
            text = stacks_of(pid)
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            print("fork %d at %.3f s: child waits" % (n, delay), flush=True)
            if args.stacks:
                path = pathlib.Path(args.stacks) / ("waiting-%d-%d.txt" % (os.getpid(), n))
                path.write_text(text)
                print("  stacks:", path, flush=True)
            else:
                print(text, flush=True)
        elif status != 0:
            failed += 1
            print("fork %d at %.3f s: child status %s" % (n, delay, status), flush=True)
        if (n + 1) % 10 == 0:
            print("%d forks, %d waiting" % (n + 1, waiting), flush=True)
    print("forks %d, count %s: %d waiting, %d failed" % (args.forks, args.count or "unset",
                                                        waiting, failed), flush=True)


if __name__ == "__main__":
    main()
