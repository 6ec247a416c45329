"""Module start-up: imports, the path append, the sibling import and the state at load."""
import os
import shutil

from tests.conftest import BUILD_PYTHON
from tests.fixtures import run_python

SO_NAME = [f for f in os.listdir(BUILD_PYTHON) if f.startswith("mivra.") and f.endswith(".so")][0]


def lone_module_dir(tmp_path, with_sibling):
    """A folder holding the extension and the YOLO stand-in, and the team classifier module
    only when `with_sibling`."""
    d = tmp_path / "lib"
    d.mkdir()
    os.symlink(os.path.join(BUILD_PYTHON, SO_NAME), d / SO_NAME)
    shutil.copytree(os.path.join(BUILD_PYTHON, "ultralytics"), d / "ultralytics")
    if with_sibling:
        shutil.copy(os.path.join(BUILD_PYTHON, "team_classifier_osnet.py"), d)
    return str(d)


def test_import_twice_gives_one_module_and_one_more_path_entry():
    r = run_python("""
        import os, sys
        before = list(sys.path)
        import mivra
        del sys.modules["mivra"]
        import mivra as again
        here = os.path.dirname(os.path.abspath(mivra.__file__))
        # The folder was on the path already (PYTHONPATH): it is appended once more anyway.
        print(again is mivra, sys.path == before + [here], before.count(here))
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout == "True True 1\n"


def test_state_right_after_load_and_nothing_printed_or_logged():
    r = run_python("""
        import logging, sys
        records = []
        class Keep(logging.Handler):
            def emit(self, record):
                records.append(record)
        logging.getLogger().addHandler(Keep(level=logging.DEBUG))
        logging.getLogger().setLevel(logging.DEBUG)
        import cv2
        threads = cv2.getNumThreads()
        import mivra
        assert cv2.getNumThreads() == threads, "start-up changed OpenCV's threads"
        none_slots = ["_TEMPLATE_KEYPOINTS", "_TEMPLATE_IMAGE", "_template_gpumat_cache",
                      "_template_cache_key", "_cuda_available_cache", "_cuda_module_cache",
                      "_frame_gpumat_reusable", "_frame_gpumat_size", "_gpu_batch_eval_semaphore"]
        for name in none_slots:
            assert getattr(mivra, name) is None, name
        assert type(mivra._TEMPLATE_MAX_X) is int and mivra._TEMPLATE_MAX_X == 1045
        assert type(mivra._TEMPLATE_MAX_Y) is int and mivra._TEMPLATE_MAX_Y == 675
        assert mivra._OPENCV_THREADS_INITIALIZED is False
        assert mivra.logger is logging.getLogger("mivra") and mivra.logger.name == mivra.__name__
        assert mivra.__doc__ is None
        assert mivra.TeamClassifier is sys.modules["team_classifier_osnet"].TeamClassifier
        assert mivra.YOLO is sys.modules["ultralytics"].YOLO
        assert mivra.np is sys.modules["numpy"] and mivra.F is sys.modules["torch.nn.functional"]
        assert mivra.ndarray is mivra.np.ndarray and mivra.Path.__module__ == "pathlib"
        assert mivra.cpu_count.__module__ == "multiprocessing.context"
        assert [r.getMessage() for r in records] == []
        print("ok")
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout == "ok\n" and r.stderr == ""


def test_missing_sibling_module_fails_and_a_later_import_runs_everything_again(tmp_path):
    lib = lone_module_dir(tmp_path, with_sibling=False)
    r = run_python("""
        import sys, types
        try:
            import mivra
        except ModuleNotFoundError as e:
            print("failed:", e.name, sys.path[-1] == %r, "mivra" in sys.modules)
        fake = types.ModuleType("team_classifier_osnet")
        class TeamClassifier:
            pass
        fake.TeamClassifier = TeamClassifier
        sys.modules["team_classifier_osnet"] = fake
        import mivra
        print("loaded:", mivra.TeamClassifier is TeamClassifier, sys.path[-2:] == [%r, %r])
    """ % (lib, lib, lib), pythonpath=[lib])
    assert r.returncode == 0, r.stderr
    assert r.stdout == "failed: team_classifier_osnet True False\nloaded: True True\n"


def test_sibling_module_without_the_class(tmp_path):
    lib = lone_module_dir(tmp_path, with_sibling=False)
    with open(os.path.join(lib, "team_classifier_osnet.py"), "w") as f:
        f.write("OTHER = 1\n")
    r = run_python("""
        try:
            import mivra
        except ImportError as e:
            print(type(e).__name__, str(e))
    """, pythonpath=[lib])
    assert r.returncode == 0, r.stderr
    assert r.stdout == "ImportError cannot import name TeamClassifier\n"


def test_second_interpreter_is_refused():
    r = run_python("""
        import mivra
        import _xxsubinterpreters as interpreters
        other = interpreters.create()
        try:
            interpreters.run_string(other, "import mivra")
        except interpreters.RunFailedError as e:
            print(e)
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout == ("<class 'ImportError'>: Interpreter change detected - this module can "
                        "only be loaded into one interpreter per process.\n")
