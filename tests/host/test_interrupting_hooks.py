"""KeyboardInterrupt or SystemExit raised by the host's sys.stdout or a handler of the "mivra"
logger while core code prints or logs: the call stops and raises it (never a result); any
other error of the stream or handler is reported as unraisable and the call goes on."""
import io
import logging
import sys

import cv2
import pytest

import mivra
from tests.fixtures import TEMPLATE_KEYPOINTS, View, draw_template_image, shared_frame
from tests.fixtures.process import run_python
from tests.postprocess.conftest import batch

TK = [tuple(p) for p in TEMPLATE_KEYPOINTS]
SMALL = View("small_360", 640, 360, (527.0, 1010.0, 230.0), (527.0, 330.0), 62.0, 31)


class RaisingHandler(logging.Handler):
    def __init__(self, error):
        super().__init__()
        self.error = error

    def emit(self, record):
        raise self.error


class RaisingStream(io.StringIO):
    """Raises on the lines that start with `prefix` (all lines for "")."""

    def __init__(self, error, prefix=""):
        super().__init__()
        self.error, self.prefix = error, prefix

    def write(self, text):
        if text.startswith(self.prefix):
            raise self.error
        return super().write(text)


@pytest.fixture(scope="module")
def template():
    return draw_template_image()


def logs_on_the_calling_thread(template):
    # The tensor warp refuses a grey frame: the core logs an error, then scores on the CPU.
    rendered = shared_frame(SMALL)
    grey = cv2.cvtColor(rendered.image, cv2.COLOR_BGR2GRAY)
    return mivra.evaluate_keypoints_for_frame_gpu(TK, rendered.keypoints, grey, template)


def prints_on_the_calling_thread(template):
    rendered = shared_frame(SMALL)
    return mivra.evaluate_keypoints_batch_gpu(TK, [rendered.keypoints] * 2,
                                              [rendered.image] * 2, template, "cpu")


def prints_on_pool_workers(template):
    # Each frame's adjustment line is printed by the pool's worker that adjusted it.
    records, frames = batch(4)
    mivra._TEMPLATE_KEYPOINTS, mivra._TEMPLATE_IMAGE = TEMPLATE_KEYPOINTS, template
    return mivra.calculate_and_adjust_keypoints(records, 1280, 720, frames, 0, 4)


CALLS = [pytest.param("log", logs_on_the_calling_thread, "", id="log"),
         pytest.param("print", prints_on_the_calling_thread, "", id="print"),
         pytest.param("print", prints_on_pool_workers, "Frame ", id="print_on_workers")]


@pytest.fixture
def raising_hook(monkeypatch):
    """Installs a logging handler or a sys.stdout that raises `error`."""
    logger = logging.getLogger("mivra")
    installed = []

    def install(kind, error, prefix=""):
        if kind == "log":
            handler = RaisingHandler(error)
            logger.addHandler(handler)
            installed.append(handler)
            monkeypatch.setattr(logger, "level", logging.DEBUG)
        else:
            monkeypatch.setattr(sys, "stdout", RaisingStream(error, prefix))

    yield install
    for handler in installed:
        logger.removeHandler(handler)


@pytest.mark.parametrize("kind,call,prefix", CALLS)
@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit(3)], ids=["ctrl_c", "exit"])
def test_an_interrupt_from_a_hook_stops_the_call(template, raising_hook, monkeypatch, kind, call,
                                                 prefix, error):
    monkeypatch.setattr(sys, "stdout", io.StringIO())
    expected = call(template)  # the same call with quiet hooks
    raising_hook(kind, error, prefix)
    with pytest.raises(type(error) if isinstance(error, BaseException) else error) as raised:
        call(template)
    if isinstance(error, SystemExit):
        assert raised.value is error  # the host's own error, not a new one
    # Nothing of the stop is left over: the next call runs to its end.
    monkeypatch.setattr(sys, "stdout", io.StringIO())
    logging.getLogger("mivra").handlers.clear()
    assert call(template) == expected


@pytest.mark.parametrize("kind,call,prefix", CALLS)
def test_other_hook_errors_are_unraisable_and_the_call_goes_on(template, raising_hook,
                                                               monkeypatch, kind, call, prefix):
    monkeypatch.setattr(sys, "stdout", io.StringIO())
    expected = call(template)
    raising_hook(kind, ValueError("hook failed"), prefix)
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: seen.append(u.exc_type))
    assert call(template) == expected
    assert seen and set(seen) == {ValueError}


def test_a_real_ctrl_c_while_a_handler_runs_stops_the_call():
    # SIGINT arrives while the host's handler of the call's log record sleeps: Python raises
    # KeyboardInterrupt inside the handler, which used to be dropped as unraisable.
    r = run_python("""
        import logging, os, signal, threading, time
        import cv2
        import mivra
        from tests.fixtures import draw_template_image, shared_frame
        from tests.host.test_interrupting_hooks import SMALL, TK

        signal.signal(signal.SIGINT, signal.default_int_handler)

        class Slow(logging.Handler):
            def emit(self, record):
                time.sleep(30)

        rendered = shared_frame(SMALL)
        grey = cv2.cvtColor(rendered.image, cv2.COLOR_BGR2GRAY)
        template = draw_template_image()
        logging.getLogger("mivra").addHandler(Slow())
        threading.Timer(1.0, os.kill, (os.getpid(), signal.SIGINT)).start()
        try:
            print("returned", mivra.evaluate_keypoints_for_frame_gpu(TK, rendered.keypoints,
                                                                     grey, template))
        except KeyboardInterrupt:
            print("interrupted")
        """, timeout=120)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines()[-1] == "interrupted", r.stdout + r.stderr
