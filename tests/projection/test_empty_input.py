"""Empty masks and images: the array library's error or its result, never a crash. The calls
run in a child process, so a crash fails the test (its output shows the last call) instead
of the run."""
from tests.fixtures.process import run_python

SHAPES = [(0, 0), (0, 5), (5, 0), (0,)]
CASES = [
    # No region and no share to speak of: the all-zero mask's answer.
    ("mivra.validate_mask_ground(mask)", "None"),
    ("mivra.has_a_wide_line(mask)", "False"),
    ("mivra.validate_mask_lines(mask)", "InvalidMask No projected lines"),
    # The colour conversion refuses an empty image.
    ("mivra.extract_masks_for_ground_and_lines_no_validation(image)", "error"),
    ("mivra.extract_masks_for_ground_and_lines(image)", "error"),
    ("mivra.extract_mask_of_ground_lines_in_image(image, mask)", "error"),
]


def test_empty_masks_and_images():
    r = run_python("""
        import warnings
        import numpy as np
        import mivra
        warnings.simplefilter("ignore")  # the array library's 0 / 0
        for call, _ in %r:
            for shape in %r:
                mask = np.zeros(shape, np.uint8)
                image = np.zeros(shape + (3,), np.uint8)
                print(call, shape, end=" -> ", flush=True)
                try:
                    print(repr(eval(call)))
                except Exception as e:
                    text = str(e) if type(e).__name__ == "InvalidMask" else ""
                    print(type(e).__name__, text)
        """ % (CASES, SHAPES))
    assert r.returncode == 0, r.stdout + r.stderr[-2000:]
    assert [line.split(" -> ")[1].strip() for line in r.stdout.splitlines()] == [
        expected for _, expected in CASES for _ in SHAPES]
