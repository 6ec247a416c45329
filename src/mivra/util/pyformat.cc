/*
 * Turns doubles into text and integers under the host's numeric rules rather than C++'s. The
 * functions share no state and call none of each other, so they can be used in any order.
 * Non-finite input is settled first in each function that takes a double, because the digit and
 * range logic after it assumes a finite value. The integer pair starts from C++'s truncating
 * operators and corrects the result when the signs differ.
 */
#include "mivra/util/pyformat.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "mivra/util/errors.h"

namespace mivra {

std::string FormatPythonFloat(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // Both zeros compare equal to 0.0, so only the sign bit tells "-0.0" from "0.0".
  if (value == 0.0) return std::signbit(value) ? "-0.0" : "0.0";

  // Shortest round-trip digits in scientific form: "d.ddde+XX".
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof(buf), value, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  bool negative = false;
  size_t pos = 0;
  if (sci[0] == '-') {
    negative = true;
    pos = 1;
  }
  size_t e_pos = sci.find('e');
  std::string mantissa = sci.substr(pos, e_pos - pos);
  int exponent = std::atoi(sci.c_str() + e_pos + 1);
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // For 123456.789 the digits are "123456789" and the exponent is 5, so the point goes after digit
  // 6.
  const int decpt = exponent + 1;  // position of the decimal point relative to digits

  std::string out = negative ? "-" : "";
  if (decpt <= -4 || decpt > 16) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    char exp_buf[16];
    std::snprintf(exp_buf, sizeof(exp_buf), "e%c%02d", exponent < 0 ? '-' : '+',
                  std::abs(exponent));
    out += exp_buf;
    return out;
  }
  // 0.0001 has exponent -4 and decpt -3: "0.", three zeros, then "1".
  if (decpt <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-decpt), '0');
    out += digits;
    return out;
  }
  // All digits lie left of the point: 1e15 has one digit and decpt 16, so 15 zeros pad it before
  // ".0".
  if (static_cast<size_t>(decpt) >= digits.size()) {
    out += digits;
    out.append(static_cast<size_t>(decpt) - digits.size(), '0');
    out += ".0";
    return out;
  }
  out += digits.substr(0, decpt);
  out += '.';
  out += digits.substr(decpt);
  return out;
}

std::string FormatFixed(double value, int decimals) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // The first call only measures; the buffer has one extra char for the terminator, which the
  // resize drops again.
  int n = std::snprintf(nullptr, 0, "%.*f", decimals, value);
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(out.data(), out.size(), "%.*f", decimals, value);
  out.resize(static_cast<size_t>(n));
  return out;
}

double RoundHalfEven(double value) {
  if (!std::isfinite(value)) return value;
  double r = std::round(value);  // half away from zero
  if (std::fabs(value - std::trunc(value)) == 0.5) {
    // An exact tie goes to twice the rounded half: 2.5 gives 1.25, then 1, then 2; 1.5 gives 0.75,
    // then 1, then 2.
    r = 2.0 * std::round(value / 2.0);
  }
  return r;
}

int64_t TruncateToInt64(double value) {
  if (std::isnan(value)) throw ValueError("cannot convert float NaN to integer");
  if (std::isinf(value)) throw OverflowError("cannot convert float infinity to integer");
  double t = std::trunc(value);
  // The bounds are 2^63 and -2^63, both exact as doubles. The upper one is excluded because int64
  // ends at 2^63 - 1, the lower one still fits.
  if (t >= 9223372036854775808.0 || t < -9223372036854775808.0) {
    throw OverflowError("Python int too large to convert to C long");
  }
  return static_cast<int64_t>(t);
}

int64_t FloorDiv(int64_t a, int64_t b) {
  if (b == 0) throw ZeroDivisionError("integer division or modulo by zero");
  int64_t q = a / b;
  // -7 / 2 truncates to -3 with a remainder, so the quotient steps down to -4.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

int64_t FloorMod(int64_t a, int64_t b) {
  if (b == 0) throw ZeroDivisionError("integer division or modulo by zero");
  int64_t r = a % b;
  // A nonzero remainder takes the divisor's sign: 7 % -2 is 1, and adding -2 gives -1.
  if (r != 0 && ((r < 0) != (b < 0))) r += b;
  return r;
}

}  // namespace mivra
