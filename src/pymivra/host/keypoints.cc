/*
 * Reads host values as core keypoints under a caller's policy. ReadKeypoint splits an entry into
 * two values and converts them by the policy's coordinate rule, and ReadSlots and ReadEntries
 * apply it to many entries. Conversions and comparisons may run host code, so objects are held by
 * owned references and the order of the steps decides which error the caller sees. Failures are
 * thrown as py::error_already_set unless a rule turns them into a missing value.
 */
#include "pymivra/host/keypoints.h"

#include <cfloat>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "pymivra/host/args.h"
#include "pymivra/host/errors.h"
#include "pymivra/host/objects.h"

namespace pymivra::host {

namespace {

// Looks at the type's slots without converting, so no host code runs. Bools pass as ints and numpy
// scalars pass through their slots, while a str or None has neither slot.
bool IsNumber(py::handle v) {
  if (PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr())) return true;
  PyNumberMethods* nb = Py_TYPE(v.ptr())->tp_as_number;
  return nb != nullptr && (nb->nb_float != nullptr || nb->nb_index != nullptr);
}

// complex needs its own test because a subclass such as numpy's complex128 has a float slot and
// would pass as a number.
bool IsRealNumber(py::handle v) { return !PyComplex_Check(v.ptr()) && IsNumber(v); }

double FloatOf(py::handle v) {
  if (PyFloat_CheckExact(v.ptr())) return PyFloat_AS_DOUBLE(v.ptr());
  const double d = PyFloat_AsDouble(v.ptr());
  // -1.0 is both a valid result and the failure mark, so only a pending error tells them apart.
  if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return d;
}

// A host int as a double; one beyond the double range is `beyond` with the int's sign.
double IntDouble(py::handle v, double beyond) {
  const double d = PyLong_AsDouble(v.ptr());
  if (d == -1.0 && PyErr_Occurred()) {
    // The overflow error is cleared before Compare calls into the host again. With `beyond`
    // infinite, 10**400 gives inf and -10**400 gives -inf.
    PyErr_Clear();
    return Compare(v, py::int_(0), Py_LT) ? -beyond : beyond;
  }
  return d;
}

// kCleaning: a number as a double, an int beyond the double range as an infinity.
double CleaningDouble(py::handle v) {
  return PyLong_Check(v.ptr()) ? IntDouble(v, HUGE_VAL) : FloatOf(v);
}

// kScaleCompare / kScaleMultiply: the host operation first, then the scaling's own error.
double ScaleDouble(py::handle v, CoordinateRule rule) {
  if (IsRealNumber(v)) return FloatOf(v);
  py::object zero = py::int_(0);
  py::object one = py::float_(1.0);
  // Only a failure of the operation matters, its result is dropped. None fails here with the
  // host's own operator error, whereas 1j multiplies without trouble and so reaches the TypeError
  // below.
  PyObject* r = rule == CoordinateRule::kScaleCompare
                    ? PyObject_RichCompare(v.ptr(), zero.ptr(), Py_GT)
                    : PyNumber_Multiply(v.ptr(), one.ptr());
  if (r == nullptr) throw py::error_already_set();
  Py_DECREF(r);
  PyErr_Format(PyExc_TypeError, "must be real number, not %.200s", Py_TYPE(v.ptr())->tp_name);
  throw py::error_already_set();
}

// float() of a value, or nothing when it fails with an error of the Exception family (an
// interrupt or exit request propagates).
std::optional<double> FloatIfConvertible(py::handle v) {
  const double d = PyFloat_AsDouble(v.ptr());
  if (d == -1.0 && PyErr_Occurred()) {
    // Constructing this object takes the pending error away from the interpreter, so returning
    // nothing leaves no error set.
    py::error_already_set error;
    if (!IsExceptionFamily(error)) throw error;
    return std::nullopt;
  }
  return d;
}

// kDriver: a big int as the largest double of its sign; unreadable values give nothing.
std::optional<double> DriverDouble(py::handle v) {
  // 10**400 becomes DBL_MAX, which keeps the coordinate finite.
  if (PyLong_Check(v.ptr())) return IntDouble(v, DBL_MAX);
  if (PyFloat_Check(v.ptr())) return PyFloat_AS_DOUBLE(v.ptr());
  if (PyComplex_Check(v.ptr()) || !IsNumber(v)) return std::nullopt;
  return FloatIfConvertible(v);
}

// kRealOrNaN: unreadable values, big ints among them, give nothing.
std::optional<double> RealDouble(py::handle v) {
  PyNumberMethods* nb = Py_TYPE(v.ptr())->tp_as_number;
  // Stricter than IsNumber: a type that offers only an index slot is not read.
  const bool real = PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr()) ||
                    (!PyComplex_Check(v.ptr()) && nb != nullptr && nb->nb_float != nullptr);
  return real ? FloatIfConvertible(v) : std::nullopt;
}

}  // namespace

double CoordinateAsDouble(py::handle value) { return FloatOf(value); }

std::optional<double> ReadCoordinate(py::handle value, CoordinateRule rule) {
  switch (rule) {
    case CoordinateRule::kHostFloat:
      return HostFloat(value);
    case CoordinateRule::kFloat:
      return FloatOf(value);
    case CoordinateRule::kDriver:
      return DriverDouble(value);
    case CoordinateRule::kRealOrNaN:
      return RealDouble(value);
    default:
      // The cleaning and scaling rules need x and y together, so they are handled in ReadKeypoint
      // only.
      throw std::invalid_argument("ReadCoordinate: the rule reads a whole entry");
  }
}

py::object EntryItem(py::handle entry, Py_ssize_t index) {
  py::object key = py::int_(index);
  PyObject* item = PyObject_GetItem(entry.ptr(), key.ptr());
  if (item == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(item);
}

DeferredCoordinate ReadCoordinateDeferred(py::handle value) {
  DeferredCoordinate c;
  c.value = PyFloat_AsDouble(value.ptr());
  if (c.value == -1.0 && PyErr_Occurred()) {
    py::error_already_set e;
    // These three are stored for the caller to raise later, with 0 as the value. Subclasses are
    // stored as their base: a UnicodeDecodeError is kept as ValueError. The built-in classes
    // outlive the record, so no reference is taken.
    for (PyObject* kept : {PyExc_TypeError, PyExc_OverflowError, PyExc_ValueError}) {
      if (e.matches(kept)) {
        c.error = kept;
        c.message = py::str(e.value());
        c.value = 0;
        return c;
      }
    }
    throw e;
  }
  return c;
}

HostKeypoint ReadKeypoint(py::handle entry, const KeypointPolicy& policy) {
  // UnpackPair holds its own references to the two values.
  auto [x, y] = UnpackPair(entry, policy.wording);
  HostKeypoint out;
  // Recorded here because the conversion to double loses it; a bool counts as an int.
  out.x_is_int = PyLong_Check(x.ptr());
  switch (policy.coordinates) {
    case CoordinateRule::kHostFloat:
      out.point = mivra::Keypoint(HostFloat(x), HostFloat(y));
      break;
    case CoordinateRule::kFloat:
      out.point = mivra::Keypoint(FloatOf(x), FloatOf(y));
      break;
    case CoordinateRule::kCleaning:
      // Values that are not numbers go through the host comparisons first, so that an error comes
      // from the comparison and not from the later float conversion. The outcome is discarded, and
      // evaluation stops at the first true one.
      if (!IsNumber(x) || !IsNumber(y)) {
        py::int_ zero(0);
        if (!IsMissingPoint(x, y)) {
          py::int_ w(policy.frame_width), h(policy.frame_height);
          (void)(Compare(x, zero, Py_LT) || Compare(y, zero, Py_LT) || Compare(x, w, Py_GE) ||
                 Compare(y, h, Py_GE));
        }
      }
      out.point = mivra::Keypoint(CleaningDouble(x), CleaningDouble(y));
      break;
    case CoordinateRule::kScaleCompare: {
      // x decides whether y matters: (0, None) gives (0, NaN), but (5, None) raises the error of
      // comparing None with 0.
      const double dx = ScaleDouble(x, policy.coordinates);
      // The scaling reads y only for a positive x; an unread y is never scaled.
      const double dy = dx > 0 || IsRealNumber(y) ? ScaleDouble(y, policy.coordinates)
                                                  : std::numeric_limits<double>::quiet_NaN();
      out.point = mivra::Keypoint(dx, dy);
      break;
    }
    case CoordinateRule::kScaleMultiply: {
      // x is converted in its own statement because C++ leaves the order of arguments open; when
      // both values are bad, the error is x's.
      const double dx = ScaleDouble(x, policy.coordinates);
      out.point = mivra::Keypoint(dx, ScaleDouble(y, policy.coordinates));
      break;
    }
    case CoordinateRule::kDriver:
    case CoordinateRule::kRealOrNaN: {
      // An unreadable value becomes NaN on its own axis only: ("a", 3) gives (NaN, 3).
      const double dx = ReadCoordinate(x, policy.coordinates).value_or(NAN);
      out.point = mivra::Keypoint(dx, ReadCoordinate(y, policy.coordinates).value_or(NAN));
      break;
    }
  }
  return out;
}

namespace {

bool BothItemsCompareToZero(py::handle entry, int op) {
  const py::int_ zero(0);
  // The second item is fetched only if the first one passes: for a missing test, [5] gives false,
  // while [0] raises for the absent item.
  return Compare(EntryItem(entry, 0), zero, op) && Compare(EntryItem(entry, 1), zero, op);
}

}  // namespace

bool IsMissingEntry(py::handle entry) { return BothItemsCompareToZero(entry, Py_EQ); }

// Not the opposite of IsMissingEntry: (0, 5) is neither missing nor detected.
bool IsDetectedEntry(py::handle entry) { return BothItemsCompareToZero(entry, Py_GT); }

py::object ListItem(py::handle list, size_t i) {
  PyObject* item = PyList_GetItem(list.ptr(), static_cast<Py_ssize_t>(i));
  if (item == nullptr) throw py::error_already_set();
  // PyList_GetItem lends its reference, so one is taken here in case the list drops the item
  // later.
  return py::reinterpret_borrow<py::object>(item);
}

std::vector<py::object> Snapshot(py::handle sequence) {
  py::object fast = py::reinterpret_steal<py::object>(PySequence_Fast(sequence.ptr(), ""));
  if (!fast) throw py::error_already_set();
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.ptr());
  std::vector<py::object> items;
  items.reserve(static_cast<size_t>(n));
  PyObject** raw = PySequence_Fast_ITEMS(fast.ptr());
  // Each item gets its own reference, so the snapshot stays valid when host code changes the
  // sequence afterwards.
  for (Py_ssize_t i = 0; i < n; ++i) items.push_back(py::reinterpret_borrow<py::object>(raw[i]));
  return items;
}

mivra::Keypoints ReadSlots(py::handle list, const std::vector<size_t>& slots, size_t size,
                           const KeypointPolicy& policy) {
  std::vector<py::object> entries;
  entries.reserve(slots.size());
  // All entries are fetched before any is read, since reading one may run host code that alters
  // the list.
  for (size_t slot : slots) entries.push_back(ListItem(list, slot));
  // Slots not asked for stay NaN: size 4 with slots {2} fills index 2 only. Each slot must be
  // below `size`, as the write is unchecked.
  mivra::Keypoints out(size, mivra::Keypoint(NAN, NAN));
  for (size_t k = 0; k < slots.size(); ++k) out[slots[k]] = ReadKeypoint(entries[k], policy).point;
  return out;
}

std::vector<HostKeypoint> ReadEntries(py::handle sequence, size_t count,
                                      const KeypointPolicy& policy) {
  std::vector<HostKeypoint> out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    // Fetched one at a time, so a change made while reading one entry shows in the next. A
    // sequence shorter than `count` raises the host's error, and entries past `count` are ignored.
    py::object entry = py::reinterpret_steal<py::object>(
        PySequence_GetItem(sequence.ptr(), static_cast<Py_ssize_t>(i)));
    if (!entry) throw py::error_already_set();
    out.push_back(ReadKeypoint(entry, policy));
  }
  return out;
}

}  // namespace pymivra::host
