"""Records, the mask exception and the pitch constants as the host sees them."""
import cv2
import pydantic
import pytest

import mivra


def test_bounding_box_validates_construction_and_lists_fields_in_order():
    box = mivra.BoundingBox(x1=1, y1=2, x2=3, y2=4, cls_id=0, conf=0.5, unknown="dropped")
    assert list(box.__fields__) == ["x1", "y1", "x2", "y2", "cls_id", "conf"]
    assert box.dict() == {"x1": 1, "y1": 2, "x2": 3, "y2": 4, "cls_id": 0, "conf": 0.5}
    assert isinstance(box, pydantic.BaseModel) and type(box).__module__ == "mivra"
    with pytest.raises(pydantic.ValidationError) as e:
        mivra.BoundingBox(x1=1, y1=2, x2=3, y2=4, cls_id=0)
    assert isinstance(e.value, ValueError) and "conf" in str(e.value)
    with pytest.raises(TypeError):
        mivra.BoundingBox(1, 2, 3, 4, 0, 0.5)


def test_frame_result_converts_keypoints_on_construction_and_stores_assignments_as_given():
    box = mivra.BoundingBox(x1=1, y1=2, x2=3, y2=4, cls_id=0, conf=0.5)
    result = mivra.OskFrameResult(frame_id=7, boxes=[box], keypoints=[[1, 2]])
    assert result.keypoints == [(1, 2)] and type(result.keypoints[0]) is tuple
    assert result.boxes[0] == box
    for bad in ({"keypoints": [[1, 2, 3]]}, {"boxes": [1]}, {"frame_id": "seven"}):
        args = dict(frame_id=7, boxes=[], keypoints=[])
        args.update(bad)
        with pytest.raises(pydantic.ValidationError):
            mivra.OskFrameResult(**args)
    replacement = [[5, 6]]
    result.keypoints = replacement
    assert result.keypoints is replacement and result.keypoints[0] == [5, 6]


def test_invalid_mask_is_a_plain_exception_with_its_message():
    assert mivra.InvalidMask.__bases__ == (Exception,)
    assert mivra.InvalidMask.__doc__ == "Exception raised when mask validation fails."
    err = mivra.InvalidMask("Projection twisted!")
    assert str(err) == "Projection twisted!" and not isinstance(err, ValueError)


def test_pitch_constants():
    kps = mivra.TEMPLATE_KEYPOINTS
    assert type(kps) is list and len(kps) == 32
    assert all(type(p) is tuple and len(p) == 2 and all(type(v) is int for v in p) for p in kps)
    assert (min(x for x, _ in kps), max(x for x, _ in kps)) == (5, 1045)
    assert (min(y for _, y in kps), max(y for _, y in kps)) == (5, 675)
    corners = [mivra.INDEX_KEYPOINT_CORNER_TOP_LEFT, mivra.INDEX_KEYPOINT_CORNER_BOTTOM_LEFT,
               mivra.INDEX_KEYPOINT_CORNER_TOP_RIGHT, mivra.INDEX_KEYPOINT_CORNER_BOTTOM_RIGHT]
    assert corners == [0, 5, 24, 29]
    assert [kps[i] for i in corners] == [(5, 5), (5, 675), (1045, 5), (1045, 675)]
    assert kps[8] == (110, 340) and kps[14] == (527, 253) and kps[31] == (615, 340)
    football = mivra.FOOTBALL_KEYPOINTS
    assert type(football) is list and len(football) == 32
    present = {i: p for i, p in enumerate(football) if p != (0, 0)}
    assert present == {14: (527, 283), 15: (527, 403), 30: (405, 340), 31: (645, 340)}


def test_opencv_aliases_are_cv2_attributes():
    names = ["bitwise_not", "bitwise_or", "bitwise_and", "findHomography", "warpPerspective",
             "cvtColor", "COLOR_BGR2GRAY", "threshold", "THRESH_BINARY", "getStructuringElement",
             "MORPH_RECT", "MORPH_TOPHAT", "GaussianBlur", "morphologyEx", "Canny",
             "connectedComponents", "perspectiveTransform", "RETR_EXTERNAL",
             "CHAIN_APPROX_SIMPLE", "findContours", "boundingRect", "dilate"]
    for name in names:
        assert getattr(mivra, name) is getattr(cv2, name), name
