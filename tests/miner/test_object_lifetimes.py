"""Host threads that build, call and drop Mivra objects of their own at the same time: every
call gives the result it gives alone, and the process never crashes.

Dropping an object clears its attributes, and what that clearing runs may let the GIL go (torch
frees its tensors so) or collect garbage. An object still known to the garbage collector then
was taken for garbage and deallocated a second time. Each shape runs in a fresh interpreter,
with collections made frequent and an attribute that lets the GIL go as it is dropped, so that
the moment comes within seconds instead of minutes."""
import os
import subprocess
import sys
import textwrap

import cv2

import pytest

from tests.conftest import BUILD_PYTHON, ROOT
from tests.fixtures import render_frame
from tests.fixtures.process import run_python
from tools.typecheck import readme_example

PROLOGUE = """
    import gc, os, sys, threading, time
    import mivra
    from tests.fixtures import render_frame

    folder, seconds = sys.argv[1], float(sys.argv[2])
    frame = render_frame("wide_centre_720").image
    gc.set_threshold(20)  # frequent collections, as a busy host's are

    class LetsTheGilGo:
        # Dropped with its object: lets the GIL go, as torch does when it frees a tensor.
        def __del__(self):
            time.sleep(0.0002)

    def build():
        m = mivra.Mivra(folder)
        m.held = [LetsTheGilGo() for _ in range(3)]
        return m

    def result(m):
        return [(r.frame_id, [(b.x1, b.y1, b.x2, b.y2, b.cls_id, b.conf) for b in r.boxes], list(r.keypoints))
                for r in m.predict_batch([frame], 0, 32)]

    sys.stdout = open(os.devnull, "w")  # one redirection around the whole threaded section
    alone = result(build())
    failures = []
    deadline = time.monotonic() + seconds

    def guarded(body):
        def run(*args):
            try:
                body(*args)
            except BaseException as e:  # noqa: B902 - any failure of a thread fails the run
                failures.append(repr(e))
        return run

    def run_threads(bodies):
        threads = [threading.Thread(target=guarded(b)) for b in bodies]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
"""

SHAPES = {
    # Four threads build at the same moment, call once and drop their objects, round after round.
    "build, call and drop at once": """
        barrier = threading.Barrier(4)
        def own_object():
            while True:
                barrier.wait()
                if time.monotonic() > deadline:
                    return
                m = build()
                if result(m) != alone:
                    failures.append("another result")
                del m
        run_threads([own_object] * 4)
    """,
    # One thread calls an object built first, while two threads build and drop theirs.
    "builds beside calls": """
        caller = build()
        def call():
            while time.monotonic() < deadline:
                if result(caller) != alone:
                    failures.append("another result")
        def build_and_drop():
            while time.monotonic() < deadline:
                m = build()
                del m
        run_threads([call, build_and_drop, build_and_drop])
    """,
    # Three threads build and drop objects, with no call.
    "builds alone": """
        def build_and_drop():
            while time.monotonic() < deadline:
                m = build()
                del m
        run_threads([build_and_drop] * 3)
    """,
}

EPILOGUE = """
    gc.collect()
    sys.stdout = sys.__stdout__
    print("failures:", failures)
"""

SECONDS = 20
# Under the address sanitizer Python's objects come from the C library's allocator, where the
# sanitizer sees them: a second deallocation is then named as a double free.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")
MALLOC = {"PYTHONMALLOC": "malloc"}


def _script(shape):
    return textwrap.dedent(PROLOGUE) + textwrap.dedent(SHAPES[shape]) + textwrap.dedent(EPILOGUE)


@pytest.fixture(scope="module")
def running_shapes(model_folder):
    """Every shape's interpreter, started side by side."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("PYTHON")}
    env["PYTHONPATH"] = os.pathsep.join([BUILD_PYTHON, ROOT])
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    if SANITIZED:
        env.update(MALLOC)
    return {shape: subprocess.Popen([sys.executable, "-c", _script(shape), model_folder,
                                     str(SECONDS)],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                    env=env)
            for shape in SHAPES}


@pytest.mark.parametrize("shape", list(SHAPES))
def test_threads_that_build_call_and_drop_objects_of_their_own(running_shapes, shape):
    out, err = running_shapes[shape].communicate(timeout=SECONDS + 300)
    assert running_shapes[shape].returncode == 0, err[-3000:]
    assert out.strip().splitlines()[-1] == "failures: []", out[-3000:]


def test_dropping_an_object_whose_attribute_collects_garbage(model_folder):
    # On one thread, without timing: the collection runs inside the object's deallocation, for
    # the class itself and for a host subclass. Python's objects come from the C library's
    # allocator, which reports a second deallocation at once (the sanitizer names it).
    proc = run_python(environ=MALLOC, code=f"""
        import gc, os, sys
        import mivra

        class Collects:
            def __del__(self):
                gc.collect()

        class Subclass(mivra.Mivra):
            pass

        sys.stdout = open(os.devnull, "w")
        for cls in (mivra.Mivra, Subclass):
            for _ in range(3):
                m = cls({model_folder!r})
                m.held = Collects()
                del m
        sys.stdout = sys.__stdout__
        print("done")
    """)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert proc.stdout.strip() == "done"


@pytest.mark.skipif(SANITIZED, reason="the example's own run: twelve whole calls, no new path")
def test_the_readmes_example_of_several_threads(model_folder, tmp_path):
    # Its own model folder and frame in place of the demo's.
    frame = str(tmp_path / "frame.png")
    cv2.imwrite(frame, render_frame("wide_centre_720").image)
    code = readme_example(os.path.join(ROOT, "README.md"), "## Several threads")
    code = code.replace('"build/demo/models"', repr(model_folder))
    code = code.replace('"build/demo/frame_wide_centre_720.png"', repr(frame))
    proc = run_python(code, timeout=600)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert proc.stdout == "12 calls; the same keypoints in each: True\n"
