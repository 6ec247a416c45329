"""The projection part of the main job: scores the true keypoints of a rendered fixture
frame and a shifted copy of them, and prints both scores."""
import mivra
from tests.fixtures import TEMPLATE_KEYPOINTS, draw_template_image, render_frame


def run(view="wide_centre_720", shift=(12, 8)):
    rendered = render_frame(view)
    template = draw_template_image()
    true_kps = rendered.keypoints
    shifted = [(0, 0) if p == (0, 0) else (p[0] + shift[0], p[1] + shift[1]) for p in true_kps]
    true_score = mivra.evaluate_keypoints_for_frame(list(TEMPLATE_KEYPOINTS), true_kps,
                                                    rendered.image, template)
    shifted_score = mivra.evaluate_keypoints_for_frame(list(TEMPLATE_KEYPOINTS), shifted,
                                                       rendered.image, template)
    print(f"keypoint score, {view}, true keypoints: {true_score}")
    print(f"keypoint score, {view}, shifted by {shift}: {shifted_score}")
    return true_score, shifted_score


if __name__ == "__main__":
    run()
