"""The main job: loads the module on a generated model folder and frames."""
import mivra

print("mivra loaded from", mivra.__file__)

# Projection and scoring: true and shifted keypoints of a rendered frame.
import os  # noqa: E402
import sys  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from tools.demo_projection import run as run_projection_demo  # noqa: E402

run_projection_demo()
