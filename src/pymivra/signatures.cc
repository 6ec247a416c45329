// Text signatures of the module's functions and methods: the "name(params)\n--\n\n" header
// that the host reads as __text_signature__ (inspect.signature, help(), editors) and strips
// from __doc__, which so stays the text each definition gives. A function or method whose
// definition gives no text gets the one-line summary of its row here; run_inference and the
// network classes' methods (whose classes carry the help) keep None.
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

// One row of help for one function. The members point at string literals, which live as long as
// the program, so the table can be constexpr and owns nothing.
struct TextSignature {
  // Used to find the function, and in error texts. The name written into the header comes from the
  // definition record instead, so "BasicBlock.forward" finds the method while its header starts
  // with "forward".
  const char* name;    // module attribute, or "Class.method"
  // Pasted unchanged straight after the function's name, so it must bring its own parentheses.
  // inspect.signature parses it as Python source, so defaults have to be written as Python
  // literals, such as None, False or 'cuda'.
  const char* params;  // "(self, ...)" for a method (self named: the host binds it through the class)
  // Stays null in a row of two values. If the definition has no text either, nothing follows the
  // header, and Python reports __doc__ as None while __text_signature__ is still there.
  const char* summary = nullptr;  // one-line help where the definition gives no text
};

// Each name must exist on the module when AddTextSignatures runs, so renaming or removing a
// binding means changing its row too. A name may appear only once: a second row would meet the
// text written by the first and either throw or put a second header in front of it. The order of
// the rows and the group headings have no effect.
constexpr TextSignature kSignatures[] = {
    // records
    {"load_template_from_file", "(template_image_path)",
     "Read the pitch template image from a path (str); return (image, TEMPLATE_KEYPOINTS)."},
    {"_optimize_opencv_threading", "()",
     "Set OpenCV to one thread for the whole process, once, and print its CPU info lines."},
    {"_initialize_template_variables", "(template_keypoints=None, template_image=None)",
     "Store the template keypoints and image as the module's template state where unset."},
    {"convert_keypoints_to_val_format", "(keypoints)",
     "Return a new list of tuples of ints (truncated toward zero), one per keypoint."},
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
    {"extract_keypoints_from_heatmap", "(heatmap, scale=2, max_keypoints=1)",
     "Return the highest local maxima of each heatmap channel as (x, y, score) peaks."},
    {"extract_keypoints_from_heatmap_fast", "(heatmap, scale=2, max_keypoints=1)"},
    {"process_keypoints_vectorized", "(kp_coords, kp_threshold, w, h, batch_size)"},
    {"inference_batch", "(frames, model, kp_threshold, device, batch_size=8)"},
    {"get_mapped_keypoints", "(kp_points)"},
    {"process_batch_input", "(frames, model, kp_threshold, device, batch_size=8)"},
    // projection
    {"has_a_wide_line", "(mask, max_aspect_ratio=1.0)",
     "Whether an outer contour of a 0/1 mask has a box of short/long side >= max_aspect_ratio."},
    {"is_bowtie", "(points)",
     "Whether the quadrilateral through four points, in order, is twisted (two sides cross)."},
    {"validate_mask_lines", "(mask)",
     "Raise InvalidMask when a line mask is empty, covers the whole image or has a too wide line."},
    {"validate_mask_ground", "(mask)",
     "Raise InvalidMask unless a ground mask is one region covering less than 90% of the image."},
    {"validate_projected_corners", "(source_keypoints, homography_matrix)",
     "Raise InvalidMask \"Projection twisted!\" when the homography twists the template corners."},
    {"project_image_using_keypoints",
     "(image, source_keypoints, destination_keypoints, destination_width, destination_height, "
     "inverse=False)"},
    {"extract_masks_for_ground_and_lines", "(image)",
     "The (ground, lines) 0/1 masks of a warped template; InvalidMask if one breaks a rule."},
    {"extract_masks_for_ground_and_lines_no_validation", "(image)",
     "Return the (ground, lines) 0/1 masks of a warped template, unchecked."},
    {"extract_mask_of_ground_lines_in_image",
     "(image, ground_mask, blur_ksize=5, canny_low=30, canny_high=100, use_tophat=True, "
     "dilate_kernel_size=3, dilate_iterations=3)"},
    {"near_edges", "(x, y, W, H, t=50)",
     "Return the set of frame borders ('left', 'right', 'top', 'bottom') within t pixels of x, y."},
    {"both_points_same_direction", "(A, B, W, H, t=100)",
     "Whether two points lie within t pixels of a common border of a W x H frame."},
    {"evaluate_keypoints_for_frame",
     "(template_keypoints, frame_keypoints, frame, floor_markings_template)",
     "Score keypoints on a frame: share of projected template lines found there; 0.0 if rejected."},
    // batched and accelerated scoring
    {"evaluate_keypoints_batch_for_frame",
     "(template_keypoints, frame_keypoints_list, frame, floor_markings_template, device='cuda', "
     "batch_size=32)",
     "Score several keypoint sets against one frame; return one score per set, in order."},
    {"evaluate_keypoints_batch_gpu",
     "(template_keypoints, frame_keypoints_list, frames, floor_markings_template, device='cuda')",
     "Score keypoint set i against frame i in one tensor batch; return one score per frame."},
    {"evaluate_keypoints_for_frame_opencv_cuda",
     "(template_keypoints, frame_keypoints, frame, floor_markings_template, device='cuda')",
     "The single-frame score warped by OpenCV's CUDA module if present, else the plain score."},
    {"warp_image_pytorch", "(image, homography_matrix, output_width, output_height, device='cuda')",
     "Warp an image by a 3 x 3 homography with tensors (bilinear); OpenCV's warp on failure."},
    {"evaluate_keypoints_for_frame_gpu",
     "(template_keypoints, frame_keypoints, frame, floor_markings_template, device='cuda')",
     "The single-frame score with the template warped by tensors; the plain score on failure."},
    // completion, sparse
    {"calculate_missing_keypoints", "(keypoints, frame_width=None, frame_height=None)"},
    {"_generate_sparse_template_keypoints", "(frame_width, frame_height, frame_image=None)",
     "Place a frame's sparse template keypoints from its densest band of lines; (x, y) ints."},
    {"_generate_basic_sparse_template_keypoints", "(frame_width, frame_height, frame_image=None)",
     "The sparse template keypoints plainly scaled to the frame size; a new list of (x, y) ints."},
    // candidate checking and search
    {"check_keypoints_would_cause_invalid_mask",
     "(original_frame_number, frame_keypoints, frame=None, return_warped_data=False)",
     "Whether keypoints would raise InvalidMask: (would_cause_error, error_msg[, warped_data])."},
    {"evaluate_keypoints_with_cached_data",
     "(frame, mask_ground, mask_lines_expected, frame_keypoints)",
     "Score a keypoint set from the ground and expected-line masks of its warped template."},
    {"check_and_evaluate_keypoints", "(original_frame_number, frame_keypoints, frame)",
     "Pre-check a keypoint set for InvalidMask and score it: (is_valid, score, error_msg)."},
    {"_get_gpu_batch_semaphore", "()",
     "Return the batch semaphore that bounds concurrent batched scoring, made on first use."},
    {"evaluate_keypoints_candidates_parallel",
     "(original_frame_number, candidate_kps_list, candidate_metadata, frame, num_workers=None)",
     "Score a frame's candidate keypoint sets; the best as (success, score, keypoints, metadata)."},
    // adjustment
    {"adjust_keypoints_to_avoid_invalid_mask",
     "(original_frame_number, frame_keypoints, frame=None, max_iterations=5, num_workers=None)",
     "Try perturbed variants of a frame's keypoints; return (success, best keypoints, score)."},
    {"_validate_keypoints_corners", "(frame_keypoints, template_keypoints=None)",
     "Whether the template-to-frame homography of the keypoints leaves the corners untwisted."},
    {"_adjust_keypoints_to_pass_validation", "(keypoints, frame_width=None, frame_height=None)",
     "Relabel or rebuild the four corners until the corner check passes; else the input."},
    // post-processing
    {"validate_with_nearby_keypoints",
     "(kp_idx, kp, valid_indices, result, template_keypoints, scale_factor=None)",
     "Mean relative error of a keypoint's neighbour distances against the template, or None."},
    {"remove_duplicate_detections", "(keypoints, frame_width=None, frame_height=None)",
     "Return a new 32-entry keypoint list with duplicate detections removed."},
    {"_process_single_frame_for_prediction", "(args)",
     "Adjustment task of one frame: clean and adjust its keypoints; (frame, score, success)."},
    {"_generate_sparse_keypoints_for_frame", "(args)",
     "Sparse task of one frame: (frame, its sparse template keypoints)."},
    {"_evaluate_keypoints_for_frame", "(args)",
     "Choice task of one frame: score its sparse and its calculated keypoint sets on the frame."},
    {"_calculate_keypoints_score", "(keypoints, frame)",
     "Score a keypoint list on a frame; 0.0 below 4 present keypoints or on any error."},
    {"calculate_and_adjust_keypoints",
     "(results_frames, frame_width=None, frame_height=None, frames=None, offset=0, "
     "num_workers=None)",
     "Adjustment pass: clean and adjust each frame's keypoints; (frame, score, success) each."},
    {"fix_keypoints",
     "(results_frames, frame_results, frame_width, frame_height, frames=None, offset=0, "
     "num_workers=None)",
     "Choice pass: give each record the sparse or adjusted keypoints, whichever scores higher."},
    {"run_keypoints_post_processing",
     "(results_frames, frame_width, frame_height, frames=None, template_keypoints=None, "
     "template_image=None, offset=0, num_workers=None)",
     "Post-process a batch's keypoints (adjust, then choose); the records with new keypoints."},
    // the host class
    {"Mivra.__init__", "(self, path_hf_repo)",
     "Load the models and template from a model folder (a pathlib.Path); failures are printed."},
    {"Mivra.__repr__", "(self)",
     "Status text: health, model class names, processor count and speed."},
    {"Mivra.predict_objects",
     "(self, images, batch_size=16, conf_threshold=0.5, iou_threshold=0.45, classes=None, "
     "verbose=False)",
     "Run the object detector alone; return {frame index: [BoundingBox, ...]}."},
    {"Mivra._detect_objects_batch", "(self, decoded_images)",
     "Run the object detector over a list of frames in chunks of 16; one result per frame."},
    {"Mivra._detect_keypoints_batch", "(self, batch_images, offset, n_keypoints)",
     "Run the pose-keypoint detector over a batch; return {offset + i: keypoint list}."},
    {"Mivra.predict_keypoints",
     "(self, images, n_keypoints=32, batch_size=None, conf_threshold=0.5, "
     "corner_conf_threshold=0.3, verbose=False)",
     "Run the pose-keypoint detector alone; return {frame index: keypoint list}."},
    {"Mivra.predict_batch", "(self, batch_images, offset, n_keypoints)",
     "Detect objects, teams and 32 pitch keypoints in BGR frames; one OskFrameResult per frame."},
    {"Mivra._team_classify", "(self, detection_results, decoded_images, offset)",
     "Classify players into teams; return {offset + i: [BoundingBox, ...]} per frame."},
    {"Mivra._calculate_iou", "(self, box1, box2)",
     "Intersection over union of two (x1, y1, x2, y2) boxes."},
    {"Mivra._find_best_match", "(self, target_box, predicted_frame_data, iou_threshold)",
     "The team of the box overlapping target_box most, if it reaches iou_threshold: (team, iou)."},
    {"Mivra._extract_jersey_region", "(self, crop)",
     "The upper-body window of a close-up player crop; any other crop as it is."},
    {"Mivra._extract_color_signature", "(self, crop)",
     "The 11 colour features (HSV, LAB, dominant hue) of a crop's jersey window, or None."},
    {"Mivra._get_spatial_position", "(self, bbox, frame_width, frame_height)",
     "The centre of a box as shares (x, y) of the frame size."},
};

// The built-in function behind a module attribute or a class's method: methods are stored as
// instance-method wrappers, and run_inference behind the wrapper of its inference mode.
PyCFunctionObject* BuiltinOf(py::module_& m, const std::string& name) {
  // Starts as an empty handle; one of the two branches below fills it before it is tested.
  py::object obj;
  // The first dot separates class and method. In "Bottleneck.forward" it is at position 10, so the
  // class is characters 0 to 9 and the method starts at 11.
  const size_t dot = name.find('.');
  if (dot == std::string::npos) {
    // A missing module attribute surfaces here as Python's AttributeError, not as the logic_error
    // further down.
    obj = m.attr(name.c_str());
  } else {
    py::object cls = m.attr(name.substr(0, dot).c_str());
    // The class dictionary is read directly because ordinary attribute access would also find
    // inherited methods, and the header would then be written into the base class's record. A
    // method the class does not define itself raises KeyError. It is also why the wrapper is still
    // on the object here: access through the class would have removed it.
    obj = cls.attr("__dict__")[py::str(name.substr(dot + 1))];
  }
  // Serves both branches. A module function has no such wrapper and passes unchanged.
  if (PyInstanceMethod_Check(obj.ptr())) {
    // The macro returns a borrowed reference that the wrapper keeps alive. The new object takes
    // its own reference before the assignment lets go of the wrapper, so the function survives the
    // exchange.
    obj = py::reinterpret_borrow<py::object>(PyInstanceMethod_GET_FUNCTION(obj.ptr()));
  }
  // Decorators that follow functools.wraps leave the inner function in __wrapped__. The loop peels
  // as many layers as there are and stops at the first built-in function, or at an object with
  // nothing further inside.
  while (!PyCFunction_Check(obj.ptr()) && py::hasattr(obj, "__wrapped__")) {
    obj = obj.attr("__wrapped__");
  }
  // Needed before the cast below, which checks nothing: a plain Python function or a class would
  // be read as the wrong structure. The message carries the row's name, so the entry to correct
  // can be found at once.
  if (!PyCFunction_Check(obj.ptr())) throw std::logic_error("no built-in function: " + name);
  // The pointer is borrowed, since the local reference ends with this return. It stays valid
  // because the module or the class still holds the function, so the caller should use it at once
  // and not store it.
  return reinterpret_cast<PyCFunctionObject*>(obj.ptr());
}

}  // namespace

// Works through the table once and replaces the help text of each listed function in place. It is
// meant for a single run per set of definitions: on a second run, the first row with a summary
// would find the text already written and throw.
void AddTextSignatures(py::module_& m) {
  // Rows are handled one by one, so when one throws, those before it already have their new text
  // and those after it do not.
  for (const TextSignature& s : kSignatures) {
    // The method definition record is what CPython reads for both __doc__ and __text_signature__
    // on each access, so changing its text here is enough and the function object need not be
    // rebuilt.
    PyMethodDef* def = BuiltinOf(m, s.name)->m_ml;
    // A definition can lack text in two ways, a null pointer or an empty string, and both count as
    // none. The null test has to come first, as the second test reads the first character.
    const bool has_text = def->ml_doc != nullptr && def->ml_doc[0] != '\0';
    // Help text may come from the definition or from the row, not from both, so neither silently
    // hides the other. project_image_using_keypoints has its text in its m.def call and no summary
    // here; near_edges is the other way round.
    if (has_text && s.summary != nullptr) {
      // An exception from here ends start-up, so a doubled text shows on the first import and not
      // as odd help output later.
      throw std::logic_error("two help texts for " + std::string(s.name));
    }
    // For near_edges this gives "near_edges(x, y, W, H, t=50)", a line with "--", an empty line
    // and then the summary. CPython recognises the header only when the text begins with the
    // function's own name and an opening parenthesis and the signature ends in exactly this
    // separator; otherwise the whole string would show up as __doc__. The definition's text is
    // preferred, then the summary, then nothing. The string is local to the iteration, so the
    // record is given its own copy.
    const std::string doc = std::string(def->ml_name) + s.params + "\n--\n\n" +
                            (has_text ? def->ml_doc : s.summary != nullptr ? s.summary : "");
    // The definition record is the function's own and lives as long as the process.
    def->ml_doc = strdup(doc.c_str());
  }
}

}  // namespace pymivra
