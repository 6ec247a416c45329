"""The host functions the fuzz harness calls, with the kind of value each parameter takes
(values.py has one generator per kind).

A row: (name, [parameter kinds], {keyword: kind}). `name` is a module function, or
"Mivra.<method>" for a method of a Mivra built on the fixture model folder (half the batches)
or on an empty folder (every load fails and is only printed). A call passes the positional parameters, now and then one too few or
one too many, and each keyword with some chance. To cover a new host function, add its row.
"""

TARGETS = [
    # Template state and records
    ("convert_keypoints_to_val_format", ["keypoints"], {}),
    ("load_template_from_file", ["path"], {}),
    ("_initialize_template_variables", ["keypoints", "frame"], {}),
    # Projection and scoring
    ("has_a_wide_line", ["mask"], {"max_aspect_ratio": "number"}),
    ("is_bowtie", ["points4"], {}),
    ("validate_mask_lines", ["mask"], {}),
    ("validate_mask_ground", ["mask"], {}),
    ("validate_projected_corners", ["keypoints", "homography"], {}),
    ("project_image_using_keypoints", ["frame", "keypoints", "keypoints", "size", "size"],
     {"inverse": "number"}),
    ("extract_masks_for_ground_and_lines", ["frame"], {}),
    ("extract_masks_for_ground_and_lines_no_validation", ["frame"], {}),
    ("extract_mask_of_ground_lines_in_image", ["frame", "mask"],
     {"blur_ksize": "number", "canny_low": "number", "canny_high": "number",
      "use_tophat": "number", "dilate_kernel_size": "number", "dilate_iterations": "number"}),
    ("near_edges", ["coordinate", "coordinate", "size", "size"], {"t": "number"}),
    ("both_points_same_direction", ["point", "point", "size", "size"], {"t": "number"}),
    ("evaluate_keypoints_for_frame", ["keypoints", "keypoints", "frame", "frame"], {}),
    # Batched scoring
    ("evaluate_keypoints_batch_for_frame", ["keypoints", "keypoint_sets", "frame", "template"],
     {"device": "device", "batch_size": "number"}),
    ("evaluate_keypoints_batch_gpu", ["keypoints", "keypoint_sets", "frames", "template"],
     {"device": "device"}),
    ("evaluate_keypoints_for_frame_gpu", ["keypoints", "keypoints", "frame", "template"],
     {"device": "device"}),
    ("evaluate_keypoints_for_frame_opencv_cuda", ["keypoints", "keypoints", "frame", "template"],
     {"device": "device"}),
    ("warp_image_pytorch", ["frame", "homography", "output_size", "output_size"],
     {"device": "device"}),
    # Images of more channels than an OpenCV Mat holds, or channels first, drawn often
    ("warp_image_pytorch", ["wide_image", "homography", "small_size", "small_size"],
     {"device": "device"}),
    ("evaluate_keypoints_for_frame_gpu", ["keypoints", "keypoints", "small_frame", "wide_image"],
     {"device": "device"}),
    ("evaluate_keypoints_for_frame", ["keypoints", "keypoints", "small_frame", "wide_image"], {}),
    ("evaluate_keypoints_batch_for_frame",
     ["keypoints", "keypoint_sets", "small_frame", "wide_image"], {"device": "device"}),
    ("extract_masks_for_ground_and_lines", ["wide_image"], {}),
    ("extract_mask_of_ground_lines_in_image", ["wide_image", "mask"], {}),
    # Candidate search
    ("_get_gpu_batch_semaphore", [], {}),
    ("check_keypoints_would_cause_invalid_mask", ["number", "keypoints"],
     {"frame": "frame", "return_warped_data": "number"}),
    ("evaluate_keypoints_with_cached_data", ["frame", "mask", "mask", "keypoints"], {}),
    ("check_and_evaluate_keypoints", ["number", "keypoints", "frame"], {}),
    ("evaluate_keypoints_candidates_parallel", ["number", "keypoint_sets", "metadata", "frame"],
     {"num_workers": "number"}),
    # Keypoint adjustment
    ("adjust_keypoints_to_avoid_invalid_mask", ["number", "keypoints"],
     {"frame": "frame", "max_iterations": "number", "num_workers": "number"}),
    ("_validate_keypoints_corners", ["keypoints"], {"template_keypoints": "keypoints"}),
    ("_adjust_keypoints_to_pass_validation", ["keypoints"],
     {"frame_width": "size", "frame_height": "size"}),
    # Keypoint post-processing
    ("remove_duplicate_detections", ["keypoints"], {"frame_width": "size", "frame_height": "size"}),
    ("validate_with_nearby_keypoints",
     ["number", "point", "any", "keypoints", "keypoints"], {"scale_factor": "number"}),
    ("_process_single_frame_for_prediction", ["task_args"], {}),
    ("_generate_sparse_keypoints_for_frame", ["task_args"], {}),
    ("_evaluate_keypoints_for_frame", ["task_args"], {}),
    ("_calculate_keypoints_score", ["keypoints", "frame"], {}),
    ("calculate_and_adjust_keypoints", ["results"],
     {"frame_width": "size", "frame_height": "size", "frames": "frames", "offset": "number",
      "num_workers": "number"}),
    ("fix_keypoints", ["results", "frame_results", "size", "size"],
     {"frames": "frames", "offset": "number", "num_workers": "number"}),
    ("run_keypoints_post_processing", ["results", "size", "size"],
     {"frames": "frames", "template_keypoints": "keypoints", "template_image": "template",
      "offset": "number", "num_workers": "number"}),
    ("_optimize_opencv_threading", [], {}),
    # Sparse keypoints and completion
    ("_generate_sparse_template_keypoints", ["size", "size"], {"frame_image": "frame"}),
    ("_generate_basic_sparse_template_keypoints", ["size", "size"], {}),
    ("calculate_missing_keypoints", ["keypoints"],
     {"frame_width": "size", "frame_height": "size"}),
    # Keypoint network
    ("conv3x3", ["number", "number"], {"stride": "number"}),
    ("get_cls_net", ["config"], {}),
    ("get_cls_net_l", ["config"], {"pretrained": "path"}),
    ("run_inference", ["model", "tensor", "device"], {}),
    ("preprocess_batch_fast", ["frames"], {}),
    ("extract_keypoints_from_heatmap", ["tensor"], {"scale": "number", "max_keypoints": "number"}),
    ("extract_keypoints_from_heatmap_fast", ["tensor"],
     {"scale": "number", "max_keypoints": "number"}),
    ("process_keypoints_vectorized", ["peaks", "number", "number", "number", "number"], {}),
    ("get_mapped_keypoints", ["any"], {}),
    ("process_batch_input", ["frames", "model", "number", "any"], {"batch_size": "number"}),
    ("inference_batch", ["frames", "model", "number", "any"], {"batch_size": "number"}),
    # Team classification helpers
    ("Mivra._calculate_iou", ["boxes", "boxes"], {}),
    ("Mivra._extract_jersey_region", ["frame"], {}),
    ("Mivra._extract_color_signature", ["frame"], {}),
    ("Mivra._get_spatial_position", ["boxes", "size", "size"], {}),
    ("Mivra._find_best_match", ["boxes", "any", "number"], {}),
    # The miner's entry points
    ("Mivra.predict_batch", ["frames", "number", "count"], {}),
    ("Mivra.predict_objects", ["frames"],
     {"batch_size": "number", "conf_threshold": "number", "iou_threshold": "number",
      "classes": "any", "verbose": "number"}),
    ("Mivra.predict_keypoints", ["frames"],
     {"n_keypoints": "count", "batch_size": "number", "conf_threshold": "number",
      "corner_conf_threshold": "number", "verbose": "number"}),
    ("Mivra._detect_objects_batch", ["frames"], {}),
    ("Mivra._detect_keypoints_batch", ["frames", "number", "count"], {}),
    ("Mivra._team_classify", ["detections", "frames", "number"], {}),
]

# Rows whose legal inputs cost minutes of CPU under the sanitizer (the network over five
# full-size frames, more for the largest): their hang limit is this many times the default.
HANG_ALLOWANCE = {
    "process_batch_input": 10,
    "inference_batch": 10,
    "Mivra.predict_batch": 10,
    "Mivra.predict_keypoints": 10,
    "Mivra._detect_keypoints_batch": 10,
}
