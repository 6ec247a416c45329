from tests.fixtures.process import run_python

# The template state is set once per process and never reset: run in a fresh interpreter.
SCRIPT = r"""
import mivra
from tests.fixtures import TEMPLATE_KEYPOINTS, draw_template_image, render_frame

frame = render_frame("wide_centre_720").image
sparse = mivra._generate_sparse_template_keypoints
before = sparse(1280, 720, frame)
print([i for i, p in enumerate(before) if p != (0, 0)])
mivra._initialize_template_variables(None, draw_template_image())
after = sparse(1280, 720, frame)
print([i for i, p in enumerate(after) if p != (0, 0)])
print(sparse(1280, 720) == [(round(x * 1280 / 1045), round(y * 720 / 675)) for x, y in TEMPLATE_KEYPOINTS])
"""


def test_unset_state_is_plain_then_the_analysis_runs():
    r = run_python(SCRIPT)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[0] == "[14, 15, 30, 31]"  # FOOTBALL_KEYPOINTS scaled, frame ignored
    assert lines[-2] == "[13, 17, 24, 25]"  # the four placed keypoints
    assert lines[-1] == "True"
