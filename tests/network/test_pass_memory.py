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


def test_a_child_forked_during_a_pass_starts_on_the_default_allocator():
    # A host thread forks while another thread's pass is open and holds kept blocks (the
    # host's model keeps the pass open until the fork is done). The child must not keep its
    # freed blocks (its memory goes back to the system, a new block does not hold an old one's
    # values), can run a pass of its own, and exits; the parent's pass is unaffected.
    r = run_python("""
        import os
        import threading
        import time
        import numpy as np
        import torch
        import mivra
        from tests.fixtures.network_files import make_tiny_network

        MIB = 2 ** 20
        BLOCK = 300 * MIB

        def rss():
            with open("/proc/self/status") as f:
                return next(int(l.split()[1]) for l in f if l.startswith("VmRSS:")) * 1024

        net = make_tiny_network().eval()
        frames = [np.random.default_rng(i).integers(0, 256, (720, 1280, 3), dtype=np.uint8)
                  for i in range(6)]
        opened, forked = threading.Event(), threading.Event()

        class Host(torch.nn.Module):
            # The host's own model: the pass calls it once per chunk of two frames.
            def __init__(self, hold):
                super().__init__()
                self.net, self.hold, self.calls = net, hold, 0

            def forward(self, x):
                self.calls += 1
                if self.hold and self.calls == 2:  # the first chunk's blocks are kept now
                    opened.set()
                if self.hold and self.calls == 3:  # the pass stays open until the fork
                    print("held", forked.wait(120))
                return self.net(x)

        def child():
            torch.set_num_threads(1)  # no threads started in the child
            base = rss()
            grown = []  # each block fresh memory, not a kept one
            for value in (1, 2, 3):
                before = rss()
                block = torch.full((BLOCK,), value, dtype=torch.uint8)
                grown.append(rss() - before)
                del block
            left = rss() - base  # may be below: memory freed earlier can leave on the way
            block = torch.full((BLOCK,), 7, dtype=torch.uint8)
            del block
            block = torch.empty(BLOCK, dtype=torch.uint8)
            stale = bool((block[::MIB] == 7).any())
            del block
            own = mivra.process_batch_input(frames[:1], net, 0.1, "cpu", 1)
            return "child %s %s %s %s (RSS growth per block %s MiB, left %.0f MiB, stale %s)" % (
                min(grown) > BLOCK * 3 // 4, left < 50 * MIB, not stale, own == first,
                [round(g / MIB) for g in grown], left / MIB, stale)

        def forker(outcome):
            outcome["opened"] = opened.wait(120)
            pid = os.fork()
            if pid == 0:
                line = "child error"
                try:
                    line = child()
                except BaseException:
                    import traceback
                    line += " " + traceback.format_exc().replace("\\n", " | ")
                finally:
                    os.write(1, (line + "\\n").encode())
                    os._exit(0)
            forked.set()
            deadline = time.monotonic() + 240
            while time.monotonic() < deadline:
                done, status = os.waitpid(pid, os.WNOHANG)
                if done:
                    outcome["status"] = status
                    return
                time.sleep(0.05)
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            outcome["status"] = "hung"

        first = mivra.process_batch_input(frames[:1], net, 0.1, "cpu", 1)
        expected = mivra.process_batch_input(frames, Host(False), 0.1, "cpu", 2)
        outcome = {}
        thread = threading.Thread(target=forker, args=(outcome,))
        thread.start()
        result = mivra.process_batch_input(frames, Host(True), 0.1, "cpu", 2)
        thread.join()
        print("opened", outcome["opened"])
        print("parent", result == expected)
        print("status", outcome["status"])
        """, timeout=600)
    assert r.returncode == 0, r.stderr
    lines = sorted(line.split()[:5] for line in r.stdout.splitlines())
    assert lines == [["child", "True", "True", "True", "True"], ["held", "True"],
                     ["opened", "True"], ["parent", "True"], ["status", "0"]], r.stdout + r.stderr
    print(r.stdout)
