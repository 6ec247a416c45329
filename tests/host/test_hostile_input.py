"""Host input that changes under the module's feet: lists emptied by an entry's own methods
while a call reads them, and arrays without channels. Each case runs in a child process under
the host's debug allocator (freed memory is overwritten), so that a crash or a read of freed
memory fails the test instead of the run."""
import os
import subprocess
import sys
import textwrap

import pytest

from tests.conftest import BUILD_PYTHON, ROOT

PRELUDE = """
import numpy as np
import cv2
import mivra
from tests.fixtures import TEMPLATE_KEYPOINTS, draw_template_image, render_frame

class Number:
    '''A coordinate whose conversion or comparison first runs `hook`.'''
    def __init__(self, value, on_float=None, on_eq=None):
        self.value, self.on_float, self.on_eq = value, on_float, on_eq
    def __float__(self):
        if self.on_float: self.on_float()
        return float(self.value)
    def __index__(self):
        return int(self.value)
    def __eq__(self, other):
        if self.on_eq: self.on_eq()
        return self.value == other
    def __lt__(self, other): return self.value < other
    def __ge__(self, other): return self.value >= other
    __hash__ = None
"""


def run_child(body):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([BUILD_PYTHON, ROOT])
    env["PYTHONMALLOC"] = "debug"
    code = PRELUDE + textwrap.dedent(body)
    proc = subprocess.run([sys.executable, "-c", code], env=env, cwd=ROOT, capture_output=True,
                          text=True, timeout=300)
    assert proc.returncode == 0, f"child died ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}"
    return proc.stdout


def test_template_list_emptied_by_an_entry_while_scoring():
    # The template entries the projection keeps are taken before any is converted; the list
    # is empty when the corner slots are read, as a list index past the end.
    out = run_child("""
        frame = render_frame("right_half_720")
        template = list(TEMPLATE_KEYPOINTS)
        kept = next(i for i, p in enumerate(frame.keypoints) if tuple(p) != (0, 0))
        x, y = template[kept]
        template[kept] = (Number(x, on_float=template.clear), y)
        score = mivra.evaluate_keypoints_for_frame(template, list(frame.keypoints), frame.image,
                                                   draw_template_image())
        print("score", repr(score))
    """)
    assert out.splitlines() == [
        "Unexpected error in keypoint evaluation: list index out of range", "score 0.0"]


def test_destination_list_emptied_by_the_missing_point_test():
    # The walk over the two lists stops where the destination list now ends; the pairs it
    # took are kept, so the warp is the one of the unchanged lists.
    out = run_child("""
        frame = render_frame("right_half_720")
        template = draw_template_image()
        source = list(TEMPLATE_KEYPOINTS)
        plain = [tuple(p) for p in frame.keypoints]
        last = max(i for i, p in enumerate(plain) if p != (0, 0))
        destination = list(plain[:last + 1])
        x, y = destination[last]
        destination[last] = (Number(x, on_eq=destination.clear), y)
        args = (source, destination, frame.image.shape[1], frame.image.shape[0])
        warped = mivra.project_image_using_keypoints(template, *args)
        expected = mivra.project_image_using_keypoints(template, source, plain[:last + 1],
                                                       *args[2:])
        print("same", warped.shape == expected.shape and bool((warped == expected).all()))
        print("destination", destination)
    """)
    assert out.splitlines() == ["same True", "destination []"]


def test_corner_entry_removed_by_its_own_iteration():
    # The four corner entries are held while they are unpacked: the error names the entry's
    # type even though the list no longer holds it.
    out = run_child("""
        source = [(float(i), float(i)) for i in range(32)]
        class Corner:
            def __iter__(self):
                source.remove(self)
                raise TypeError("not now")
        source[29] = Corner()
        try:
            mivra.validate_projected_corners(source, np.eye(3))
        except TypeError as e:
            print("TypeError", e)
        print("left", len(source))
    """)
    assert out.splitlines() == ["TypeError cannot unpack non-iterable Corner object", "left 31"]


@pytest.mark.parametrize("call", [
    "mivra.has_a_wide_line(empty)",
    "mivra.validate_mask_ground(empty)",
    "mivra.extract_masks_for_ground_and_lines(empty)",
    "mivra.extract_mask_of_ground_lines_in_image(empty, np.ones((10, 10), np.uint8))",
])
def test_array_without_channels_is_refused(call):
    # An H x W x 0 array would be a Mat of 64 channels over no data.
    out = run_child(f"""
        empty = np.zeros((10, 10, 0), np.uint8)
        try:
            {call}
            print("returned")
        except cv2.error as e:
            print("cv2.error", "has 0 channels" in str(e))
    """)
    assert out.splitlines() == ["cv2.error True"]


@pytest.mark.parametrize("call", [
    "mivra.evaluate_keypoints_batch_for_frame(TEMPLATE_KEYPOINTS, sets, empty, template, 'cpu')",
    "mivra.evaluate_keypoints_batch_gpu(TEMPLATE_KEYPOINTS, sets, [empty], template, 'cpu')",
])
@pytest.mark.parametrize("shape", [(0, 0, 3), (0, 720, 3), (720, 0, 3)])
def test_batched_scoring_of_a_frame_without_pixels(call, shape):
    # The memory budget per set was divided by the frame's bytes per set: 0, and the process
    # died of the integer division. A frame without pixels scores 0.0 for every set.
    out = run_child(f"""
        template = draw_template_image()
        mivra._initialize_template_variables(None, template)
        sets = [list(render_frame("wide_centre_720").keypoints)] * 3
        empty = np.zeros({shape}, np.uint8)
        print("scores", {call})
    """)
    assert out.splitlines()[-1] in ("scores [0.0, 0.0, 0.0]", "scores [0.0]")


@pytest.mark.parametrize("shape", [(20, 30, 512), (20, 30, 513), (20, 30, 1024), (3, 680, 1050)])
def test_image_of_more_channels_than_a_mat_holds(shape):
    # A Mat type holds at most 512 channels: the tensor warp's result was made as a Mat of a
    # wrapped-around type and written past its end. Its tensor path takes any channel count
    # (channels first is H x W channels); the score that warps such a template meets OpenCV's
    # refusal of it at the grey conversion, as cv2 refuses the same array, and falls back.
    out = run_child(f"""
        import logging
        records = []
        class Keep(logging.Handler):
            def emit(self, record): records.append((record.levelname, record.getMessage()))
        logging.getLogger("mivra").addHandler(Keep())
        logging.getLogger("mivra").setLevel(logging.DEBUG)
        image = np.random.default_rng(0).integers(0, 256, {shape}, dtype=np.uint8)
        shift = np.array([[1.0, 0, 1.5], [0, 1, 0.5], [0, 0, 1]])
        wide = mivra.warp_image_pytorch(image, shift, 16, 12, 'cpu')
        print("warp", wide.shape, wide.dtype, records)
        alone = [mivra.warp_image_pytorch(np.ascontiguousarray(image[..., k]), shift, 16, 12,
                                          'cpu') for k in (0, {shape[2] // 2}, {shape[2] - 1})]
        print("channels as alone", all(np.array_equal(wide[..., k], a) for k, a in
                                       zip((0, {shape[2] // 2}, {shape[2] - 1}), alone)))
        template = [tuple(p) for p in TEMPLATE_KEYPOINTS]
        keypoints = [(int(x * 64 / 1050), int(y * 48 / 680)) for x, y in template]
        frame = np.zeros((48, 64, 3), np.uint8)
        try:
            cv2.cvtColor(np.zeros((48, 64, {shape[2]}), np.uint8), cv2.COLOR_BGR2GRAY)
        except cv2.error as e:
            refusal = str(e)
        print("@@ single")
        print(mivra.evaluate_keypoints_for_frame(template, keypoints, frame, image))
        print("@@ gpu")
        print(mivra.evaluate_keypoints_for_frame_gpu(template, keypoints, frame, image, 'cpu'))
        print("@@", records == [("ERROR", "GPU evaluation failed: " + refusal +
                                     ", falling back to CPU")])
    """)
    head, single, gpu, last = out.split("@@ ")
    assert head.splitlines() == [f"warp (12, 16, {shape[2]}) uint8 []", "channels as alone True"]
    # The fallback prints what the single-frame score prints and returns its score.
    assert gpu[len("gpu"):] == single[len("single"):]
    assert last == "True\n"
