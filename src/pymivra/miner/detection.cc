// Object detection on request: the detector over a batch in chunks of 16 (the batch entry's
// first stage), and predict_objects, which turns every detection row into a BoundingBox with
// the detector's own class ids.
#include <climits>
#include <string>
#include <vector>

#include "mivra/util/clock.h"
#include "mivra/util/pyformat.h"
#include "pymivra/host/args.h"
#include "pymivra/host/module_state.h"
#include "pymivra/host/objects.h"
#include "pymivra/host/output.h"
#include "pymivra/host/pairs.h"
#include "pymivra/miner/miner.h"

namespace pymivra {

namespace {

constexpr Py_ssize_t kDetectionChunk = 16;

// One detection row as a BoundingBox, or nothing when the row is refused by a ValueError or
// TypeError (wrong length, NaN, a value the conversions or the record reject). Other errors
// propagate.
std::optional<py::object> RowToBox(py::handle row, py::handle bounding_box) {
  py::object values = row.attr("tolist")();
  try {
    std::vector<py::object> v = host::UnpackExactly(values, 6);
    py::dict kwargs;
    kwargs["x1"] = host::HostInt(v[0]);
    kwargs["y1"] = host::HostInt(v[1]);
    kwargs["x2"] = host::HostInt(v[2]);
    kwargs["y2"] = host::HostInt(v[3]);
    kwargs["cls_id"] = host::HostInt(v[5]);
    kwargs["conf"] = py::float_(host::HostFloat(v[4]));
    return bounding_box(**kwargs);
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_ValueError) || e.matches(PyExc_TypeError)) return std::nullopt;
    throw;
  }
}

// The frame's boxes; a result without `boxes`, or whose `boxes` or `boxes.data` is None,
// gives an empty list.
py::list FrameBoxes(py::handle result, py::handle bounding_box) {
  py::list frame_boxes;
  std::optional<py::object> boxes = host::GetAttrIfPresent(result, "boxes");
  if (!boxes || boxes->is_none()) return frame_boxes;
  py::object data = boxes->attr("data");
  if (data.is_none()) return frame_boxes;
  for (py::handle row : data) {
    std::optional<py::object> box = RowToBox(row, bounding_box);
    if (box) frame_boxes.append(*box);
  }
  return frame_boxes;
}

// `batch_size` (None or a host int) of predict_objects as a frame count: None is all frames, anything under 1 is
// 1; a value beyond the frame count is the frame count.
Py_ssize_t EffectiveBatch(py::handle batch_size, Py_ssize_t n_frames) {
  if (batch_size.is_none()) return n_frames;
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(batch_size.ptr(), &overflow);
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow > 0 || v > n_frames) return n_frames;
  if (overflow < 0 || v < 1) return 1;
  return static_cast<Py_ssize_t>(v);
}

}  // namespace

py::dict PredictObjects(py::args args, py::kwargs kwargs) {
  auto [self, images, batch_size_arg, conf_threshold, iou_threshold, classes, verbose_arg] =
      host::BindArgs("Mivra.predict_objects",
                     {"self", "images", {"batch_size", py::int_(16)},
                      {"conf_threshold", py::float_(0.5)}, {"iou_threshold", py::float_(0.45)},
                      {"classes", host::None()}, {"verbose", py::bool_(false)}},
                     args, kwargs);
  host::RequireExactList(images, "images");
  py::object batch_size =
      batch_size_arg.is_none() ? batch_size_arg : host::ArgInt(batch_size_arg, "batch_size");
  py::float_ conf(host::ArgFloat(conf_threshold, "conf_threshold"));
  py::float_ iou(host::ArgFloat(iou_threshold, "iou_threshold"));
  host::RequireExactList(classes, "classes", /*allow_none=*/true);
  py::bool_ verbose(host::Truthy(verbose_arg));

  py::dict detections;
  const Py_ssize_t n_frames = PyList_GET_SIZE(images.ptr());
  if (n_frames == 0) return detections;
  const Py_ssize_t step = EffectiveBatch(batch_size, n_frames);
  py::object bounding_box = host::ModuleAttr("BoundingBox");
  for (Py_ssize_t batch_start = 0; batch_start < n_frames; batch_start += step) {
    const Py_ssize_t batch_end = std::min(batch_start + step, n_frames);
    py::object batch_images = host::ListSlice(images, batch_start, batch_end);
    py::dict options;
    options["conf"] = conf;
    options["iou"] = iou;
    options["classes"] = classes;
    options["verbose"] = verbose;
    options["save"] = py::bool_(false);
    const double start = mivra::WallClockSeconds();
    py::object yolo_results = self.attr("bbox_model")(batch_images, **options);
    const double end = mivra::WallClockSeconds();
    host::Print("YOLO time: " + mivra::FormatPythonFloat(end - start));
    Py_ssize_t local_idx = 0;
    for (py::handle result : yolo_results) {
      detections[py::int_(batch_start + local_idx)] = FrameBoxes(result, bounding_box);
      ++local_idx;
    }
  }
  return detections;
}

py::list DetectObjectsBatch(py::handle self, py::handle decoded_images) {
  host::RequireExactList(decoded_images, "decoded_images");
  py::list detection_results;
  const Py_ssize_t n_frames = PyList_GET_SIZE(decoded_images.ptr());
  for (Py_ssize_t frame_number = 0; frame_number < n_frames; frame_number += kDetectionChunk) {
    py::object batch_images = host::ListSlice(
        decoded_images, frame_number, std::min(frame_number + kDetectionChunk, n_frames));
    py::dict kwargs;
    kwargs["verbose"] = py::bool_(false);
    kwargs["save"] = py::bool_(false);
    py::object detections = self.attr("bbox_model")(batch_images, **kwargs);
    for (py::handle d : detections) detection_results.append(d);
  }
  return detection_results;
}

py::list DetectObjectsBatchMethod(py::args args, py::kwargs kwargs) {
  auto [self, decoded_images] =
      host::BindArgs("Mivra._detect_objects_batch", {"self", "decoded_images"}, args, kwargs);
  return DetectObjectsBatch(self, decoded_images);
}

}  // namespace pymivra
