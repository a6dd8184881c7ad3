#pragma once
// Conversion between Python objects and planner values: strict on the way in
// (a type without a JSON counterpart is refused), lossless on the way out.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>

#include "permission.hpp"
#include "types.hpp"

namespace velmora::py {

namespace nb = nanobind;

// Raises TypeError for values that have no JSON form, RecursionError for
// nesting deeper than kMaxJsonDepth.
JsonValue py_to_json(PyObject* obj);
inline JsonValue py_to_json(nb::handle obj) { return py_to_json(obj.ptr()); }
// As py_to_json for a value found at that depth inside an argument (the
// argument itself is at depth 1): same errors, same bound.
JsonValue py_to_json(PyObject* obj, int depth);

// Planner values to Python objects. One converter serves a whole result:
// its documents repeat the same keys, and it shares one str per short key.
class ToPy {
 public:
  ToPy() = default;
  ToPy(const ToPy&) = delete;
  ToPy& operator=(const ToPy&) = delete;
  ~ToPy();

  // New references.
  PyObject* convert(const JsonValue& value);
  PyObject* key(std::string_view key);

  static PyObject* new_dict(size_t size);

 private:
  PyObject* array(const JsonValue& value);
  PyObject* object(const JsonValue& value);

  static constexpr size_t kSlots = 256;
  static constexpr size_t kMaxKeySize = 64;
  struct Slot {
    uint64_t hash = 0;
    PyObject* str = nullptr;
  };
  std::array<Slot, kSlots> keys_{};
  // The slots holding a str, so that a small result frees only those.
  std::array<uint64_t, kSlots / 64> filled_{};
};

// The UTF-8 text of a str; raises for a str that has none (lone surrogates).
std::string_view utf8_text(PyObject* str);
// As utf8_text; a compact ASCII str needs no call.
inline std::string_view str_text(PyObject* str) {
  if (PyUnicode_IS_COMPACT_ASCII(str)) {
    return {static_cast<const char*>(PyUnicode_DATA(str)), static_cast<size_t>(PyUnicode_GET_LENGTH(str))};
  }
  return utf8_text(str);
}
// Whether an int converts to a 64-bit integer (not to a double).
bool fits_64_bits(PyObject* integer);

// Typed as typing.Any in the stubs: the shape is the JSON the method returns.
nb::any json_to_py(const JsonValue& value);
// As json_to_py, then frees the value cheaply: for results the binding owns.
nb::any to_py(JsonValue&& value);

// A list of names; typed as a Sequence, since "list" in the stubs of
// Registry names its method.
using PyNames = nb::typed<nb::sequence, nb::str>;
// None when absent (nothing is pruned), else the names in ascending byte order.
std::optional<PyNames> sorted_set(const NameSet& names);

// None, or a value that is not an object, gives no context.
std::optional<Context> ctx_from(nb::handle obj);

}  // namespace velmora::py
