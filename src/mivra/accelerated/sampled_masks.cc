#include "mivra/accelerated/sampled_masks.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>
#include <vector>

#include <opencv2/imgproc.hpp>
#include <torch/torch.h>

#include "mivra/accelerated/tensor_ops.h"
#include "mivra/util/output.h"

namespace mivra {

namespace {

constexpr double kUnitRoundoff = 1.0 / 16777216.0;  // float32: 2^-24
// Tiles of 64, then 16, then 4 pixels a side, then single pixels.
constexpr int kTile = 64;
constexpr int kFineTile = 4;
constexpr int kSplit = 4;  // children per side
// Source positions beyond this are left to the ops (the homogeneous coordinate is near 0).
constexpr double kLargestPosition = 1 << 22;
// What the float32 weights, clamp and grey sum can add to a value of at most 255.
constexpr double kValueSlack = 0.01;
// Ops calls below this many pixels take another kernel than the whole frame's (a plain loop
// instead of BLAS for the grid product): gathered pixels are padded up to it.
constexpr int kMinGathered = 64;

struct InverseMap {
  std::array<double, 9> m;
  int tw = 0;
  int th = 0;
};

// Where the ops' source positions of the destination rectangle [x0, x1] x [y0, y1] can lie:
// the box of the double positions of its corners, widened by dx and dy.
struct SourceBound {
  double min_x, max_x, min_y, max_y, dx, dy;
};

// False where no useful bound exists: the homogeneous coordinate near 0 or of both signs
// over the rectangle, or positions too far out.
bool BoundSource(const InverseMap& c, int x0, int y0, int x1, int y1, SourceBound* b) {
  const auto& m = c.m;
  const double eps = static_cast<double>(1e-8f);  // the ops add 1e-8 to the float32 sz
  double x_terms = 0, y_terms = 0, z_terms = 0, min_abs_z = HUGE_VAL;
  b->min_x = b->min_y = HUGE_VAL;
  b->max_x = b->max_y = -HUGE_VAL;
  int sign = 0;
  for (const int y : {y0, y1}) {
    for (const int x : {x0, x1}) {
      const double ax = m[0] * x, bx = m[1] * y;
      const double ay = m[3] * x, by = m[4] * y;
      const double az = m[6] * x, bz = m[7] * y;
      const double z = az + bz + m[8] + eps;
      const int s = z > 0 ? 1 : (z < 0 ? -1 : 0);
      if (s == 0 || (sign != 0 && s != sign)) return false;
      sign = s;
      min_abs_z = std::min(min_abs_z, std::abs(z));
      x_terms = std::max(x_terms, std::abs(ax) + std::abs(bx) + std::abs(m[2]));
      y_terms = std::max(y_terms, std::abs(ay) + std::abs(by) + std::abs(m[5]));
      z_terms = std::max(z_terms, std::abs(az) + std::abs(bz) + std::abs(m[8]) + eps);
      const double r = 1.0 / z;
      const double sx = (ax + bx + m[2]) * r;
      const double sy = (ay + by + m[5]) * r;
      b->min_x = std::min(b->min_x, sx);
      b->max_x = std::max(b->max_x, sx);
      b->min_y = std::min(b->min_y, sy);
      b->max_y = std::max(b->max_y, sy);
    }
  }
  // z is affine and of one sign over the rectangle, so the rectangle maps onto the convex
  // quadrilateral of its corners' images, |z| is smallest and every sum's terms largest at a
  // corner. The float32 sums differ from the exact ones by at most 3 ulps of their terms;
  // the quotient, the normalisation to [-1, 1] and back by a few ulps of the position and
  // of the template size. Each bound taken twice over, plus an absolute slack.
  const double ez = 8 * kUnitRoundoff * z_terms;
  if (!(min_abs_z > 4 * ez)) return false;
  const double largest =
      std::max({std::abs(b->min_x), std::abs(b->max_x), std::abs(b->min_y), std::abs(b->max_y)});
  if (!(largest < kLargestPosition)) return false;
  const double size = std::max(c.tw, c.th) + 2.0;
  const double quotient = (largest * ez) / (min_abs_z - ez);
  const double scale = 16 * kUnitRoundoff * (largest + size);
  b->dx = 2 * ((8 * kUnitRoundoff * x_terms) / (min_abs_z - ez) + quotient + scale) + 1e-3;
  b->dy = 2 * ((8 * kUnitRoundoff * y_terms) / (min_abs_z - ez) + quotient + scale) + 1e-3;
  return std::isfinite(b->dx) && std::isfinite(b->dy);
}

// Bit 0: ground (grey > 10), bit 1: lines (grey > 200); -1 when `value` lies within `margin`
// of a threshold. The grey of a value v is v within a few ulps either way (one channel, or
// the three-term sum of equal channels).
// Branch-free: near the template's edges the bits change from pixel to pixel.
int Bits(double value, double margin) {
  const bool undecided = (std::abs(value - 10.0) <= margin) | (std::abs(value - 200.0) <= margin);
  const int bits = static_cast<int>(value > 10.0) | (static_cast<int>(value > 200.0) << 1);
  return undecided ? -1 : bits;
}

class MaskWriter {
 public:
  MaskWriter(const SampledTemplate& source, const InverseMap& map, TemplateMasks* masks)
      : table_(*source.table), map_(map), masks_(masks), width_(masks->ground.cols),
        height_(masks->ground.rows) {}

  // The tile of `size` pixels a side at (x0, y0), cut to the frame. Its bound covers the
  // square up to (x0 + size, y0 + size), so that the corners of its children's squares form
  // one lattice of (kSplit + 1)^2 positions, each child's area the box of four of them.
  void Tile(int x0, int y0, int size) {
    const int x1 = std::min(x0 + size - 1, width_ - 1);
    const int y1 = std::min(y0 + size - 1, height_ - 1);
    SourceBound b;
    if (!BoundSource(map_, x0, y0, x0 + size, y0 + size, &b)) {
      if (size == 1) {
        Gather(x0, y0);
        return;
      }
      const int step = size <= kFineTile ? 1 : size / kSplit;
      for (int ty = y0; ty <= y1; ty += step) {
        for (int tx = x0; tx <= x1; tx += step) Tile(tx, ty, step);
      }
      return;
    }
    const int bits = ConstantBits(b);
    if (bits >= 0) {
      Fill(x0, y0, x1, y1, bits);
      return;
    }
    if (size <= kFineTile) {
      Pixels(x0, y0, x1, y1, b);
      return;
    }
    const int step = size / kSplit;
    double lx[kSplit + 1][kSplit + 1], ly[kSplit + 1][kSplit + 1];
    const auto& m = map_.m;
    const double eps = static_cast<double>(1e-8f);
    for (int j = 0; j <= kSplit; ++j) {
      for (int i = 0; i <= kSplit; ++i) {
        const double x = x0 + i * step, y = y0 + j * step;
        const double r = 1.0 / (m[6] * x + m[7] * y + m[8] + eps);
        lx[j][i] = (m[0] * x + m[1] * y + m[2]) * r;
        ly[j][i] = (m[3] * x + m[4] * y + m[5]) * r;
      }
    }
    for (int j = 0; j < kSplit && y0 + j * step <= y1; ++j) {
      for (int i = 0; i < kSplit && x0 + i * step <= x1; ++i) {
        const int cx0 = x0 + i * step, cy0 = y0 + j * step;
        const int cx1 = std::min(cx0 + step - 1, x1), cy1 = std::min(cy0 + step - 1, y1);
        SourceBound child = b;  // the parent's widening holds inside its square
        child.min_x = std::min({lx[j][i], lx[j][i + 1], lx[j + 1][i], lx[j + 1][i + 1]});
        child.max_x = std::max({lx[j][i], lx[j][i + 1], lx[j + 1][i], lx[j + 1][i + 1]});
        child.min_y = std::min({ly[j][i], ly[j][i + 1], ly[j + 1][i], ly[j + 1][i + 1]});
        child.max_y = std::max({ly[j][i], ly[j][i + 1], ly[j + 1][i], ly[j + 1][i + 1]});
        const int child_bits = ConstantBits(child);
        if (child_bits >= 0) {
          Fill(cx0, cy0, cx1, cy1, child_bits);
        } else if (step <= kFineTile) {
          Pixels(cx0, cy0, cx1, cy1, child);
        } else {
          Tile(cx0, cy0, step);
        }
      }
    }
  }

  const std::vector<int>& gathered() const { return gathered_; }

 private:
  // The bits of a source area holding one template value; -1 when it holds more than one.
  int ConstantBits(const SourceBound& b) const {
    const TemplateWarpTable& t = table_;
    auto cell = [](double v, int last) {
      return Floor(std::clamp(v, -2.0, static_cast<double>(last + 1)));
    };
    // The taps of a position p are the pixels floor(p) and floor(p) + 1: cells floor(p).
    const int cx0 = std::max(cell(b.min_x - b.dx, t.cols() - 1), -1);
    const int cx1 = std::min(cell(b.max_x + b.dx, t.cols() - 1), t.cols() - 1);
    const int cy0 = std::max(cell(b.min_y - b.dy, t.rows() - 1), -1);
    const int cy1 = std::min(cell(b.max_y + b.dy, t.rows() - 1), t.rows() - 1);
    if (cx0 > cx1 || cy0 > cy1) return 0;  // wholly outside: zeros
    // Cells none of which is mixed share one value; where they reach past the template it is
    // the outside's 0.
    if (t.MixedCells(cx0, cy0, cx1, cy1) != 0) return -1;
    return Bits(t.Pixel(cx0, cy0), kValueSlack);
  }

  // floor() of a value well inside the int range, without a library call.
  static int Floor(double v) {
    const int i = static_cast<int>(v);
    return i > v ? i - 1 : i;
  }

  // Bilinear value at (sx, sy) in exact arithmetic (up to double rounding); `inside`: the
  // four taps lie in the framed template.
  double ValueAt(double sx, double sy, bool inside) const {
    const int ix = Floor(sx), iy = Floor(sy);
    const double fx = sx - ix, fy = sy - iy;
    double a, b, c, d;
    if (inside) {
      const uchar* top = table_.FramedRow(iy) + ix;
      const uchar* bottom = top + table_.FramedStep();
      a = top[0], b = top[1], c = bottom[0], d = bottom[1];
    } else {
      a = Tap(ix, iy), b = Tap(ix + 1, iy), c = Tap(ix, iy + 1), d = Tap(ix + 1, iy + 1);
    }
    const double top_value = a + (b - a) * fx;
    const double bottom_value = c + (d - c) * fx;
    return top_value + (bottom_value - top_value) * fy;
  }

  double Tap(int x, int y) const {
    if (x < -1 || y < -1 || x > table_.cols() || y > table_.rows()) return 0.0;
    return table_.Pixel(x, y);
  }

  void Pixels(int x0, int y0, int x1, int y1, const SourceBound& b) {
    const auto& m = map_.m;
    const double eps = static_cast<double>(1e-8f);
    const double margin = 255.0 * (b.dx + b.dy) + kValueSlack;
    // Every position of the rectangle lies in the bound's box: its taps in the framed
    // template when the box does.
    const bool inside = b.min_x > -0.999 && b.min_y > -0.999 && b.max_x < table_.cols() - 0.001 &&
                        b.max_y < table_.rows() - 0.001;
    for (int y = y0; y <= y1; ++y) {
      uchar* ground = masks_->ground.ptr<uchar>(y);
      uchar* lines = masks_->lines.ptr<uchar>(y);
      double nx = m[0] * x0 + m[1] * y + m[2];
      double ny = m[3] * x0 + m[4] * y + m[5];
      double nz = m[6] * x0 + m[7] * y + m[8] + eps;
      for (int x = x0; x <= x1; ++x, nx += m[0], ny += m[3], nz += m[6]) {
        const double r = 1.0 / nz;
        const int bits = Bits(ValueAt(nx * r, ny * r, inside), margin);
        if (__builtin_expect(bits < 0, 0)) {
          Gather(x, y);
          continue;
        }
        ground[x] = static_cast<uchar>(bits & 1);
        lines[x] = static_cast<uchar>(bits >> 1);
      }
    }
  }

  // The masks start at 0: only set bits are written.
  void Fill(int x0, int y0, int x1, int y1, int bits) {
    if (bits == 0) return;
    const int n = x1 - x0 + 1;
    for (int y = y0; y <= y1; ++y) {
      uchar* ground = masks_->ground.ptr<uchar>(y) + x0;
      for (int i = 0; i < n; ++i) ground[i] = 1;
      if (bits & 2) {
        uchar* lines = masks_->lines.ptr<uchar>(y) + x0;
        for (int i = 0; i < n; ++i) lines[i] = 1;
      }
    }
  }

  void Gather(int x, int y) { gathered_.push_back(y * masks_->ground.cols + x); }

  const TemplateWarpTable& table_;
  const InverseMap& map_;
  TemplateMasks* masks_;
  int width_, height_;
  std::vector<int> gathered_;
};

InverseMap MapOf(const SampledTemplate& source, const torch::Tensor& h_inv) {
  InverseMap map;
  const torch::Tensor values = h_inv.reshape({9}).to(torch::kCPU).contiguous();
  const float* v = values.data_ptr<float>();
  for (int i = 0; i < 9; ++i) map.m[static_cast<size_t>(i)] = v[i];
  map.th = static_cast<int>(source.chw.size(2));
  map.tw = static_cast<int>(source.chw.size(3));
  return map;
}


}  // namespace

void SampledTemplateMasks(const SampledTemplate& source, const torch::Tensor& h_inv, int h,
                          int w, TemplateMasks* masks) {
  masks->ground.create(h, w, CV_8UC1);
  masks->lines.create(h, w, CV_8UC1);
  masks->ground.setTo(0);
  masks->lines.setTo(0);
  const InverseMap map = MapOf(source, h_inv);
  MaskWriter writer(source, map, masks);
  for (int y = 0; y < h; y += kTile) {
    for (int x = 0; x < w; x += kTile) {
      writer.Tile(x, y, kTile);
    }
  }
  const std::vector<int>& gathered = writer.gathered();
  if (gathered.empty()) return;
  // The undecided pixels through the ops, as a 1 x M "frame" of their own coordinates.
  const int64_t m = std::max<int64_t>(static_cast<int64_t>(gathered.size()), kMinGathered);
  torch::Tensor grid = torch::empty({3, m}, torch::kFloat32);
  float* gx = grid.data_ptr<float>();
  float* gy = gx + m;
  float* g1 = gy + m;
  for (int64_t i = 0; i < m; ++i) {
    const int p = gathered[std::min<size_t>(static_cast<size_t>(i), gathered.size() - 1)];
    gx[i] = static_cast<float>(p % w);
    gy[i] = static_cast<float>(p / w);
    g1[i] = 1.0f;
  }
  const GreyMasks bits = SampledGreyMasks(source.chw, h_inv, grid.to(source.chw.device()), 1, m,
                                          source.channel_of_equal_three);
  const torch::Tensor ground = bits.ground.reshape({m}).to(torch::kCPU).to(torch::kUInt8).contiguous();
  const torch::Tensor lines = bits.lines.reshape({m}).to(torch::kCPU).to(torch::kUInt8).contiguous();
  const uchar* g = ground.data_ptr<uchar>();
  const uchar* l = lines.data_ptr<uchar>();
  for (size_t i = 0; i < gathered.size(); ++i) {
    masks->ground.data[gathered[i]] = g[i];
    masks->lines.data[gathered[i]] = l[i];
  }
}

TemplateMasks OpTemplateMasks(const SampledTemplate& source, const torch::Tensor& h_inv, int h,
                              int w) {
  const GreyMasks bits = SampledGreyMasks(source.chw, h_inv,
                                          OutputPixelGrid(h, w, source.chw.device()), h, w,
                                          source.channel_of_equal_three);
  return TemplateMasks{MaskFromBoolTensor(bits.ground[0]), MaskFromBoolTensor(bits.lines[0])};
}

namespace {

bool CheckAgreement() {
  c10::InferenceMode inference_guard;
  CallingThreadOnly one_thread;
  // A small pitch: ground 100 inside outside 0, lines 255, and patches of exactly 10 and 200.
  cv::Mat grey = cv::Mat::zeros(130, 203, CV_8UC1);
  cv::rectangle(grey, cv::Rect(8, 8, 187, 114), cv::Scalar(100), cv::FILLED);
  cv::rectangle(grey, cv::Rect(8, 8, 187, 114), cv::Scalar(255), 2);
  cv::line(grey, cv::Point(101, 8), cv::Point(101, 121), cv::Scalar(255), 2);
  cv::circle(grey, cv::Point(101, 65), 20, cv::Scalar(255), 2);
  cv::rectangle(grey, cv::Rect(30, 30, 9, 7), cv::Scalar(10), cv::FILLED);
  cv::rectangle(grey, cv::Rect(150, 80, 9, 7), cv::Scalar(200), cv::FILLED);
  const TemplateWarpTable table = TemplateWarpTable::FromGrey(grey, 1.0);
  if (table.empty()) return false;
  SampledTemplate source;
  source.chw = TensorFromMat(grey).to(torch::kFloat32).unsqueeze(0).unsqueeze(0).contiguous();
  source.table = &table;
  // Frame pixels to template pixels: a plain view, a strong perspective whose horizon crosses
  // the frame, and a shrinking one; an odd frame width.
  const std::array<std::array<float, 9>, 3> maps = {{
      {1.9f, 0.13f, -7.5f, 0.02f, 1.7f, -3.25f, 0.0001f, 0.0003f, 1.0f},
      {0.8f, -0.35f, 40.0f, 0.01f, 0.45f, 12.0f, 0.0002f, -0.021f, 1.0f},
      {3.7f, 0.0f, 2.0f, 0.0f, 3.3f, 1.5f, 0.0f, 0.0f, 1.0f},
  }};
  for (const bool equal_three : {true, false}) {
    source.channel_of_equal_three = equal_three;
    for (const auto& values : maps) {
      const torch::Tensor h_inv =
          torch::from_blob(const_cast<float*>(values.data()), {1, 3, 3}, torch::kFloat32).clone();
      TemplateMasks fast;
      SampledTemplateMasks(source, h_inv, 77, 121, &fast);
      const TemplateMasks ops = OpTemplateMasks(source, h_inv, 77, 121);
      if (cv::norm(fast.ground, ops.ground, cv::NORM_INF) != 0 ||
          cv::norm(fast.lines, ops.lines, cv::NORM_INF) != 0) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace

namespace {

constexpr size_t kReusedBytes = size_t{64} << 20;

struct MaskStore {
  std::mutex mutex;
  std::vector<TemplateMasks> free;
  size_t bytes = 0;
};

MaskStore& Store() {
  static MaskStore* store = new MaskStore;  // never destroyed: workers may outlive statics
  return *store;
}

size_t BytesOf(const TemplateMasks& m) { return m.ground.total() + m.lines.total(); }

}  // namespace

ReusedMasks::ReusedMasks(int h, int w) {
  MaskStore& store = Store();
  {
    std::lock_guard<std::mutex> lock(store.mutex);
    for (auto it = store.free.begin(); it != store.free.end(); ++it) {
      if (it->ground.rows == h && it->ground.cols == w) {
        masks_ = std::move(*it);
        store.bytes -= BytesOf(masks_);
        store.free.erase(it);
        return;
      }
    }
  }
  masks_.ground.create(h, w, CV_8UC1);
  masks_.lines.create(h, w, CV_8UC1);
}

ReusedMasks::~ReusedMasks() {
  // Only buffers no one else holds go back.
  if (masks_.ground.u == nullptr || masks_.ground.u->refcount != 1 ||
      masks_.lines.u == nullptr || masks_.lines.u->refcount != 1 ||
      !masks_.ground.isContinuous() || !masks_.lines.isContinuous()) {
    return;
  }
  MaskStore& store = Store();
  std::lock_guard<std::mutex> lock(store.mutex);
  const size_t bytes = BytesOf(masks_);
  while (!store.free.empty() && store.bytes + bytes > kReusedBytes) {
    store.bytes -= BytesOf(store.free.front());
    store.free.erase(store.free.begin());
  }
  if (bytes > kReusedBytes) return;
  store.bytes += bytes;
  store.free.push_back(std::move(masks_));
}

bool SampledMasksAgreeWithOps() {
  static const bool agree = [] {
    bool ok = false;
    try {
      ok = CheckAgreement();
    } catch (const std::exception& e) {
      Log(LogLevel::kDebug, std::string("sampled masks check failed: ") + e.what());
    }
    if (!ok) Log(LogLevel::kDebug, "sampled masks differ from the tensor ops here: not used");
    return ok;
  }();
  return agree;
}

}  // namespace mivra
