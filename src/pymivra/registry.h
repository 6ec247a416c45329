// Start-up hooks: each area's binding folder defines the names it adds to the module.
// module.cc calls them in the order of definition of start-up.
#pragma once

// Only the module type is named here: a hook's file includes what its definitions use, and a
// stub compiles without the pybind11 headers.
namespace pybind11 {
class module_;
}  // namespace pybind11

namespace pymivra {

namespace py = pybind11;

void RegisterRecords(py::module_& m);          // records/: BoundingBox, OskFrameResult
void RegisterNetwork(py::module_& m);          // network/
void RegisterAliasesAndLogger(py::module_& m); // records/: the 22 OpenCV aliases, logger
void RegisterPitchConstants(py::module_& m);   // records/: TEMPLATE_KEYPOINTS, corners, InvalidMask
void RegisterProjection(py::module_& m);       // projection/
void RegisterAccelerated(py::module_& m);      // accelerated/
void RegisterTemplateState(py::module_& m);    // records/: loader, state, FOOTBALL_KEYPOINTS, conversion
void RegisterDuplicates(py::module_& m);       // postprocess/: validate_with_nearby_keypoints, remove_duplicate_detections
void RegisterCompletion(py::module_& m);       // completion/
void RegisterCandidates(py::module_& m);       // candidates/
void RegisterFrameTasks(py::module_& m);       // postprocess/: per-frame tasks
void RegisterAdjust(py::module_& m);           // adjust/: the adjustment and the corner check
void RegisterAdjustmentPass(py::module_& m);   // postprocess/: calculate_and_adjust_keypoints
void RegisterSparse(py::module_& m);           // sparse/
void RegisterCornerRepair(py::module_& m);     // adjust/: _adjust_keypoints_to_pass_validation
void RegisterPasses(py::module_& m);           // postprocess/: the choice pass and the entry
void RegisterMiner(py::module_& m);            // miner/ (and team/ methods)


// After every hook: the text signatures of the functions and methods (signatures.cc).
void AddTextSignatures(py::module_& m);

}  // namespace pymivra
