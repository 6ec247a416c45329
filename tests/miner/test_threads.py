"""A host's threads and forked children on Mivra objects: calls on one object from several
threads give what the same calls give one after the other (the object serves one call at a
time, in the order the calls came, its waiting threads hold no GIL and answer Ctrl-C, a call
may call its own object again, host code on a call's own pool threads that calls its object
is refused at once, as is a call that would close a cycle between objects, and pool threads
of one call take turns on another object); a child forked after the module ran, or while
another thread was inside a call, completes its calls with the parent's results."""
import sys
import contextlib
import io
import multiprocessing
import pathlib
import threading
import time

import numpy as np
import pytest
import torch

import mivra
from tests.fixtures import render_frame, shared_frame
from tests.fixtures.process import call_in_forked_child, run_python


@pytest.fixture(scope="module")
def miner(model_folder):
    with contextlib.redirect_stdout(io.StringIO()):
        return mivra.Mivra(pathlib.Path(model_folder))


@pytest.fixture(scope="module")
def frames():
    views = [render_frame(v).image for v in ("wide_centre_720", "left_half_720")]
    mirrored = [np.ascontiguousarray(f[:, ::-1]) for f in views]
    return views, mirrored


@pytest.fixture(scope="module")
def pooled_frames(frames):
    """Enough frames that the per-frame pool's own threads print."""
    return frames[0] + frames[1] + [render_frame("right_half_720").image]


def boxes_of(results):
    return [r.boxes.data.tolist() for r in results]


class FitOfItsBatch:
    """A team classifier whose ids tell which fit they came from (team 1 for all after a fit on
    more than 20 crops); its fit lets other threads run before the predict that follows it."""

    def fit(self, crops):
        self.many = len(crops) > 20
        time.sleep(0.01)
        return self

    def predict(self, crops):
        return np.full(len(crops), int(self.many), np.int64)


# Each method, as what a comparison needs of its result, and its trials. The second input of
# predict_objects has a frame without boxes (shared detector state used to fill it with the
# other call's); team classification gets the detections made beforehand, and each batch's
# own fit gives its own teams.
METHODS = {
    "predict_batch": (lambda m, f: [(r.frame_id, repr(r.boxes), r.keypoints)
                                    for r in m.predict_batch(f, 0, 32)], 1),
    "predict_objects": (lambda m, f: {k: repr(v) for k, v in
                                      m.predict_objects(f, conf_threshold=0.3).items()}, 6),
    "_detect_objects_batch": (lambda m, f: boxes_of(m._detect_objects_batch(f)), 6),
    "_team_classify": (lambda m, f: repr(m._team_classify(f[1], f[0], 0)), 4),
    "predict_keypoints": (lambda m, f: m.predict_keypoints(f, n_keypoints=8), 6),
}


def method_inputs(miner, frames, method):
    inputs = list(frames)
    if method == "predict_objects":
        inputs[1] = [np.zeros_like(frames[1][0])] + frames[1]
    if method == "_team_classify":  # 17 and 23 player crops to fit on
        inputs[1] = frames[0] + [render_frame("right_half_720").image]
        inputs = [(f, miner._detect_objects_batch(f)) for f in inputs]
    return inputs


@pytest.mark.parametrize("method", list(METHODS))
def test_two_threads_on_one_object_equal_the_calls_one_after_the_other(miner, frames, method,
                                                                       monkeypatch):
    monkeypatch.setattr("sys.stdout", io.StringIO())  # one for both threads
    call, trials = METHODS[method]
    inputs = method_inputs(miner, frames, method)
    if method == "_team_classify":
        monkeypatch.setattr(miner, "team_classifier", FitOfItsBatch())
    expected = [call(miner, f) for f in inputs]
    assert expected[0] != expected[1]
    for _ in range(trials):
        got, errors = [None, None], []

        def run(i):
            try:
                got[i] = call(miner, inputs[i])
            except Exception as e:  # noqa: BLE001 - reported below
                errors.append(e)

        threads = [threading.Thread(target=run, args=(i,)) for i in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert errors == []
        assert got == expected


def test_a_call_may_call_its_own_object_again(miner, frames, monkeypatch):
    # The detector, host code that the call runs, calls another method of the same object on
    # the same thread: no deadlock.
    monkeypatch.setattr("sys.stdout", io.StringIO())
    detector = miner.bbox_model
    inner = []

    def detect_and_pose(images, **kwargs):
        inner.append(miner.predict_keypoints(images, n_keypoints=4))
        return detector(images, **kwargs)

    monkeypatch.setattr(miner, "bbox_model", detect_and_pose)
    done = []
    t = threading.Thread(target=lambda: done.append(miner.predict_objects(frames[0])),
                         daemon=True)
    t.start()
    t.join(120)
    assert not t.is_alive() and len(done) == 1 and len(inner) == 1


def test_a_waiting_thread_holds_no_gil_and_answers_ctrl_c():
    # The main thread waits for an object whose other call sleeps in host code (which needs
    # the GIL to wake up); Ctrl-C stops the wait while that call still runs.
    r = run_python("""
        import contextlib, io, os, signal, sys, threading, time
        import numpy as np
        import mivra
        from tests.fixtures import make_model_folder
        import tempfile

        signal.signal(signal.SIGINT, signal.default_int_handler)
        out, sys.stdout = sys.stdout, io.StringIO()  # the calls' own lines
        miner = mivra.Mivra(make_model_folder(tempfile.mkdtemp()))
        detector, started = miner.bbox_model, threading.Event()

        def slow(images, **kwargs):
            started.set()
            time.sleep(5)
            return detector(images, **kwargs)

        miner.bbox_model = slow
        frame = np.zeros((64, 64, 3), np.uint8)
        other = threading.Thread(target=miner.predict_objects, args=([frame],))
        other.start()
        started.wait()
        threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT)).start()
        try:
            miner.predict_objects([frame])
            print("returned", file=out)
        except KeyboardInterrupt:
            print("interrupted", other.is_alive(), file=out)
        other.join()
        miner.bbox_model = detector
        print(len(miner.predict_objects([frame])), file=out)
        """, timeout=120)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["interrupted", "True", "1"], r.stdout + r.stderr


# What a forked pool worker reads: the parent's object and each method's input (the team
# classification's detections are not picklable; a fork child has them all).
_FORK_STATE = {}


def _every_method(miner):
    with contextlib.redirect_stdout(io.StringIO()):
        results = {name: call(miner, _FORK_STATE["inputs"][name])
                   for name, (call, _) in METHODS.items()}
    return results, torch.get_num_threads()


def _in_forked_worker(folder):
    if folder is None:
        return _every_method(_FORK_STATE["parent"])
    with contextlib.redirect_stdout(io.StringIO()):
        own = mivra.Mivra(pathlib.Path(folder))
    return _every_method(own)


@pytest.mark.parametrize("own_object", [True, False], ids=["its own object", "the parents"])
def test_a_fork_pool_worker_after_predict_batch_gives_the_parents_results(miner, frames,
                                                                         model_folder,
                                                                         own_object):
    # The parent ran libtorch (its OpenMP threads started, which GNU OpenMP cannot follow into
    # a child): the worker builds an object (the stand-ins run libtorch then) and calls every
    # method, on one libtorch thread, and must return; the parent keeps its count.
    _FORK_STATE["inputs"] = {name: method_inputs(miner, frames, name)[0] for name in METHODS}
    _FORK_STATE["parent"] = miner
    expected, threads = _every_method(miner)
    with multiprocessing.get_context("fork").Pool(1) as pool:
        job = pool.apply_async(_in_forked_worker, (model_folder if own_object else None,))
        results, worker_threads = job.get(timeout=300)
    assert results == expected
    assert worker_threads == 1
    assert torch.get_num_threads() == threads


def test_host_code_on_a_calls_pool_thread_cannot_call_its_own_object(miner, pooled_frames,
                                                                      monkeypatch):
    # The pool thread would wait for the lock its own call holds while the call waits for the
    # pool thread: it is refused at once instead. The print hook's error then goes where any
    # error of the host's stream on a pool thread goes (the unraisable hook), and the call
    # goes on to its usual result.
    monkeypatch.setattr("sys.stdout", io.StringIO())
    expected = [r.keypoints for r in miner.predict_batch(pooled_frames, 0, 32)]
    caller, refused, unraisable = [], [], []

    class CallingStdout(io.StringIO):
        def write(self, text):
            if threading.get_ident() not in caller:
                try:
                    miner.predict_objects(pooled_frames[:1])
                except RuntimeError as e:
                    refused.append(e)
                    raise
            return super().write(text)

    monkeypatch.setattr("sys.stdout", CallingStdout())
    monkeypatch.setattr("sys.unraisablehook", unraisable.append)
    done = []

    def call():
        caller.append(threading.get_ident())
        done.append([r.keypoints for r in miner.predict_batch(pooled_frames, 0, 32)])

    t = threading.Thread(target=call, daemon=True)
    t.start()
    t.join(300)
    assert not t.is_alive()
    assert done == [expected]
    assert refused and {str(e) for e in refused} == {
        "Mivra object is busy with the call this thread works for: host code run by a call "
        "cannot call its own object from another thread"}
    assert [u.exc_value for u in unraisable] == refused


def test_calls_on_one_object_are_served_in_the_order_they_came(miner, frames, monkeypatch):
    # A call holds the object in its detector while 8 threads call it, each once the one before
    # is in line; every call's detector then notes its thread and takes longer than a waiting
    # thread's slice: the notes come in the threads' order.
    monkeypatch.setattr("sys.stdout", io.StringIO())
    detector, holding, release, served = miner.bbox_model, threading.Event(), threading.Event(), []

    def noting(images, **kwargs):
        served.append(threading.current_thread().name)
        if len(served) == 1:
            holding.set()
            release.wait(60)
        else:
            time.sleep(0.03)
        return detector(images, **kwargs)

    monkeypatch.setattr(miner, "bbox_model", noting)
    image = frames[0][:1]
    holder = threading.Thread(target=miner.predict_objects, args=(image,), name="holder")
    holder.start()
    assert holding.wait(60)
    in_line = [False] * 8

    def call(i):
        def entering(frame, event, arg):
            # No call after the store: the thread keeps the GIL until it waits in line.
            if event == "c_call":
                in_line[i] = True

        sys.setprofile(entering)
        miner.predict_objects(image)

    threads = [threading.Thread(target=call, args=(i,), name=str(i)) for i in range(8)]
    for i, t in enumerate(threads):
        t.start()
        while not in_line[i]:
            time.sleep(0.001)
    release.set()
    for t in [holder] + threads:
        t.join(120)
    assert served == ["holder"] + [str(i) for i in range(8)]


@pytest.fixture(scope="module")
def second_miner(model_folder):
    with contextlib.redirect_stdout(io.StringIO()):
        return mivra.Mivra(pathlib.Path(model_folder))


def test_pool_threads_of_one_call_take_turns_on_a_second_object(miner, second_miner,
                                                               pooled_frames, monkeypatch):
    # Host code on the pool threads of one predict_batch calls a second object. The first pool
    # thread in holds it until another has come: that one waits its turn (nothing waits for
    # it), and neither is refused.
    monkeypatch.setattr("sys.stdout", io.StringIO())
    expected = [r.keypoints for r in miner.predict_batch(pooled_frames, 0, 32)]
    detector, arrived, errors, inside = second_miner.bbox_model, [], [], threading.local()
    second_came = threading.Event()

    def holding_for_another(images, **kwargs):
        if len(arrived) == 1:
            second_came.wait(30)
        return detector(images, **kwargs)

    class CallingStdout(io.StringIO):
        def write(self, text):
            if threading.current_thread() is not caller and not getattr(inside, "on", False):
                inside.on = True
                arrived.append(threading.get_ident())
                if len(set(arrived)) > 1:
                    second_came.set()
                try:
                    second_miner.predict_objects(pooled_frames[:1])
                except RuntimeError as e:
                    errors.append(e)
                finally:
                    inside.on = False
            return super().write(text)

    monkeypatch.setattr(second_miner, "bbox_model", holding_for_another)
    monkeypatch.setattr("sys.stdout", CallingStdout())
    done = []
    caller = threading.Thread(
        target=lambda: done.append([r.keypoints for r in
                                    miner.predict_batch(pooled_frames, 0, 32)]), daemon=True)
    caller.start()
    caller.join(300)
    assert not caller.is_alive()
    assert second_came.is_set()
    assert errors == []
    assert done == [expected]


def test_a_wait_that_would_close_a_cycle_between_two_objects_is_refused():
    # A pool thread of m's call calls m2 while a pool thread of m2's call, on another host
    # thread, calls m: whichever comes second would close the cycle and is refused at once;
    # the other waits for its object, and both calls complete. The refused thread is refused
    # again at each of its later frames while the other still waits (on 2 cores its pool has
    # one thread, which prints all its frames): only one side is ever refused.
    r = run_python("""
        import io, re, sys, tempfile, threading
        import mivra
        from tests.fixtures import make_model_folder
        from tests.fixtures.threads import hold_in_detector, six_views

        out, sys.stdout = sys.stdout, io.StringIO()
        folder = make_model_folder(tempfile.mkdtemp())
        m, m2 = mivra.Mivra(folder), mivra.Mivra(folder)
        frames = six_views()
        m2_holds, m2_go = hold_in_detector(m2)
        calls, refused, inside = {}, [], threading.local()

        class CrossingStdout(io.StringIO):
            def write(self, text):
                frame = re.match(r"Frame (\\d+) ", text)
                if frame and not getattr(inside, "on", False):
                    side = int(frame.group(1)) >= 1000  # m2's frames
                    if calls.setdefault(side, threading.get_ident()) == threading.get_ident():
                        inside.on = True
                        m2_go.set()
                        try:
                            (m if side else m2).predict_objects(frames[:1])
                        except RuntimeError as e:
                            refused.append((side, str(e)))
                        finally:
                            inside.on = False
                return super().write(text)

        sys.unraisablehook = lambda u: None
        sys.stdout = CrossingStdout()
        results = {}
        b = threading.Thread(target=lambda: results.setdefault(
            "m2", len(m2.predict_batch(frames, 1000, 32))), daemon=True)
        b.start()
        m2_holds.wait(60)
        a = threading.Thread(target=lambda: results.setdefault(
            "m", len(m.predict_batch(frames, 0, 32))), daemon=True)
        a.start()
        a.join(100)
        b.join(100)
        sys.stdout = io.StringIO()
        print(sorted(results.items()), len({side for side, _ in refused}), sorted(calls),
              len(refused) > 0, file=out)
        print(refused[0][1] if refused else "", file=out, flush=True)
        """, timeout=280)
    assert r.returncode == 0, r.stderr
    counts, message = r.stdout.splitlines()
    assert counts == "[('m', 6), ('m2', 6)] 1 [False, True] True"
    assert message == ("Mivra object is busy with a call that waits for the call this thread "
                       "works for: the wait would close a cycle between objects")


def test_a_log_handler_may_call_the_object_while_its_first_call_logs():
    # The first call's CPU-capability warning (an unknown MIVRA_CPU_CAPABILITY) reaches a
    # handler that calls the same object from the calling thread: it goes ahead (the record
    # is not written inside a one-time set-up the handler's call would wait for).
    r = run_python("""
        import io, logging, sys, tempfile, threading
        import mivra
        from tests.fixtures import make_model_folder, render_frame

        out, sys.stdout = sys.stdout, io.StringIO()
        miner = mivra.Mivra(make_model_folder(tempfile.mkdtemp()))
        frames = [render_frame("wide_centre_720").image]
        again = []

        class CallingAgain(logging.Handler):
            def emit(self, record):
                if "MIVRA_CPU_CAPABILITY" in record.getMessage() and not again:
                    again.append(threading.current_thread() is threading.main_thread())
                    again.append(len(miner.predict_batch(frames, 0, 32)))

        logging.getLogger("mivra").addHandler(CallingAgain())
        print(len(miner.predict_batch(frames, 0, 32)), again, file=out, flush=True)
        """, timeout=120, environ={"MIVRA_CPU_CAPABILITY": "bogus"})
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["1", "[True,", "1]"], r.stdout + r.stderr


def test_ctrl_c_stops_a_pool_threads_wait_for_another_busy_object():
    # Host code on a pool thread of one object's call waits for a second object whose call
    # stays inside its detector; Ctrl-C stops that wait, and the first call, while the second
    # call still runs.
    r = run_python("""
        import io, signal, sys, tempfile, threading
        import numpy as np
        import mivra
        from tests.fixtures import make_model_folder
        from tests.fixtures.process import sigint_timer
        from tests.fixtures.threads import hold_in_detector, six_views

        signal.signal(signal.SIGINT, signal.default_int_handler)
        out, sys.stdout = sys.stdout, io.StringIO()
        folder = make_model_folder(tempfile.mkdtemp())
        calling, busy = mivra.Mivra(folder), mivra.Mivra(folder)
        inside, release = hold_in_detector(busy)
        frame = np.zeros((64, 64, 3), np.uint8)
        holder = threading.Thread(target=busy.predict_objects, args=([frame],))
        holder.start()
        inside.wait()
        host_threads, waiting, stops = {threading.get_ident(), holder.ident}, threading.Event(), []

        class WaitingStdout(io.StringIO):
            def write(self, text):
                if threading.get_ident() not in host_threads:
                    waiting.set()
                    try:
                        busy.predict_objects([frame])
                    except BaseException as e:
                        stops.append(type(e).__name__)
                        raise
                return super().write(text)

        timer, sent = sigint_timer(0.5)
        threading.Thread(target=lambda: (waiting.wait(), timer.start()), daemon=True).start()
        sys.stdout = WaitingStdout()
        frames = six_views()
        try:
            calling.predict_batch(frames, 0, 32)
            outcome = "returned"
        except KeyboardInterrupt:
            outcome = "interrupted"
        still_inside = holder.is_alive()
        release.set()
        holder.join()
        timer.join()
        sys.stdout = io.StringIO()
        print(outcome, still_inside, sorted(set(stops)), file=out)
        """, timeout=120)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["interrupted", "True", "['KeyboardInterrupt']"], \
        r.stdout + r.stderr


class BlockingStdout(io.StringIO):
    """A sys.stdout that holds every writer until released, and tells when one arrived: a
    call that prints stays inside, holding its object's lock."""

    def __init__(self):
        super().__init__()
        self.inside, self.release = threading.Event(), threading.Event()

    def write(self, text):
        self.inside.set()
        self.release.wait(300)
        return super().write(text)


def _fork_and_call(miner, frames):
    """The child's keypoints for `frames`, from a child made by os.fork."""
    def call():
        with contextlib.redirect_stdout(io.StringIO()):
            return [r.keypoints for r in miner.predict_batch(frames, 0, 32)]

    return call_in_forked_child(call)


def _child_call(miner, frames, queue):
    with contextlib.redirect_stdout(io.StringIO()):
        keypoints = [r.keypoints for r in miner.predict_batch(frames, 0, 32)]
    queue.put((keypoints, torch.get_num_threads()))


def _multiprocessing_call(miner, frames):
    """The child's keypoints for `frames`, from a multiprocessing 'fork' child."""
    context = multiprocessing.get_context("fork")
    queue = context.Queue()
    child = context.Process(target=_child_call, args=(miner, frames, queue))
    child.start()
    try:
        return queue.get(timeout=300)[0]
    finally:
        if child.is_alive():
            child.kill()
        child.join()


@pytest.mark.parametrize("fork_and_call", [_fork_and_call, _multiprocessing_call],
                         ids=["os.fork", "multiprocessing"])
def test_a_fork_child_while_another_thread_is_inside_a_call(miner, frames, pooled_frames,
                                                            fork_and_call, monkeypatch):
    # The other thread holds the object's calls lock at the fork (and maybe the batch
    # semaphore's permits, the detector's lock): the child has none of its threads, and its
    # own call on the object completes with the parent's results.
    with contextlib.redirect_stdout(io.StringIO()):
        expected = [r.keypoints for r in miner.predict_batch(frames[0], 0, 32)]
    out = BlockingStdout()
    monkeypatch.setattr("sys.stdout", out)
    other = threading.Thread(target=miner.predict_batch, args=(pooled_frames, 0, 32),
                             daemon=True)
    other.start()
    try:
        assert out.inside.wait(300)
        assert fork_and_call(miner, frames[0]) == expected
    finally:
        out.release.set()
        other.join(300)
    assert not other.is_alive()


def test_a_fork_child_while_another_thread_makes_the_scorers_kept_template(template_image):
    # The other thread scores with a template whose pixels change on every call, so that it is
    # almost always making the kept template tensors when the fork comes: the child's own
    # first call makes them again and returns the parent's scores.
    from tests.accelerated.test_batched import SMALL, TK
    rendered = shared_frame(SMALL)
    sets, frames = [list(rendered.keypoints)], [rendered.image]
    template = np.ascontiguousarray(np.repeat(np.repeat(template_image, 3, 0), 3, 1))

    def score(image):  # its lines go to the captured stdout, on any thread
        return mivra.evaluate_keypoints_batch_gpu(TK, sets, frames, image, "cpu")

    expected = score(template)
    stop = threading.Event()

    def changing():
        mine = template.copy()
        while not stop.is_set():
            mine[0, 0, 0] ^= 1
            score(mine)

    other = threading.Thread(target=changing, daemon=True)
    other.start()
    try:
        for _ in range(5):
            time.sleep(0.05)
            assert call_in_forked_child(lambda: score(template), timeout=120) == expected
    finally:
        stop.set()
        other.join(300)
    assert not other.is_alive()


def test_a_fork_after_constructions_that_raised():
    # An object whose __init__ raised is freed with its C++ part; a fork afterwards finds only
    # live objects to make whole.
    r = run_python("""
        import gc, io, os, sys, tempfile
        import mivra

        def probe():
            raise KeyboardInterrupt

        mivra.torch.cuda.is_available = probe
        out, sys.stdout = sys.stdout, io.StringIO()  # the constructions' own lines
        for _ in range(10):
            try:
                mivra.Mivra(tempfile.mkdtemp())
            except KeyboardInterrupt:
                pass
        gc.collect()
        junk = [bytearray(200) for _ in range(1000)]
        pid = os.fork()
        if pid == 0:
            os._exit(0)
        print(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]), file=out, flush=True)
        """, timeout=120)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["0"]
