// Text signatures of the module's functions and methods: the "name(params)\n--\n\n" header
// that the host reads as __text_signature__ (inspect.signature, help(), editors) and strips
// from __doc__, which so stays the text each definition gives (None where it gives none).
// The parameters are those the binders take (host/args.h); tests/surface checks them against
// the binders and against mivra.pyi.
#include <Python.h>
#include <pybind11/pybind11.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "pymivra/registry.h"

namespace pymivra {

namespace {

struct TextSignature {
  const char* name;    // module attribute, or "Class.method"
  const char* params;  // "(self, ...)" for a method (self named: the host binds it through the class)
};

constexpr TextSignature kSignatures[] = {
    // records
    {"load_template_from_file", "(template_image_path)"},
    {"_optimize_opencv_threading", "()"},
    {"_initialize_template_variables", "(template_keypoints=None, template_image=None)"},
    {"convert_keypoints_to_val_format", "(keypoints)"},
    // network
    {"conv3x3", "(in_planes, out_planes, stride=1)"},
    {"BasicBlock.__init__", "(self, inplanes, planes, stride=1, downsample=None)"},
    {"BasicBlock.forward", "(self, x)"},
    {"BasicBlock.state_dict", "(self, destination=None, prefix='', keep_vars=False)"},
    {"BasicBlock.load_state_dict", "(self, state_dict, strict=True)"},
    {"Bottleneck.__init__", "(self, inplanes, planes, stride=1, downsample=None)"},
    {"Bottleneck.forward", "(self, x)"},
    {"Bottleneck.state_dict", "(self, destination=None, prefix='', keep_vars=False)"},
    {"Bottleneck.load_state_dict", "(self, state_dict, strict=True)"},
    {"HighResolutionModule.__init__",
     "(self, num_branches, blocks, num_blocks, num_inchannels, num_channels, fuse_method, "
     "multi_scale_output=True)"},
    {"HighResolutionModule._check_branches",
     "(self, num_branches, blocks, num_blocks, num_inchannels, num_channels)"},
    {"HighResolutionModule._make_one_branch",
     "(self, branch_index, block, num_blocks, num_channels, stride=1)"},
    {"HighResolutionModule._make_branches", "(self, num_branches, block, num_blocks, num_channels)"},
    {"HighResolutionModule._make_fuse_layers", "(self)"},
    {"HighResolutionModule.get_num_inchannels", "(self)"},
    {"HighResolutionModule.forward", "(self, x)"},
    {"HighResolutionModule.state_dict", "(self, destination=None, prefix='', keep_vars=False)"},
    {"HighResolutionModule.load_state_dict", "(self, state_dict, strict=True)"},
    {"HighResolutionNet.__init__", "(self, config, **kwargs)"},
    {"HighResolutionNet._make_layer", "(self, block, inplanes, planes, blocks, stride=1)"},
    {"HighResolutionNet._make_transition_layer",
     "(self, num_channels_pre_layer, num_channels_cur_layer)"},
    {"HighResolutionNet._make_stage", "(self, layer_config, num_inchannels, multi_scale_output=True)"},
    {"HighResolutionNet._make_head", "(self, x, x_skip)"},
    {"HighResolutionNet.forward", "(self, x)"},
    {"HighResolutionNet.init_weights", "(self, pretrained='')"},
    {"HighResolutionNet.state_dict", "(self, destination=None, prefix='', keep_vars=False)"},
    {"HighResolutionNet.load_state_dict", "(self, state_dict, strict=True)"},
    {"get_cls_net", "(config, pretrained='', **kwargs)"},
    {"get_cls_net_l", "(config, pretrained='', **kwargs)"},
    {"run_inference", "(model, input_tensor, device)"},
    {"preprocess_batch_fast", "(frames)"},
    {"extract_keypoints_from_heatmap", "(heatmap, scale=2, max_keypoints=1)"},
    {"extract_keypoints_from_heatmap_fast", "(heatmap, scale=2, max_keypoints=1)"},
    {"process_keypoints_vectorized", "(kp_coords, kp_threshold, w, h, batch_size)"},
    {"inference_batch", "(frames, model, kp_threshold, device, batch_size=8)"},
    {"get_mapped_keypoints", "(kp_points)"},
    {"process_batch_input", "(frames, model, kp_threshold, device, batch_size=8)"},
    // projection
    {"has_a_wide_line", "(mask, max_aspect_ratio=1.0)"},
    {"is_bowtie", "(points)"},
    {"validate_mask_lines", "(mask)"},
    {"validate_mask_ground", "(mask)"},
    {"validate_projected_corners", "(source_keypoints, homography_matrix)"},
    {"project_image_using_keypoints",
     "(image, source_keypoints, destination_keypoints, destination_width, destination_height, "
     "inverse=False)"},
    {"extract_masks_for_ground_and_lines", "(image)"},
    {"extract_masks_for_ground_and_lines_no_validation", "(image)"},
    {"extract_mask_of_ground_lines_in_image",
     "(image, ground_mask, blur_ksize=5, canny_low=30, canny_high=100, use_tophat=True, "
     "dilate_kernel_size=3, dilate_iterations=3)"},
    {"near_edges", "(x, y, W, H, t=50)"},
    {"both_points_same_direction", "(A, B, W, H, t=100)"},
    {"evaluate_keypoints_for_frame",
     "(template_keypoints, frame_keypoints, frame, floor_markings_template)"},
    // batched and accelerated scoring
    {"evaluate_keypoints_batch_for_frame",
     "(template_keypoints, frame_keypoints_list, frame, floor_markings_template, device='cuda', "
     "batch_size=32)"},
    {"evaluate_keypoints_batch_gpu",
     "(template_keypoints, frame_keypoints_list, frames, floor_markings_template, device='cuda')"},
    {"evaluate_keypoints_for_frame_opencv_cuda",
     "(template_keypoints, frame_keypoints, frame, floor_markings_template, device='cuda')"},
    {"warp_image_pytorch", "(image, homography_matrix, output_width, output_height, device='cuda')"},
    {"evaluate_keypoints_for_frame_gpu",
     "(template_keypoints, frame_keypoints, frame, floor_markings_template, device='cuda')"},
    // completion, sparse
    {"calculate_missing_keypoints", "(keypoints, frame_width=None, frame_height=None)"},
    {"_generate_sparse_template_keypoints", "(frame_width, frame_height, frame_image=None)"},
    {"_generate_basic_sparse_template_keypoints", "(frame_width, frame_height, frame_image=None)"},
    // candidate checking and search
    {"check_keypoints_would_cause_invalid_mask",
     "(original_frame_number, frame_keypoints, frame=None, return_warped_data=False)"},
    {"evaluate_keypoints_with_cached_data",
     "(frame, mask_ground, mask_lines_expected, frame_keypoints)"},
    {"check_and_evaluate_keypoints", "(original_frame_number, frame_keypoints, frame)"},
    {"_get_gpu_batch_semaphore", "()"},
    {"evaluate_keypoints_candidates_parallel",
     "(original_frame_number, candidate_kps_list, candidate_metadata, frame, num_workers=None)"},
    // adjustment
    {"adjust_keypoints_to_avoid_invalid_mask",
     "(original_frame_number, frame_keypoints, frame=None, max_iterations=5, num_workers=None)"},
    {"_validate_keypoints_corners", "(frame_keypoints, template_keypoints=None)"},
    {"_adjust_keypoints_to_pass_validation", "(keypoints, frame_width=None, frame_height=None)"},
    // post-processing
    {"validate_with_nearby_keypoints",
     "(kp_idx, kp, valid_indices, result, template_keypoints, scale_factor=None)"},
    {"remove_duplicate_detections", "(keypoints, frame_width=None, frame_height=None)"},
    {"_process_single_frame_for_prediction", "(args)"},
    {"_generate_sparse_keypoints_for_frame", "(args)"},
    {"_evaluate_keypoints_for_frame", "(args)"},
    {"_calculate_keypoints_score", "(keypoints, frame)"},
    {"calculate_and_adjust_keypoints",
     "(results_frames, frame_width=None, frame_height=None, frames=None, offset=0, "
     "num_workers=None)"},
    {"fix_keypoints",
     "(results_frames, frame_results, frame_width, frame_height, frames=None, offset=0, "
     "num_workers=None)"},
    {"run_keypoints_post_processing",
     "(results_frames, frame_width, frame_height, frames=None, template_keypoints=None, "
     "template_image=None, offset=0, num_workers=None)"},
    // the host class
    {"Mivra.__init__", "(self, path_hf_repo)"},
    {"Mivra.__repr__", "(self)"},
    {"Mivra.predict_objects",
     "(self, images, batch_size=16, conf_threshold=0.5, iou_threshold=0.45, classes=None, "
     "verbose=False)"},
    {"Mivra._detect_objects_batch", "(self, decoded_images)"},
    {"Mivra._detect_keypoints_batch", "(self, batch_images, offset, n_keypoints)"},
    {"Mivra.predict_keypoints",
     "(self, images, n_keypoints=32, batch_size=None, conf_threshold=0.5, "
     "corner_conf_threshold=0.3, verbose=False)"},
    {"Mivra.predict_batch", "(self, batch_images, offset, n_keypoints)"},
    {"Mivra._team_classify", "(self, detection_results, decoded_images, offset)"},
    {"Mivra._calculate_iou", "(self, box1, box2)"},
    {"Mivra._find_best_match", "(self, target_box, predicted_frame_data, iou_threshold)"},
    {"Mivra._extract_jersey_region", "(self, crop)"},
    {"Mivra._extract_color_signature", "(self, crop)"},
    {"Mivra._get_spatial_position", "(self, bbox, frame_width, frame_height)"},
};

// The built-in function behind a module attribute or a class's method: methods are stored as
// instance-method wrappers, and run_inference behind the wrapper of its inference mode.
PyCFunctionObject* BuiltinOf(py::module_& m, const std::string& name) {
  py::object obj;
  const size_t dot = name.find('.');
  if (dot == std::string::npos) {
    obj = m.attr(name.c_str());
  } else {
    py::object cls = m.attr(name.substr(0, dot).c_str());
    obj = cls.attr("__dict__")[py::str(name.substr(dot + 1))];
  }
  if (PyInstanceMethod_Check(obj.ptr())) {
    obj = py::reinterpret_borrow<py::object>(PyInstanceMethod_GET_FUNCTION(obj.ptr()));
  }
  while (!PyCFunction_Check(obj.ptr()) && py::hasattr(obj, "__wrapped__")) {
    obj = obj.attr("__wrapped__");
  }
  if (!PyCFunction_Check(obj.ptr())) throw std::logic_error("no built-in function: " + name);
  return reinterpret_cast<PyCFunctionObject*>(obj.ptr());
}

}  // namespace

void AddTextSignatures(py::module_& m) {
  for (const TextSignature& s : kSignatures) {
    PyMethodDef* def = BuiltinOf(m, s.name)->m_ml;
    const std::string doc = std::string(def->ml_name) + s.params + "\n--\n\n" +
                            (def->ml_doc != nullptr ? def->ml_doc : "");
    // The definition record is the function's own and lives as long as the process.
    def->ml_doc = strdup(doc.c_str());
  }
}

}  // namespace pymivra
