#include "mivra/completion/line_math.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>

#include "mivra/util/errors.h"

namespace mivra {

FrameLine FitFrameLine(const std::vector<double>& xs, const std::vector<double>& ys) {
  const size_t n = xs.size();
  for (double x : xs) {
    if (!std::isfinite(x)) throw ValueError("SVD did not converge in Linear Least Squares");
  }
  const double count = static_cast<double>(n);
  double sum_x = 0.0, sum_y = 0.0, sum_xx = 0.0;
  for (size_t i = 0; i < n; ++i) {
    sum_x += xs[i];
    sum_y += ys[i];
    sum_xx += xs[i] * xs[i];
  }
  const double mean_x = sum_x / count;
  const double mean_y = sum_y / count;
  double sxx = 0.0, sxy = 0.0;
  for (size_t i = 0; i < n; ++i) {
    sxx += (xs[i] - mean_x) * (xs[i] - mean_x);
    sxy += (xs[i] - mean_x) * (ys[i] - mean_y);
  }

  // Singular values of the design matrix [x 1] from the eigenvalues of its Gram matrix
  // [[sum_xx, sum_x], [sum_x, n]]; the small one from the determinant n * sxx, which keeps
  // its precision when the columns are nearly parallel.
  const double g00 = sum_xx, g01 = sum_x, g11 = count;
  const double half_trace = 0.5 * (g00 + g11);
  const double spread = std::hypot(0.5 * (g00 - g11), g01);
  const double lambda_max = half_trace + spread;
  const double lambda_min = lambda_max > 0.0 ? (count * sxx) / lambda_max : 0.0;
  const double sigma_max = std::sqrt(lambda_max);
  const double sigma_min = std::sqrt(std::max(lambda_min, 0.0));
  const double rcond = std::numeric_limits<double>::epsilon() * std::max<double>(count, 2.0);

  if (sigma_min > rcond * sigma_max) {
    FrameLine line;
    line.slope = sxy / sxx;
    line.intercept = mean_y - line.slope * mean_x;
    return line;
  }

  // Rank one: the least-norm solution keeps only the leading singular direction v,
  // (v . A^T y) / sigma_max^2 * v.
  double vx, vy;
  if (g01 == 0.0) {
    vx = g00 >= g11 ? 1.0 : 0.0;
    vy = g00 >= g11 ? 0.0 : 1.0;
  } else {
    // Of the two equivalent eigenvector forms take the better conditioned one.
    const double ax = g01, ay = lambda_max - g00;
    const double bx = lambda_max - g11, by = g01;
    if (std::hypot(ax, ay) >= std::hypot(bx, by)) {
      vx = ax, vy = ay;
    } else {
      vx = bx, vy = by;
    }
    const double norm = std::hypot(vx, vy);
    vx /= norm;
    vy /= norm;
  }
  double aty_x = 0.0;
  for (size_t i = 0; i < n; ++i) aty_x += xs[i] * ys[i];
  const double aty_1 = sum_y;
  FrameLine line;
  if (lambda_max > 0.0) {
    const double coefficient = (vx * aty_x + vy * aty_1) / lambda_max;
    line.slope = coefficient * vx;
    line.intercept = coefficient * vy;
  }
  return line;
}

std::optional<std::pair<double, double>> SolveTwoByTwo(double a00, double a01, double a10,
                                                       double a11, double b0, double b1) {
  // Pivot of the first column: the first entry of largest magnitude.
  if (std::fabs(a10) > std::fabs(a00)) {
    std::swap(a00, a10);
    std::swap(a01, a11);
    std::swap(b0, b1);
  }
  if (a00 == 0.0) return std::nullopt;
  const double multiplier = std::fabs(a00) >= DBL_MIN ? a10 * (1.0 / a00) : a10 / a00;
  const double u11 = a11 - multiplier * a01;
  if (u11 == 0.0) return std::nullopt;
  // Forward then back substitution; a zero right-hand entry is not divided.
  const double y1 = b0 != 0.0 ? b1 - b0 * multiplier : b1;
  double v = y1;
  double y0 = b0;
  if (v != 0.0) {
    v = v / u11;
    y0 = y0 - v * a01;
  }
  double u = y0;
  if (u != 0.0) u = u / a00;
  return std::make_pair(u, v);
}

double Median(std::vector<double> values) {
  for (double v : values) {
    if (std::isnan(v)) return std::numeric_limits<double>::quiet_NaN();
  }
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  if (n % 2 == 1) return values[n / 2];
  return (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

}  // namespace mivra
