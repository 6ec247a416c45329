import os
import sys

# A breach of the fork registry's rule fails the test that meets it, at every request, whatever
# the order of calls (a user's process only says it on stderr); subprocesses inherit it.
os.environ["MIVRA_FORK_RULE"] = "strict"

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD_PYTHON = os.environ.get("MIVRA_BUILD_PYTHON", os.path.join(ROOT, "build", "python"))
if BUILD_PYTHON not in sys.path:
    sys.path.insert(0, BUILD_PYTHON)
if ROOT not in sys.path:
    sys.path.insert(0, ROOT)

import pytest  # noqa: E402


@pytest.fixture(scope="session")
def model_folder(tmp_path_factory):
    """A complete generated model folder, made once per test session."""
    from tests.fixtures.model_folder import make_model_folder
    return make_model_folder(str(tmp_path_factory.mktemp("models")))


@pytest.fixture(scope="session")
def template_image():
    """The pitch template image (tests must not write to it)."""
    from tests.fixtures import draw_template_image
    return draw_template_image()
