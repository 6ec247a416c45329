import subprocess
import sys

from tests.conftest import BUILD_PYTHON


def run(code):
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          env={"PYTHONPATH": BUILD_PYTHON})


def test_import_twice_same_object_one_path_append():
    r = run(
        "import sys; n = len(sys.path)\n"
        "import mivra\n"
        "del sys.modules['mivra']\n"
        "import mivra as again\n"
        "print(again is mivra, len(sys.path) - n, sys.path[-1] == __import__('os').path.dirname(mivra.__file__))\n"
    )
    assert r.returncode == 0, r.stderr
    assert r.stdout == "True 1 True\n"
