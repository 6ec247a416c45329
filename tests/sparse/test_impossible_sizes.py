"""Sizes no frame can have: where the plain sequence would fail anyway, the call fails fast
with the same line; it does not spend minutes and gigabytes first. Run in a child process
whose timeout stands in for the minutes the plain work would take."""
from tests.fixtures.process import run_python


def test_sizes_no_frame_has():
    r = run_python("""
        import numpy as np
        import mivra
        from tests.fixtures.pitch import draw_template_image, render_frame

        mivra._initialize_template_variables(None, draw_template_image())
        frame = render_frame("wide_centre_720").image
        for width, height in [(1, 2 ** 31 - 1), (2 ** 31 - 1, 1), (1281, 720)]:
            result = mivra._generate_sparse_template_keypoints(width, height, frame)
            print(len(result))
        ground = np.ones(frame.shape[:2], np.uint8)
        lines = mivra.extract_mask_of_ground_lines_in_image(frame, ground,
                                                             dilate_kernel_size=100000)
        print(lines.shape, int(lines.min()), int(lines.max()))
        """, timeout=90)
    assert r.returncode == 0, r.stderr[-2000:]
    out = r.stdout.splitlines()
    # Each size fails where the plain sequence fails: at the ground cut, which refuses a
    # mask of another size than the frame's (OpenCV's text ends in a newline); then the
    # plain scaling.
    assert r.stdout.count("Line density analysis failed: ") == 3, r.stdout
    assert r.stdout.count("&& _mask.sameSize(*psrc1) in function 'binary_op'\n"
                          ", using simple scaling\n") == 3, r.stdout
    assert [line for line in out if line == "32"] == ["32"] * 3
    # A dilation wider than the frame spreads the lines over all of it.
    assert out[-1] == "(720, 1280) 1 1"
