#pragma once
// Conversion between Python objects and planner values: strict on the way in
// (a type without a JSON counterpart is refused), lossless on the way out.

#include <optional>

#include <nanobind/nanobind.h>

#include "permission.hpp"
#include "types.hpp"

namespace velmora::py {

namespace nb = nanobind;

// Raises TypeError for values that have no JSON form, RecursionError for
// nesting deeper than kMaxJsonDepth.
JsonValue py_to_json(PyObject* obj);
inline JsonValue py_to_json(nb::handle obj) { return py_to_json(obj.ptr()); }

nb::object json_to_py(const JsonValue& value);
// As json_to_py, then frees the value cheaply: for results the binding owns.
nb::object to_py(JsonValue&& value);

// None when absent (nothing is pruned), else the names in ascending byte order.
nb::object sorted_set(const NameSet& names);

// None, or a value that is not an object, gives no context.
std::optional<Context> ctx_from(nb::handle obj);

}  // namespace velmora::py
