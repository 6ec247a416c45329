"""Memory reuse across the network pass: the process as it was after a pass (the C library
and torch still return large blocks at once, the host's thread count, the resident size),
also after a pass that raises; host threads allocating during a pass."""
import threading

import numpy as np
import torch

import mivra
from tests.fixtures.network_files import make_tiny_network
from tests.fixtures.process import run_python


def frames(n):
    return [np.random.default_rng(i).integers(0, 256, (720, 1280, 3), dtype=np.uint8)
            for i in range(n)]


def test_a_pass_leaves_the_process_as_it_was():
    r = run_python("""
        import os
        import numpy as np
        import torch
        import mivra
        from tests.fixtures.network_files import make_tiny_network

        MIB = 2 ** 20

        def status(key):
            with open("/proc/self/status") as f:
                return next(int(l.split()[1]) for l in f if l.startswith(key + ":")) * 1024

        def restart_peak():
            with open("/proc/self/clear_refs", "w") as f:
                f.write("5")

        def returned_at_once(make):
            # 256 MiB made, touched and dropped: back to the system at once, as long as
            # neither the C library's settings nor torch's allocator keep freed blocks.
            base = status("VmRSS")
            block = make()
            grown = status("VmRSS") - base
            del block
            return grown > 200 * MIB and status("VmRSS") - base < 32 * MIB

        net = make_tiny_network().eval()
        frames = [np.random.default_rng(i).integers(0, 256, (720, 1280, 3), dtype=np.uint8)
                  for i in range(8)]
        torch.set_num_threads(3)  # the host's own count
        mivra.process_batch_input(frames[:1], net, 0.1, "cpu", 8)  # torch's first set-up
        for call in ("pass", "raising pass"):
            restart_peak()
            before = status("VmRSS")
            if call == "pass":
                mivra.process_batch_input(frames, net, 0.1, "cpu", 4)
            else:
                try:  # the third chunk holds no frame: after two chunks' worth of memory
                    mivra.process_batch_input(frames + ["no frame"], net, 0.1, "cpu", 4)
                except TypeError:
                    pass
            growth = status("VmHWM") - before
            left = status("VmRSS") - before
            print(call.replace(" ", "_"), growth > 200 * MIB, left <= max(300 * MIB, growth / 4),
                  "%.0f MiB growth, %.0f MiB left" % (growth / MIB, left / MIB))
        print("threads", torch.get_num_threads())
        print("returned", returned_at_once(lambda: np.ones(256 * MIB, np.uint8)),
              returned_at_once(lambda: torch.ones(256 * MIB, dtype=torch.uint8)))
        """, timeout=300)
    assert r.returncode == 0, r.stderr
    lines = [line.split()[:3] for line in r.stdout.splitlines()]
    assert lines == [["pass", "True", "True"], ["raising_pass", "True", "True"],
                     ["threads", "3"], ["returned", "True", "True"]], r.stdout
    print(r.stdout)


def test_host_thread_allocating_during_a_pass_keeps_its_tensors():
    net = make_tiny_network().eval()
    batch = frames(8)
    expected = mivra.process_batch_input(batch, net, 0.1, "cpu", 4)
    stop = threading.Event()
    kept, failures, rounds = [], [], [0]

    def host():
        # Sizes of the pass's own blocks and others, some kept beyond the pass.
        i = 0
        while not stop.is_set():
            t = torch.full((2 ** 18 * (1 + i % 13),), float(i))
            if not bool((t == float(i)).all()):
                failures.append(i)
            if i % 4 == 0:
                kept.append((i, t))
            if len(kept) > 16:
                j, old = kept.pop(0)
                if not bool((old == float(j)).all()):
                    failures.append(j)
            i += 1
        rounds[0] = i

    thread = threading.Thread(target=host)
    thread.start()
    try:
        result = mivra.process_batch_input(batch, net, 0.1, "cpu", 4)
    finally:
        stop.set()
        thread.join()
    assert result == expected
    assert rounds[0] > 20 and failures == []
    assert all(bool((t == float(j)).all()) for j, t in kept)
