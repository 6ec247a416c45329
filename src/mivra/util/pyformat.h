// Number formatting and rounding with the host's own rules, usable without the GIL.
#pragma once

#include <cstdint>
#include <string>

namespace mivra {

// The host's repr() of a float: shortest round-trip digits, fixed notation for decimal
// exponents from -4 to 15, scientific ("1e-05", "1e+16") otherwise; "nan", "inf", "-inf".
std::string FormatPythonFloat(double value);

// The host's "%.Nf" of a float.
std::string FormatFixed(double value, int decimals);

// round() of the host for a float to an integral value: half to even.
double RoundHalfEven(double value);

// int() of the host for a float: truncation toward zero. Throws ValueError "cannot convert
// float NaN to integer" and OverflowError "cannot convert float infinity to integer"; a
// value outside int64 throws OverflowError too (the host would give a big int).
int64_t TruncateToInt64(double value);

// Floor division and modulo of the host for integers (rounding toward negative infinity).
// Throws ZeroDivisionError "integer division or modulo by zero".
int64_t FloorDiv(int64_t a, int64_t b);
int64_t FloorMod(int64_t a, int64_t b);

}  // namespace mivra
