"""The main job on generated data: makes a model folder and a camera frame (into build/demo,
or $MIVRA_DEMO_DIR), loads the module, loads the pitch template from the folder into the
template state and prints what was loaded; then the later stages' demos run."""
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)

import cv2  # noqa: E402

import mivra  # noqa: E402
from tests.fixtures import make_model_folder, render_frame  # noqa: E402
from tools.demo_miner import run as run_miner_demo  # noqa: E402
from tools.demo_postprocess import run as run_postprocess_demo  # noqa: E402
from tools.demo_projection import run as run_projection_demo  # noqa: E402


def load_template_state(work):
    folder = make_model_folder(os.path.join(work, "models"))
    print("model folder:", folder)
    for name in sorted(os.listdir(folder)):
        print("  %-28s %9d bytes" % (name, os.path.getsize(os.path.join(folder, name))))
    rendered = render_frame("wide_centre_720")
    frame_path = os.path.join(work, "frame_wide_centre_720.png")
    cv2.imwrite(frame_path, rendered.image)
    present = sum(1 for p in rendered.keypoints if p != (0, 0))
    print("frame: %s, %dx%d, %d of 32 keypoints in view, %d players" % (
        frame_path, rendered.image.shape[1], rendered.image.shape[0], present,
        len(rendered.players)))

    image, keypoints = mivra.load_template_from_file(
        os.path.join(folder, "football_pitch_template.png"))
    mivra._initialize_template_variables(keypoints, image)
    state_image, state_keypoints = mivra._TEMPLATE_IMAGE, mivra._TEMPLATE_KEYPOINTS
    assert state_image is not None and state_keypoints is not None  # set just above
    print("template state: image %s %s, %d keypoints (the module's table: %s), extent %s x %s" % (
        "x".join(map(str, state_image.shape)), state_image.dtype, len(state_keypoints),
        state_keypoints is mivra.TEMPLATE_KEYPOINTS, mivra._TEMPLATE_MAX_X,
        mivra._TEMPLATE_MAX_Y))
    print("OpenCV threads set up:", mivra._OPENCV_THREADS_INITIALIZED,
          "(threads: %d)" % cv2.getNumThreads())


def main():
    work = os.environ.get("MIVRA_DEMO_DIR", os.path.join(ROOT, "build", "demo"))
    os.makedirs(work, exist_ok=True)
    print("mivra loaded from", mivra.__file__)
    load_template_state(work)
    run_projection_demo()
    run_miner_demo(os.path.join(work, "models"))
    run_postprocess_demo(os.path.join(work, "models"), work)


if __name__ == "__main__":
    main()
