import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD_PYTHON = os.environ.get("MIVRA_BUILD_PYTHON", os.path.join(ROOT, "build", "python"))
if BUILD_PYTHON not in sys.path:
    sys.path.insert(0, BUILD_PYTHON)
if ROOT not in sys.path:
    sys.path.insert(0, ROOT)
