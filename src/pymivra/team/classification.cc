// Mivra._team_classify: fit the team classifier on the batch's confident player crops,
// predict a team per confident player, and build each frame's boxes. The rules and the
// geometry are the core's; this file reads the detector rows, cuts crops as views into the
// host frames and drives the host classifier.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "mivra/team/frame_boxes.h"
#include "mivra/util/clock.h"
#include "mivra/util/pyformat.h"
#include "pymivra/host/args.h"
#include "pymivra/host/module_state.h"
#include "pymivra/host/objects.h"
#include "pymivra/host/output.h"
#include "pymivra/host/pairs.h"
#include "pymivra/team/team.h"

namespace pymivra {

namespace {

using mivra::DetectionRow;

// The batch's detector results, read lazily and once per frame: every phase sees the same
// rows, and a malformed row fails where the pass first reads it.
class BatchRows {
 public:
  explicit BatchRows(py::handle detection_results) : results_(detection_results) {
    const Py_ssize_t n = PyObject_Size(detection_results.ptr());
    if (n < 0) throw py::error_already_set();
    n_ = n;
    data_.resize(static_cast<size_t>(n));
    rows_.resize(static_cast<size_t>(n));
  }

  Py_ssize_t size() const { return n_; }

  // len() of the frame's boxes.data.
  Py_ssize_t RowCount(Py_ssize_t i) {
    const Py_ssize_t n = PyObject_Size(Data(i).ptr());
    if (n < 0) throw py::error_already_set();
    return n;
  }

  // Each row's tolist() as six doubles; anything but six values is the host's ValueError.
  const std::vector<DetectionRow>& Rows(Py_ssize_t i) {
    auto& slot = rows_[static_cast<size_t>(i)];
    if (!slot) {
      std::vector<DetectionRow> rows;
      for (py::handle row : Data(i)) {
        std::vector<py::object> v = host::UnpackExactly(row.attr("tolist")(), 6);
        rows.push_back({host::HostFloat(v[0]), host::HostFloat(v[1]), host::HostFloat(v[2]),
                        host::HostFloat(v[3]), host::HostFloat(v[4]), host::HostFloat(v[5])});
      }
      slot = std::move(rows);
    }
    return *slot;
  }

 private:
  const py::object& Data(Py_ssize_t i) {
    py::object& d = data_[static_cast<size_t>(i)];
    if (!d) d = results_[py::int_(i)].attr("boxes").attr("data");
    return d;
  }

  py::handle results_;
  Py_ssize_t n_ = 0;
  std::vector<py::object> data_;
  std::vector<std::optional<std::vector<DetectionRow>>> rows_;
};

// The row's crop as a view into the frame, bounds clamped to the frame; nothing when it holds
// no element.
std::optional<py::object> PlayerCrop(py::handle frame, const DetectionRow& row) {
  py::object shape = frame.attr("shape");
  const int64_t frame_rows = host::HostInt64(shape[py::int_(0)]);
  const int64_t frame_cols = host::HostInt64(shape[py::int_(1)]);
  const mivra::CropWindow w = mivra::PlayerCropWindow(row, frame_rows, frame_cols);
  py::object crop = frame[py::make_tuple(py::slice(w.row_begin, w.row_end, 1),
                                         py::slice(w.col_begin, w.col_end, 1))];
  py::object size = crop.attr("size");
  if (!(size > py::int_(0))) return std::nullopt;
  return crop;
}

py::object FrameAt(py::handle decoded_images, Py_ssize_t i) {
  return decoded_images[py::int_(i)];
}

// The host classifier as the pass uses it: absent, None or false means nothing is fitted or
// predicted.
struct TeamClassifier {
  std::optional<py::object> object;
  bool usable = false;
  bool fitted = false;
};

// Phase 1: fit crops, frame by frame, until a frame boundary holds enough for the main fit;
// with fewer, the fallback fit.
void FitOnBatch(py::handle self, TeamClassifier& classifier, BatchRows& batch,
                py::handle decoded_images) {
  py::list player_crops_for_fit;
  auto fit = [&](const char* lead) {
    host::Print(std::string(lead) + std::to_string(py::len(player_crops_for_fit)) +
                " player crops");
    classifier.object->attr("fit")(player_crops_for_fit);
    classifier.fitted = true;
    py::setattr(self, "team_classifier_fitted", py::bool_(true));
  };
  auto collected = [&] { return static_cast<int64_t>(py::len(player_crops_for_fit)); };
  for (Py_ssize_t i = 0; i < batch.size(); ++i) {
    if (batch.RowCount(i) < mivra::kMinRowsForFit) continue;
    if (collected() < mivra::kMaxSamplesForFit) {
      py::object frame = FrameAt(decoded_images, i);
      for (const DetectionRow& row : batch.Rows(i)) {
        if (row.conf < mivra::kFitConfidence) continue;
        if (!mivra::IsPlayerRow(row)) continue;
        std::optional<py::object> crop = PlayerCrop(frame, row);
        if (crop) player_crops_for_fit.append(*crop);
      }
    }
    if (classifier.usable && !classifier.fitted && collected() >= mivra::kMaxSamplesForFit) {
      fit("Fitting TeamClassifier with ");
      break;
    }
  }
  if (classifier.usable && !classifier.fitted && collected() >= mivra::kMinSamplesForFit) {
    fit("Fallback: Fitting TeamClassifier with ");
  }
}

// Phase 2: a team per confident player of every frame, by row.
std::vector<std::map<size_t, int64_t>> PredictTeams(const TeamClassifier& classifier,
                                                    BatchRows& batch,
                                                    py::handle decoded_images) {
  const Py_ssize_t n = batch.size();
  host::Print("Team classification - prediction_interval: " +
              std::to_string(mivra::kPredictionInterval) +
              ", iou_threshold: " + mivra::FormatPythonFloat(mivra::kTeamIouThreshold));
  host::Print(mivra::PredictionLine(n, n));
  std::vector<std::map<size_t, int64_t>> team_predictions(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    py::object frame = FrameAt(decoded_images, i);
    const std::vector<DetectionRow>& rows = batch.Rows(i);
    py::list crops;
    std::vector<size_t> crop_rows;
    for (size_t r = 0; r < rows.size(); ++r) {
      if (mivra::IsUnconfidentPlayer(rows[r])) continue;
      if (classifier.usable && classifier.fitted && mivra::IsPlayerRow(rows[r])) {
        std::optional<py::object> crop = PlayerCrop(frame, rows[r]);
        if (crop) {
          crops.append(*crop);
          crop_rows.push_back(r);
        }
      }
    }
    if (crop_rows.empty()) continue;
    py::object ids = classifier.object->attr("predict")(crops);
    py::iterator it = py::iter(ids);
    for (size_t r : crop_rows) {  // paired in order, up to the shorter of the two
      if (it == py::iterator::sentinel()) break;
      const int64_t team_id = host::HostInt64(*it);
      team_predictions[static_cast<size_t>(i)][r] = mivra::kTeamClassBase + team_id;
      ++it;
    }
  }
  return team_predictions;
}

// Phase 3: every frame's boxes, keyed offset + i.
py::dict FrameBoxesByKey(BatchRows& batch,
                         const std::vector<std::map<size_t, int64_t>>& team_predictions,
                         py::handle offset) {
  py::object bounding_box = host::ModuleAttr("BoundingBox");
  py::dict frame_boxes;
  for (Py_ssize_t i = 0; i < batch.size(); ++i) {
    py::list boxes;
    for (const mivra::OutputBox& b :
         mivra::BuildFrameBoxes(batch.Rows(i), team_predictions[static_cast<size_t>(i)])) {
      py::dict kwargs;
      kwargs["x1"] = host::HostIntFromIntegral(b.x1);
      kwargs["y1"] = host::HostIntFromIntegral(b.y1);
      kwargs["x2"] = host::HostIntFromIntegral(b.x2);
      kwargs["y2"] = host::HostIntFromIntegral(b.y2);
      kwargs["cls_id"] = host::HostIntFromIntegral(b.cls_id);
      kwargs["conf"] = py::float_(b.conf);
      boxes.append(bounding_box(**kwargs));
    }
    py::object key = py::reinterpret_steal<py::object>(
        PyNumber_Add(offset.ptr(), py::int_(i).ptr()));
    if (!key) throw py::error_already_set();
    frame_boxes[key] = boxes;
  }
  return frame_boxes;
}

}  // namespace

py::dict TeamClassify(py::handle self, py::handle detection_results, py::handle decoded_images,
                      py::handle offset) {
  py::setattr(self, "team_classifier_fitted", py::bool_(false));
  const double start = mivra::WallClockSeconds();
  TeamClassifier classifier;
  classifier.object = host::GetAttrIfPresent(self, "team_classifier");
  classifier.usable = classifier.object && host::Truthy(*classifier.object);
  BatchRows batch(detection_results);
  FitOnBatch(self, classifier, batch, decoded_images);
  host::Print("Fitting Kmeans time: " + mivra::FormatPythonFloat(mivra::WallClockSeconds() - start));
  const auto team_predictions = PredictTeams(classifier, batch, decoded_images);
  return FrameBoxesByKey(batch, team_predictions, offset);
}

py::dict TeamClassifyMethod(py::args args, py::kwargs kwargs) {
  auto [self, detection_results, decoded_images, offset] =
      host::BindArgs("Mivra._team_classify",
                     {"self", "detection_results", "decoded_images", "offset"}, args, kwargs);
  return TeamClassify(self, detection_results, decoded_images, offset);
}

}  // namespace pymivra
