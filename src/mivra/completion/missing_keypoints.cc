#include "mivra/completion/missing_keypoints.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mivra/completion/line_math.h"
#include "mivra/records/pitch.h"
#include "mivra/util/errors.h"
#include "mivra/util/pyformat.h"

namespace mivra {
namespace {

constexpr int kSlots = kNumPitchKeypoints;
constexpr double kGuard = 1e-06;

// ---------------------------------------------------------------------------------------
// Numbers

using Coordinate = KeypointCoordinate;

// The value of a coordinate the routine computes with; one that is not a number raises the
// error its reading recorded.
double Num(const Coordinate& c) {
  switch (c.error) {
    case Coordinate::Error::kNone: return c.value;
    case Coordinate::Error::kTypeError: throw TypeError(c.message);
    case Coordinate::Error::kOverflowError: throw OverflowError(c.message);
    case Coordinate::Error::kValueError: throw ValueError(c.message);
  }
  return c.value;
}

Coordinate Number(double value) {
  Coordinate c;
  c.value = value;
  return c;
}

// int(round(v)) of the host, as an integral double: nearest integer, halves to even.
double RoundToInt(double value) {
  if (std::isnan(value)) throw ValueError("cannot convert float NaN to integer");
  if (std::isinf(value)) throw OverflowError("cannot convert float infinity to integer");
  return RoundHalfEven(value);
}

struct Vec2 {
  double x;
  double y;
};
Vec2 operator+(Vec2 a, Vec2 b) { return {a.x + b.x, a.y + b.y}; }
Vec2 operator-(Vec2 a, Vec2 b) { return {a.x - b.x, a.y - b.y}; }
Vec2 operator*(Vec2 a, double f) { return {a.x * f, a.y * f}; }

// ---------------------------------------------------------------------------------------
// The working list

// A point as the reading helper returns it: the entry's two coordinates as stored.
struct Point {
  Coordinate x;
  Coordinate y;
};

Vec2 AsVec(const Point& p) { return {Num(p.x), Num(p.y)}; }

struct SlotPoint {
  int slot;
  Point point;
};

class WorkingList {
 public:
  explicit WorkingList(CompletionIO& io) : io_(io) {}

  // The present point of a slot, or nothing for a missing slot or one outside 0..31.
  std::optional<Point> Get(int slot) {
    if (slot < 0 || slot >= kSlots) return std::nullopt;
    if (!loaded_[slot]) {
      entries_[slot] = io_.Read(slot);
      loaded_[slot] = true;
    }
    const KeypointEntry& e = entries_[slot];
    if (!e.present) return std::nullopt;
    return Point{e.x, e.y};
  }

  void Place(const PlacedPoint& p) {
    KeypointEntry e;
    if (p.form == PlacedForm::kInt64Pair) {
      e.x = Number(static_cast<double>(p.x64));
      e.y = Number(static_cast<double>(p.y64));
    } else if (p.form == PlacedForm::kIntegerXKeptY) {
      e.x = Number(p.x);
      e.y = entries_[p.y_from_slot].y;
    } else {
      e.x = Number(p.x);
      e.y = Number(p.y);
    }
    e.present = !(e.x.error == Coordinate::Error::kNone && e.x.value == 0.0 &&
                  e.y.error == Coordinate::Error::kNone && e.y.value == 0.0);
    entries_[p.slot] = e;
    loaded_[p.slot] = true;
    io_.Place(p);
  }

  void PlaceIntegers(int slot, double x, double y) {
    PlacedPoint p;
    p.slot = slot;
    p.form = PlacedForm::kIntegers;
    p.x = x;
    p.y = y;
    Place(p);
  }

  void Print(const std::string& text, bool with_working_list) {
    io_.Print(text, with_working_list);
  }

 private:
  CompletionIO& io_;
  std::array<KeypointEntry, kSlots> entries_{};
  std::array<bool, kSlots> loaded_{};
};

// ---------------------------------------------------------------------------------------
// Side tables: the two sides differ only in these.

struct LineGroup {
  const char* name;
  std::vector<int> slots;
  bool vertical;
};

struct SlotRange {
  int first;
  int last;
  bool Contains(int slot) const { return first <= slot && slot <= last; }
};

struct SideTables {
  bool left;
  const char* count_name;
  int first_slot;
  int last_slot;
  int cross_slot;      // keypoint 9 / 22: on no line
  int cross_keypoint;
  std::array<SlotRange, 3> lines;  // first long line, short line, second long line
  std::array<LineGroup, 7> groups;
  double factor_onto_second;  // five-point case, x of the first long line to the second
  double factor_onto_first;   // and back
  bool first_fit_uses_rounded_median;

  // The pitch's own template keypoint of a slot.
  static const cv::Point& Template(int slot) { return TemplateKeypoints()[slot]; }
};

// Never destroyed (both sides): a loop's thread may still read them while the process exits.
const SideTables& LeftTables() {
  static const auto& t = *new SideTables{
      true,
      "total_left_side_count",
      0,
      12,
      8,
      9,
      {{{0, 5}, {6, 7}, {9, 12}}},
      {{{"1-6", {0, 1, 2, 3, 4, 5}, true},
        {"7-8", {6, 7}, true},
        {"10-13", {9, 10, 11, 12}, true},
        {"2-10", {1, 9}, false},
        {"3-7", {2, 6}, false},
        {"4-8", {3, 7}, false},
        {"5-13", {4, 12}, false}}},
      33.0,
      0.0303,
      false,
  };
  return t;
}

const SideTables& RightTables() {
  static const auto& t = *new SideTables{
      false,
      "total_right_side_count",
      17,
      29,
      21,
      22,
      {{{17, 20}, {22, 23}, {24, 29}}},
      {{{"18-21", {17, 18, 19, 20}, true},
        {"23-24", {22, 23}, true},
        {"25-30", {24, 25, 26, 27, 28, 29}, true},
        {"18-26", {17, 25}, false},
        {"23-27", {22, 26}, false},
        {"24-28", {23, 27}, false},
        {"21-29", {20, 28}, false}}},
      1.177,
      0.85,
      true,
  };
  return t;
}

// ---------------------------------------------------------------------------------------
// Per-side state

// Points by slot in insertion order; a new slot goes to the end, an existing one keeps its
// place.
struct AvailablePoints {
  std::vector<SlotPoint> entries;

  const Point* Find(int slot) const {
    for (const auto& e : entries) {
      if (e.slot == slot) return &e.point;
    }
    return nullptr;
  }
  void Store(int slot, const Point& point) {
    for (auto& e : entries) {
      if (e.slot == slot) {
        e.point = point;
        return;
      }
    }
    entries.push_back({slot, point});
  }
};

struct BestLine {
  int group = -1;  // index into the side's groups, -1 for none
  std::vector<SlotPoint> points;
  size_t count_to_beat = 1;
};

struct Side {
  explicit Side(const SideTables& tables) : t(tables) {}

  const SideTables& t;
  std::vector<SlotPoint> side_all;
  std::array<std::vector<SlotPoint>, 3> lines;
  std::optional<Point> cross_point;  // keypoint 9 / 22 at the gathering
  int count = 0;

  AvailablePoints available;
  BestLine vertical;
  BestLine horizontal;
};

// ---------------------------------------------------------------------------------------
// Centre circle: keypoints 31 and 32 mirror each other across the centre line.

void CompleteCentreCircle(WorkingList& list) {
  std::optional<Coordinate> center_x;
  for (int slot = 13; slot <= 16; ++slot) {
    if (auto kp = list.Get(slot)) {
      center_x = kp->x;
      break;
    }
  }
  if (!center_x) return;
  const auto kp_31 = list.Get(30);
  const auto kp_32 = list.Get(31);
  PlacedPoint p;
  p.form = PlacedForm::kIntegerXKeptY;
  if (kp_31 && !kp_32) {
    const double dx = Num(*center_x) - Num(kp_31->x);
    p.slot = 31;
    p.x = RoundToInt(Num(*center_x) + dx);
    p.y_from_slot = 30;
    list.Place(p);
  } else if (kp_32 && !kp_31) {
    const double dx = Num(kp_32->x) - Num(*center_x);
    p.slot = 30;
    p.x = RoundToInt(Num(*center_x) - dx);
    p.y_from_slot = 31;
    list.Place(p);
  }
}

// ---------------------------------------------------------------------------------------
// Gathering and the five-point case

void Gather(WorkingList& list, Side& side) {
  const SideTables& t = side.t;
  for (int slot = t.first_slot; slot <= t.last_slot; ++slot) {
    if (slot == t.cross_slot) continue;
    auto kp = list.Get(slot);
    if (!kp) continue;
    side.side_all.push_back({slot, *kp});
    for (size_t i = 0; i < t.lines.size(); ++i) {
      if (t.lines[i].Contains(slot)) {
        side.lines[i].push_back({slot, *kp});
        break;
      }
    }
  }
  side.cross_point = list.Get(t.cross_slot);
  if (side.cross_point) side.side_all.push_back({t.cross_slot, *side.cross_point});
  side.count = static_cast<int>(side.side_all.size());
}

// Four points on one long line and the side's keypoint 9 / 22: the other long line gets the
// point where the fitted frame line meets the median height, its x scaled by the fixed
// factor between the two lines.
void CompleteFivePoints(WorkingList& list, const Side& side) {
  const SideTables& t = side.t;
  const size_t counts[3] = {side.lines[0].size(), side.lines[1].size(), side.lines[2].size()};
  const size_t max_count = std::max({counts[0], counts[1], counts[2]});
  if (max_count != 4 || counts[0] + counts[1] + counts[2] != 4) return;

  const bool first_fitted = counts[0] == 4;
  const auto& fitted = first_fitted ? side.lines[0] : side.lines[2];
  std::vector<double> xs, ys;
  for (const auto& e : fitted) {
    xs.push_back(Num(e.point.x));
    ys.push_back(Num(e.point.y));
  }
  const FrameLine line = FitFrameLine(xs, ys);
  const double median_y = Median(ys);
  const bool rounded_median = first_fitted && t.first_fit_uses_rounded_median;
  const double y_in_equation = rounded_median ? RoundToInt(median_y) : median_y;
  const double factor = first_fitted ? t.factor_onto_second : t.factor_onto_first;
  double x_new;
  if (std::fabs(line.slope) > kGuard) {
    const double x_on_line = (y_in_equation - line.intercept) / line.slope;
    x_new = RoundToInt(x_on_line * factor);
  } else {
    x_new = RoundToInt(Median(xs) * factor);
  }
  const SlotRange target = first_fitted ? t.lines[2] : t.lines[0];
  for (int slot = target.first; slot <= target.last; ++slot) {
    if (list.Get(slot)) continue;
    const double y = rounded_median ? y_in_equation : RoundToInt(median_y);
    list.PlaceIntegers(slot, x_new, y);
  }
}

// ---------------------------------------------------------------------------------------
// Line groups, best lines and interpolation along the best vertical line

std::vector<SlotPoint> LinePoints(const LineGroup& group, const AvailablePoints& available) {
  std::vector<SlotPoint> points;
  for (int slot : group.slots) {
    if (const Point* p = available.Find(slot)) points.push_back({slot, *p});
  }
  return points;
}

// Chooses again the best line of one direction from the available points as they stand;
// the count to beat is kept, so a line already chosen stays.
void ChooseBestLine(Side& side, bool vertical) {
  BestLine& best = vertical ? side.vertical : side.horizontal;
  for (size_t g = 0; g < side.t.groups.size(); ++g) {
    const LineGroup& group = side.t.groups[g];
    if (group.vertical != vertical) continue;
    auto points = LinePoints(group, side.available);
    if (points.size() > best.count_to_beat) {
      best.count_to_beat = points.size();
      best.group = static_cast<int>(g);
      best.points = std::move(points);
    }
  }
}

// Position along a line by a template coordinate; not clamped.
double TemplateRatio(int target, int start, int end) {
  if (std::fabs(static_cast<double>(end - start)) > kGuard) {
    return static_cast<double>(target - start) / static_cast<double>(end - start);
  }
  return 0.5;
}

void FillBestVerticalLine(WorkingList& list, Side& side) {
  const SideTables& t = side.t;
  for (const auto& line : side.lines) {
    for (const auto& e : line) side.available.Store(e.slot, e.point);
  }
  ChooseBestLine(side, true);
  ChooseBestLine(side, false);
  if (side.vertical.group < 0) return;

  const LineGroup& group = t.groups[side.vertical.group];
  std::vector<int> missing;
  for (int slot : group.slots) {
    bool detected = false;
    for (const auto& e : side.vertical.points) detected = detected || e.slot == slot;
    if (!detected) missing.push_back(slot);
  }
  if (missing.empty()) return;

  const SlotPoint start = side.vertical.points.front();
  const SlotPoint end = side.vertical.points.back();
  const int template_y_start = t.Template(start.slot).y;
  const int template_y_end = t.Template(end.slot).y;
  for (int slot : missing) {
    const double ratio = TemplateRatio(t.Template(slot).y, template_y_start, template_y_end);
    const double x0 = Num(start.point.x), y0 = Num(start.point.y);
    const double x_new = x0 + (Num(end.point.x) - x0) * ratio;
    const double y_new = y0 + (Num(end.point.y) - y0) * ratio;
    const double x = RoundToInt(x_new);
    const double y = RoundToInt(y_new);
    list.PlaceIntegers(slot, x, y);
    const Point placed{Number(x), Number(y)};
    side.vertical.points.push_back({slot, placed});
    side.available.Store(slot, placed);
    ++side.count;
    side.vertical.count_to_beat = side.vertical.points.size();
  }
  std::stable_sort(side.vertical.points.begin(), side.vertical.points.end(),
                   [](const SlotPoint& a, const SlotPoint& b) { return a.slot < b.slot; });
  ChooseBestLine(side, false);
}

// ---------------------------------------------------------------------------------------
// Off-line rules of the right side

// Stores a point computed by a rule under `slot`: truncated toward zero into 64-bit
// integers; a value that is not finite raises the host's int() error rather than becoming a
// corrupt coordinate.
void StoreRulePoint(WorkingList& list, Side& side, int slot, Vec2 v) {
  PlacedPoint p;
  p.slot = slot;
  p.form = PlacedForm::kInt64Pair;
  p.x64 = TruncateToInt64(v.x);
  p.y64 = TruncateToInt64(v.y);
  list.Place(p);
  ++side.count;
  side.available.Store(slot, Point{Number(static_cast<double>(p.x64)),
                                   Number(static_cast<double>(p.y64))});
}

// The first available point, in insertion order, whose slot is not on the given group.
std::optional<SlotPoint> FindOffLinePoint(const Side& side, const LineGroup& group) {
  for (const auto& e : side.available.entries) {
    if (std::find(group.slots.begin(), group.slots.end(), e.slot) == group.slots.end()) {
      return e;
    }
  }
  return std::nullopt;
}

// J: the point of a best line (extended where needed) at a template coordinate of the
// off-line keypoint.
Vec2 ProjectOntoLine(const std::vector<SlotPoint>& points, int target, int template_start,
                     int template_end) {
  const double ratio = TemplateRatio(target, template_start, template_end);
  const Vec2 start = AsVec(points.front().point);
  const Vec2 end = AsVec(points.back().point);
  return {start.x + (end.x - start.x) * ratio, start.y + (end.y - start.y) * ratio};
}

bool IsOneOf(int slot, int a, int b) { return slot == a || slot == b; }

// The off-line point P of slot `slot` and J, its projection onto the best line.
struct OffLinePoint {
  int slot;
  Vec2 P;
  Vec2 J;
};

void ApplyVerticalRule(WorkingList& list, Side& side, const OffLinePoint& o) {
  const SideTables& t = side.t;
  const std::string name = t.groups[side.vertical.group].name;
  const std::vector<SlotPoint>& line = side.vertical.points;
  const size_t entries = line.size();
  const int off = o.slot;
  const Vec2 P = o.P, J = o.J;
  auto F = [&](size_t i) { return AsVec(line[i].point); };
  auto Tx = [&](int keypoint) { return t.Template(keypoint - 1).x; };
  auto Ty = [&](int keypoint) { return t.Template(keypoint - 1).y; };
  if (name == "25-30" && entries == 6 && IsOneOf(off, 18, 19)) {  // V1
    const Vec2 kp_26 = F(1);
    StoreRulePoint(list, side, 17, P + (kp_26 - J));
  } else if (name == "18-21" && entries == 4 && IsOneOf(off, 22, 23)) {  // V2
    const double ratio = static_cast<double>(Tx(27) - Tx(19)) / (Tx(23) - Tx(19));
    StoreRulePoint(list, side, off == 22 ? 26 : 27, J + (P - J) * ratio);
  } else if (name == "18-21" && entries == 4 && IsOneOf(off, 24, 26)) {  // V3
    const Vec2 kp_18 = F(0);
    StoreRulePoint(list, side, 25, P + (kp_18 - J));
  } else if (name == "18-21" && entries == 4 && IsOneOf(off, 27, 29)) {  // V4
    const Vec2 kp_21 = F(entries - 1);
    StoreRulePoint(list, side, 28, P + (kp_21 - J));
  } else if (name == "23-24" && entries == 2 && off >= 17 && off <= 20) {  // V5
    const double ratio_26 = static_cast<double>(Tx(26) - Tx(18)) / (Tx(23) - Tx(18));
    Vec2 kp_18 = P;
    if (off != 17) {
      // Along the best line's direction up to the height of keypoint 18.
      const int ty_off = t.Template(off).y;
      const double ratio = static_cast<double>(Ty(18) - ty_off) / (Ty(23) - ty_off);
      kp_18 = P + (F(0) - J) * ratio;
    }
    StoreRulePoint(list, side, 25, kp_18 + (J - P) * ratio_26);
  } else if (name == "23-24" && entries == 2 && IsOneOf(off, 24, 25)) {  // V6
    StoreRulePoint(list, side, 26, P + (F(0) - J));
  } else if (name == "23-24" && entries == 2 && IsOneOf(off, 28, 29)) {  // V7
    StoreRulePoint(list, side, 27, P + (F(entries - 1) - J));
  }
}

void ApplyHorizontalRule(WorkingList& list, Side& side, const OffLinePoint& o) {
  const SideTables& t = side.t;
  const std::string name = t.groups[side.horizontal.group].name;
  const int off = o.slot;
  const Vec2 P = o.P, J = o.J;
  // The lower keypoint of the line is its first entry, the higher one its last.
  const Vec2 first = AsVec(side.horizontal.points.front().point);
  const Vec2 last = AsVec(side.horizontal.points.back().point);
  auto Tx = [&](int keypoint) { return t.Template(keypoint - 1).x; };
  auto Ty = [&](int keypoint) { return t.Template(keypoint - 1).y; };
  const int tx_off = t.Template(off).x;
  const int ty_off = t.Template(off).y;
  if (name == "18-26" && IsOneOf(off, 22, 23)) {  // H1
    const double ratio_26 = static_cast<double>(Tx(26) - tx_off) / (Tx(26) - Tx(18));
    StoreRulePoint(list, side, off == 22 ? 26 : 27, P + (last - first) * ratio_26);
  } else if (name == "23-27" && IsOneOf(off, 17, 20)) {  // H2
    const double ratio_26 = static_cast<double>(Tx(26) - Tx(18)) / (Tx(26) - Tx(23));
    StoreRulePoint(list, side, off == 17 ? 25 : 28, P + (last - first) * ratio_26);
  } else if (name == "23-27" && IsOneOf(off, 18, 19)) {  // H3
    const double ratio = static_cast<double>(ty_off - Ty(18)) / (ty_off - Ty(23));
    StoreRulePoint(list, side, 17, P + (J - P) * ratio);
  } else if (name == "24-28" && IsOneOf(off, 17, 20)) {  // H4
    const double ratio_26 = static_cast<double>(Tx(26) - Tx(18)) / (Tx(26) - Tx(24));
    StoreRulePoint(list, side, off == 17 ? 25 : 28, P + (last - first) * ratio_26);
  } else if (name == "24-28" && IsOneOf(off, 18, 19)) {  // H5
    const double ratio = static_cast<double>(Ty(21) - ty_off) / (Ty(24) - ty_off);
    StoreRulePoint(list, side, 20, P + (J - P) * ratio);
  } else if (name == "21-29" && IsOneOf(off, 22, 23)) {  // H6
    const double ratio_29 = static_cast<double>(Tx(29) - tx_off) / (Tx(29) - Tx(21));
    StoreRulePoint(list, side, off == 22 ? 26 : 27, P + (last - first) * ratio_29);
  }
}

// With exactly one best line, a present point off it places one more keypoint, which gives
// the other direction its line for the crossing point; that direction is then chosen again.
void ApplyOffLineRules(WorkingList& list, Side& side) {
  const bool has_vertical = side.vertical.group >= 0;
  const bool has_horizontal = side.horizontal.group >= 0;
  if (has_vertical == has_horizontal) return;
  const bool vertical_case = has_vertical;
  const BestLine& best = vertical_case ? side.vertical : side.horizontal;
  const SideTables& t = side.t;
  if (const auto off_line = FindOffLinePoint(side, t.groups[best.group])) {
    // Position along the line: template y on a vertical line, x on a horizontal one.
    auto along = [&](int slot) {
      return vertical_case ? t.Template(slot).y : t.Template(slot).x;
    };
    const OffLinePoint o{off_line->slot, AsVec(off_line->point),
                         ProjectOntoLine(best.points, along(off_line->slot),
                                         along(best.points.front().slot),
                                         along(best.points.back().slot))};
    if (vertical_case) {
      ApplyVerticalRule(list, side, o);
    } else {
      ApplyHorizontalRule(list, side, o);
    }
  }
  ChooseBestLine(side, !vertical_case);
}

// ---------------------------------------------------------------------------------------
// Crossing point 9 / 22

void PlaceCrossingPoint(WorkingList& list, Side& side) {
  const SideTables& t = side.t;
  if (side.vertical.group >= 0 && side.horizontal.group >= 0 && !side.cross_point) {
    list.Print("Calculating keypoint " + std::to_string(t.cross_keypoint) +
                   " using both vertical and horizontal lines: " +
                   t.groups[side.vertical.group].name + " and " +
                   t.groups[side.horizontal.group].name,
               false);
    const auto& vertical = side.vertical.points;
    const auto& horizontal = side.horizontal.points;
    const Vec2 on_vertical =
        ProjectOntoLine(vertical, t.Template(t.cross_slot).y, t.Template(vertical.front().slot).y,
                        t.Template(vertical.back().slot).y);
    const Vec2 on_horizontal =
        ProjectOntoLine(horizontal, t.Template(t.cross_slot).x, t.Template(horizontal.front().slot).x,
                        t.Template(horizontal.back().slot).x);
    const Vec2 h_start = AsVec(horizontal.front().point), h_end = AsVec(horizontal.back().point);
    const Vec2 v_start = AsVec(vertical.front().point), v_end = AsVec(vertical.back().point);
    double hx = h_end.x - h_start.x, hy = h_end.y - h_start.y;
    const double h_length = std::sqrt(hx * hx + hy * hy);
    double vx = v_end.x - v_start.x, vy = v_end.y - v_start.y;
    const double v_length = std::sqrt(vx * vx + vy * vy);

    // Crossing of the parallel to the horizontal line through the projection onto the
    // vertical one with the parallel to the vertical line through the other projection.
    std::optional<Vec2> crossing;
    if (h_length > kGuard && v_length > kGuard) {
      hx /= h_length;
      hy /= h_length;
      vx /= v_length;
      vy /= v_length;
      const auto solution = SolveTwoByTwo(hx, -vx, hy, -vy, on_horizontal.x - on_vertical.x,
                                          on_horizontal.y - on_vertical.y);
      if (solution) {
        const double t_along = solution->first;
        crossing = Vec2{on_vertical.x + t_along * hx, on_vertical.y + t_along * hy};
      }
    }
    // Parallel lines or a line without length: x from the vertical line, y from the
    // horizontal one.
    if (!crossing) crossing = Vec2{on_vertical.x, on_horizontal.y};
    const double x = RoundToInt(crossing->x);
    const double y = RoundToInt(crossing->y);
    list.PlaceIntegers(t.cross_slot, x, y);
    ++side.count;
  }
  list.Print(std::string(t.count_name) + ": " + std::to_string(side.count) + ", result: ", true);
}

// ---------------------------------------------------------------------------------------
// Left side: keypoint 1 to 6 extrapolated from the inner line 10-13

void ExtrapolateFromInnerLine(WorkingList& list, Side& side) {
  const SideTables& t = side.t;
  const bool inner_line =
      side.vertical.group >= 0 && std::string(t.groups[side.vertical.group].name) == "10-13";
  if (inner_line && side.count < 5) {
    std::vector<double> xs, ys;
    for (const auto& e : side.vertical.points) {
      xs.push_back(Num(e.point.x));
      ys.push_back(Num(e.point.y));
    }
    const FrameLine line = FitFrameLine(xs, ys);
    const size_t counts[3] = {side.lines[0].size(), side.lines[1].size(),
                              side.lines[2].size()};
    for (int idx = 0; idx < 6; ++idx) {
      if (list.Get(idx) || side.count >= 5) continue;
      const size_t largest = std::max({counts[0] + 1, counts[1], counts[2]});
      if (largest >= 4 && side.count == 4) continue;
      // Frame-to-template height scale of the detected keypoint of 10 to 13 with the lowest
      // slot.
      const SlotPoint& ref = side.lines[2].front();
      const double scale = Num(ref.point.y) / t.Template(ref.slot).y;
      const double y_new = RoundToInt(t.Template(idx).y * scale);
      double x_new;
      if (std::fabs(line.slope) > kGuard) {
        const double x_on_line = (y_new - line.intercept) / line.slope;
        x_new = RoundToInt(x_on_line * 0.0303);
      } else {
        std::vector<double> detected_xs;
        for (const auto& e : side.lines[2]) detected_xs.push_back(Num(e.point.x));
        x_new = RoundToInt(Median(detected_xs) * 0.0303);
      }
      list.PlaceIntegers(idx, x_new, y_new);
      ++side.count;
      if (side.count >= 5) break;
    }
  }
  list.Print(std::string(t.count_name) + ": " + std::to_string(side.count) + ", result: ", true);
}

// ---------------------------------------------------------------------------------------

void CompleteSide(WorkingList& list, const SideTables& tables) {
  Side side(tables);
  Gather(list, side);
  if (side.count >= 6) return;
  if (side.count == 5) {
    CompleteFivePoints(list, side);
    return;
  }
  FillBestVerticalLine(list, side);
  if (!tables.left) ApplyOffLineRules(list, side);
  PlaceCrossingPoint(list, side);
  if (tables.left) ExtrapolateFromInnerLine(list, side);
}

}  // namespace

void CalculateMissingKeypoints(CompletionIO& io) {
  WorkingList list(io);
  CompleteCentreCircle(list);
  CompleteSide(list, LeftTables());
  CompleteSide(list, RightTables());
}

}  // namespace mivra
