// Error types the core throws. The binding layer maps each to the host exception of the
// same name (InvalidMask lives with the projection rules but is declared here so that every
// area can throw and catch it without depending on the projection code).
#pragma once

#include <new>
#include <stdexcept>
#include <string>

namespace mivra {

// A projected template, its ground mask or its line mask was rejected. The message names
// the rule that failed.
class InvalidMask : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Errors that carry the host's own exception type and text.
class ValueError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class TypeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class IndexError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class KeyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class OverflowError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class ZeroDivisionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class RuntimeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The text a handler prints for a caught exception: its message, empty for an exhausted
// memory (the host's MemoryError carries none).
inline std::string ExceptionText(const std::exception& e) {
  if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) return "";
  return e.what();
}

}  // namespace mivra
