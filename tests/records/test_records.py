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


# Every class, constant, slot and function in the order start-up creates them.
DEFINITION_ORDER = [
    "BoundingBox", "OskFrameResult",
    "BatchNorm2d", "BN_MOMENTUM", "conv3x3", "BasicBlock", "Bottleneck", "HighResolutionModule",
    "blocks_dict", "HighResolutionNet", "get_cls_net", "get_cls_net_l", "run_inference",
    "preprocess_batch_fast", "extract_keypoints_from_heatmap",
    "extract_keypoints_from_heatmap_fast", "process_keypoints_vectorized", "inference_batch",
    "map_keypoints", "get_mapped_keypoints", "process_batch_input",
    "bitwise_not", "bitwise_or", "bitwise_and", "findHomography", "warpPerspective", "cvtColor",
    "COLOR_BGR2GRAY", "threshold", "THRESH_BINARY", "getStructuringElement", "MORPH_RECT",
    "MORPH_TOPHAT", "GaussianBlur", "morphologyEx", "Canny", "connectedComponents",
    "perspectiveTransform", "RETR_EXTERNAL", "CHAIN_APPROX_SIMPLE", "findContours",
    "boundingRect", "dilate", "logger",
    "TEMPLATE_KEYPOINTS", "INDEX_KEYPOINT_CORNER_BOTTOM_LEFT",
    "INDEX_KEYPOINT_CORNER_BOTTOM_RIGHT", "INDEX_KEYPOINT_CORNER_TOP_LEFT",
    "INDEX_KEYPOINT_CORNER_TOP_RIGHT", "InvalidMask",
    "has_a_wide_line", "is_bowtie", "validate_mask_lines", "validate_mask_ground",
    "validate_projected_corners", "project_image_using_keypoints",
    "extract_masks_for_ground_and_lines", "extract_masks_for_ground_and_lines_no_validation",
    "extract_mask_of_ground_lines_in_image", "blacklists", "near_edges",
    "both_points_same_direction", "evaluate_keypoints_for_frame",
    "warp_image_pytorch", "evaluate_keypoints_for_frame_gpu", "_template_gpumat_cache",
    "_template_cache_key", "_cuda_available_cache", "_cuda_module_cache",
    "_frame_gpumat_reusable", "_frame_gpumat_size", "evaluate_keypoints_for_frame_opencv_cuda",
    "evaluate_keypoints_batch_gpu", "evaluate_keypoints_batch_for_frame",
    "load_template_from_file", "_TEMPLATE_KEYPOINTS", "_TEMPLATE_IMAGE", "_TEMPLATE_MAX_X",
    "_TEMPLATE_MAX_Y", "_OPENCV_THREADS_INITIALIZED", "_optimize_opencv_threading",
    "_initialize_template_variables", "FOOTBALL_KEYPOINTS", "convert_keypoints_to_val_format",
    "validate_with_nearby_keypoints", "remove_duplicate_detections", "calculate_missing_keypoints",
    "check_keypoints_would_cause_invalid_mask", "evaluate_keypoints_with_cached_data",
    "check_and_evaluate_keypoints", "_gpu_batch_eval_semaphore", "_get_gpu_batch_semaphore",
    "evaluate_keypoints_candidates_parallel",
    "_process_single_frame_for_prediction", "_generate_sparse_keypoints_for_frame",
    "_evaluate_keypoints_for_frame", "_calculate_keypoints_score",
    "adjust_keypoints_to_avoid_invalid_mask", "_validate_keypoints_corners",
    "calculate_and_adjust_keypoints", "_generate_sparse_template_keypoints",
    "_generate_basic_sparse_template_keypoints", "_adjust_keypoints_to_pass_validation",
    "fix_keypoints", "run_keypoints_post_processing",
    "Mivra",
]


def test_definitions_come_in_start_up_order_after_the_imports():
    names = list(vars(mivra))
    present = [n for n in DEFINITION_ORDER if n in names]
    assert [n for n in names if n in DEFINITION_ORDER] == present
    # The records area's own names all exist; the imports come before every definition.
    own = ["BoundingBox", "OskFrameResult", "logger", "TEMPLATE_KEYPOINTS", "InvalidMask",
           "load_template_from_file", "_initialize_template_variables", "FOOTBALL_KEYPOINTS",
           "convert_keypoints_to_val_format", "_gpu_batch_eval_semaphore", "_frame_gpumat_size"]
    assert all(n in names for n in own)
    assert names.index("TeamClassifier") < names.index("BoundingBox")
    assert names.index("Path") < names.index("TeamClassifier")


def test_function_docs_hold_no_generated_signature():
    functions = [(n, f) for n, f in vars(mivra).items()
                 if type(f).__name__ == "builtin_function_or_method" and f.__module__ == "mivra"]
    assert len(functions) >= 4
    for name, f in functions:
        assert not (f.__doc__ or "").startswith(name + "("), name
    assert mivra.run_inference.__doc__ is None  # no text given: none generated
