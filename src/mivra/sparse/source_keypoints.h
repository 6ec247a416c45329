// The template point list the sparse keypoints are made from, as the host handed it over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core/types.hpp>

namespace mivra {

// One template keypoint in template units. `x_is_int` records whether the host gave x as an
// integer: a zero divisor made of integers fails with the host's "division by zero", one
// made of floats with "float division by zero".
struct TemplatePoint {
  double x = 0.0;
  double y = 0.0;
  bool x_is_int = true;
};

// A frame pixel position as the host's ints.
using PixelPoint = cv::Point_<int64_t>;

// The source list with the host's indexing rule: a slot past the end is an IndexError
// ("list index out of range", or "tuple index out of range" for a tuple), never a read
// past the end.
class SourceKeypoints {
 public:
  SourceKeypoints() = default;
  explicit SourceKeypoints(std::vector<TemplatePoint> points, std::string container = "list")
      : points_(std::move(points)), container_(std::move(container)) {}

  size_t size() const { return points_.size(); }
  const TemplatePoint& operator[](size_t i) const { return points_[i]; }
  // Throws IndexError when `i` is past the end.
  const TemplatePoint& At(size_t i) const;

  // The 32-entry table of integer points.
  template <typename Table>
  static SourceKeypoints FromTable(const Table& table) {
    std::vector<TemplatePoint> points;
    points.reserve(table.size());
    for (const auto& p : table) {
      points.push_back({static_cast<double>(p.x), static_cast<double>(p.y), true});
    }
    return SourceKeypoints(std::move(points));
  }

 private:
  std::vector<TemplatePoint> points_;
  std::string container_ = "list";
};

}  // namespace mivra
