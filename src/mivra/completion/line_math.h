// Small dense solvers of the completion: a straight-line least-squares fit and a 2x2 solve.
#pragma once

#include <optional>
#include <utility>
#include <vector>

namespace mivra {

// Slope and intercept of the frame line y = slope * x + intercept.
struct FrameLine {
  double slope = 0.0;
  double intercept = 0.0;
};

// Least-squares solution of [x 1] * (slope, intercept) = y over the given points. Singular
// values up to machine epsilon * max(rows, 2) relative to the largest count as zero, and a
// rank-deficient system (all x equal, for example) yields its solution of least norm.
// Throws ValueError "SVD did not converge in Linear Least Squares" when an x is not finite
// (the decomposition cannot run on such a matrix). At least one point is expected.
FrameLine FitFrameLine(const std::vector<double>& xs, const std::vector<double>& ys);

// Solves [[a00 a01] [a10 a11]] * (u, v) = (b0, b1) by elimination with partial pivoting, in
// the operation order of the standard LU solve. Returns nothing when a pivot is exactly zero
// (singular matrix).
std::optional<std::pair<double, double>> SolveTwoByTwo(double a00, double a01, double a10,
                                                       double a11, double b0, double b1);

// Median with the numeric library's rules: the mean of the two middle values for an even
// count, NaN when any value is NaN. At least one value is expected.
double Median(std::vector<double> values);

}  // namespace mivra
