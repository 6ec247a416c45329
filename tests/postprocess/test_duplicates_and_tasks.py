import pytest

import mivra
from tests.postprocess.conftest import Record, render_frame

CONFLICT = ("Removing duplicate detection: keypoint 14 at {} conflicts with keypoint 1 at {} "
            "(detected distance: 10.0, template distance: 522.0). Keeping keypoint 1 "
            "(score: 0.000 vs 0.000).")


def keypoints_with(entries, length=32):
    points = [(0, 0)] * length
    for slot, point in entries.items():
        points[slot] = point
    return points


@pytest.mark.parametrize("first,second", [
    ((100, 100), (110, 100)),
    ((100.0, 100.5), (110.0, 100.5)),
])
def test_removal_keeps_the_callers_list_and_objects(capsys, first, second):
    keypoints = keypoints_with({0: first, 13: second})
    before = list(keypoints)
    result = mivra.remove_duplicate_detections(keypoints, 1280.7, None)
    assert capsys.readouterr().out.splitlines() == [CONFLICT.format(second, first)]
    assert keypoints == before
    assert result is not keypoints and len(result) == 32
    assert result[0] is keypoints[0] and result[13] == (0, 0)
    assert all(result[i] is keypoints[i] for i in range(32) if i != 13)


def test_removal_reads_what_its_rules_read(capsys):
    # y is read only when x > 0; entries of fewer components fail where they are read.
    assert len(mivra.remove_duplicate_detections([(0,), (-3, "a")])) == 32
    with pytest.raises(IndexError, match="tuple index out of range"):
        mivra.remove_duplicate_detections([(5,)])
    with pytest.raises(TypeError, match="'>' not supported between instances of 'str' and 'int'"):
        mivra.remove_duplicate_detections([(5, "a")])
    # A conflict whose side is a list: the nearby check refuses it; nothing printed.
    with pytest.raises(TypeError, match=r"Argument 'kp' has incorrect type \(expected tuple, got list\)"):
        mivra.remove_duplicate_detections(keypoints_with({0: [100, 100], 13: (110, 100)}))
    assert capsys.readouterr().out == ""
    for bad in [(), None]:
        with pytest.raises(TypeError, match=r"Argument 'keypoints' has incorrect type"):
            mivra.remove_duplicate_detections(bad)
    with pytest.raises(TypeError, match=r"Argument 'frame_width' has incorrect type \(expected int, got str\)"):
        mivra.remove_duplicate_detections([], "1280")


def test_nearby_check_host_surface():
    result = keypoints_with({9: (330, 280), 10: (330, 540)})
    template = mivra.TEMPLATE_KEYPOINTS
    assert mivra.validate_with_nearby_keypoints(10, (330, 540), [9, 10], result, template, 2) == 0.0
    assert mivra.validate_with_nearby_keypoints(10, (330, 540), [9, 10], result, template) == 1.0
    assert mivra.validate_with_nearby_keypoints(10, (330, 540), [9, 10], result, template, -1.0) is None
    assert mivra.validate_with_nearby_keypoints(5, (330, 540), [5, 9], result, template) is None
    with pytest.raises(TypeError, match=r"Argument 'kp' has incorrect type \(expected tuple, got list\)"):
        mivra.validate_with_nearby_keypoints(10, [330, 540], [9, 10], result, template)
    with pytest.raises(IndexError):
        mivra.validate_with_nearby_keypoints(40, (1, 1), [], result, template)


def test_an_interrupt_while_reading_a_member_reaches_the_caller():
    # A member float() refuses is skipped; an interrupt raised by its conversion is not.
    class Interrupting:
        def __float__(self):
            raise KeyboardInterrupt

    result = keypoints_with({9: (330, 280), 10: (330, 540)})
    with pytest.raises(KeyboardInterrupt):
        mivra.validate_with_nearby_keypoints(10, (330, 540), [Interrupting(), 9], result,
                                             mivra.TEMPLATE_KEYPOINTS)


def test_adjustment_task_lines(capsys):
    record = Record([(100, 100), (0.5, 200)] + [(0, 0)] * 30)
    keypoints = record.keypoints
    result = mivra._process_single_frame_for_prediction((3, record, 1280, 720, None, 100))
    assert result == (3, 0.0, False)
    assert record.keypoints is keypoints
    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == "Frame 103 (index 3): original_count: 1, cleaned_keypoints: 2, calculated_keypoints: 2"
    assert lines[1].startswith("adjust_keypoints_to_avoid_invalid_mask time for frame 103 (index 3): ")
    assert len(lines) == 2
    with pytest.raises(ValueError):
        mivra._process_single_frame_for_prediction((3, record, 1280, 720, None))


def test_sparse_task(capsys):
    index, keypoints = mivra._generate_sparse_keypoints_for_frame([7, 1280, 720, None])
    assert index == 7 and keypoints == mivra._generate_sparse_template_keypoints(1280, 720)
    assert capsys.readouterr().out == ""
    index, keypoints = mivra._generate_sparse_keypoints_for_frame((7, "wide", 720, None))
    assert keypoints == [(0, 0)] * 32
    assert capsys.readouterr().out.startswith("Error generating sparse keypoints for frame 7: ")
    with pytest.raises(ValueError):
        mivra._generate_sparse_keypoints_for_frame((7, 1280, 720))


def test_evaluation_task_and_score(template_state, capsys):
    rendered = render_frame("wide_centre_720")
    frame, true_points = rendered.image, list(rendered.keypoints)
    three = keypoints_with({0: (1, 1), 1: (0, 5), 2: (-3, -4)})
    sparse = mivra._generate_sparse_template_keypoints(1280, 720, frame_image=frame)
    index, s, c, sk, ck = mivra._evaluate_keypoints_for_frame((0, sparse, three, frame, 0.73))
    assert (c, sk, ck) == (0.73, sparse, three) and sk is sparse and ck is three
    assert "Frame 0: Using pre-calculated score: 0.7300" in capsys.readouterr().out
    assert mivra._evaluate_keypoints_for_frame((0, sparse, three, frame, None))[2] == -1.0
    assert mivra._evaluate_keypoints_for_frame((0, sparse, three, None, None))[1:3] == (0.0, 0.0)
    result = mivra._evaluate_keypoints_for_frame((0, sparse, true_points, frame, 0))
    assert result[2] == mivra.evaluate_keypoints_for_frame(
        template_keypoints=mivra._TEMPLATE_KEYPOINTS, frame_keypoints=true_points, frame=frame,
        floor_markings_template=mivra._TEMPLATE_IMAGE) > 0.5
    capsys.readouterr()
    result = mivra._evaluate_keypoints_for_frame((0, sparse, None, frame, None))
    assert result[2] == 0.0
    assert "Error evaluating keypoints for frame 0: 'NoneType' object is not iterable" in capsys.readouterr().out
    with pytest.raises(TypeError):
        mivra._evaluate_keypoints_for_frame((0, sparse, three, frame, "x"))

    assert mivra._calculate_keypoints_score(true_points, frame) > 0.5
    assert mivra._calculate_keypoints_score(three, frame) == 0.0
    assert mivra._calculate_keypoints_score(true_points, None) == 0.0
    with pytest.raises(TypeError, match=r"Argument 'keypoints' has incorrect type \(expected list, got tuple\)"):
        mivra._calculate_keypoints_score(tuple(true_points), frame)
