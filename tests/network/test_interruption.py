"""Ctrl-C during a long network inference: KeyboardInterrupt arrives between the network's
layers, not when the call would have ended, the call's worker threads are gone and the
memory it kept for reuse is released."""
from tests.fixtures.process import run_python


def test_keyboard_interrupt_stops_a_long_inference_between_layers():
    # A mid-sized network on a batch of four frames: one forward pass of seconds, so the signal
    # (sent a second into the call) arrives inside it. The witness is the number of
    # convolutions that ran, as torch's profiler records them: fewer than the network has.
    r = run_python("""
        import signal, time
        import numpy as np
        import torch
        import mivra
        from tests.fixtures.network_files import _hrnet_config, make_tiny_network
        from tests.fixtures.process import settled_thread_count as threads, sigint_timer

        # A child started with SIGINT ignored (a background job) would drop the signal.
        signal.signal(signal.SIGINT, signal.default_int_handler)

        frame = np.zeros((540, 960, 3), np.uint8)
        mivra.process_batch_input([frame], make_tiny_network(), 0.1, "cpu", 1)  # torch's pool
        before = threads()
        torch.manual_seed(0)
        net = mivra.get_cls_net(_hrnet_config(width=24, num_blocks=4, num_modules=(1, 4, 3)))
        net.eval()
        layers = sum(1 for t in net.state_dict().values() if t.dim() == 4)
        def status(key):
            with open("/proc/self/status") as f:
                return next(int(l.split()[1]) for l in f if l.startswith(key + ":")) * 1024

        timer, sent = sigint_timer(1.0)
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")  # restarts the resident high-water mark
        rss = status("VmRSS")
        timer.start()
        outcome = "finished"
        try:
            with torch.profiler.profile(activities=[torch.profiler.ProfilerActivity.CPU]) as prof:
                mivra.process_batch_input([frame] * 4, net, 0.1, "cpu", 4)
        except KeyboardInterrupt:
            outcome = "interrupted"
        late = time.monotonic() - sent[0]
        timer.join()
        left = status("VmRSS") - rss
        released = left <= max(300 * 2 ** 20, (status("VmHWM") - rss) / 4)
        ran = sum(1 for e in prof.events() if e.name == "aten::conv2d")
        print(outcome, ran < layers, threads() - before, released, "%.3f" % late, ran, layers)
        """, timeout=300)
    assert r.returncode == 0, r.stderr
    words = r.stdout.split()
    assert words[:4] == ["interrupted", "True", "0", "True"], r.stdout
    print("KeyboardInterrupt %s s after the signal, %s of %s convolutions ran" % tuple(words[4:]))
