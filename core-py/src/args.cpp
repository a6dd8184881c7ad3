/*
 * Converts the arguments of the registry's Python methods into C++ and planner values, then turns
 * results back into Python. The typed converters check the exact Python type first and raise a
 * TypeError that names the parameter. The JSON converters go through py_to_json and fall back to
 * an empty object, an empty list or no value when the shape does not fit. The two finish helpers
 * are the last step of a method: they check whether a route override is allowed, rewrite the
 * command or commands, and convert the result to Python.
 */
#include "args.hpp"

#include <stdexcept>

#include "command/cmd.hpp"
#include "convert.hpp"

namespace velmora::py {
namespace {

// The name of the object's type, read from its type object; used only in error messages.
std::string py_type_name(nb::handle obj) { return Py_TYPE(obj.ptr())->tp_name; }

// Builds the message from its parts, e.g. "argument 'gql': expected str, got int", and never
// returns.
[[noreturn]] void wrong_type(nb::handle obj, const char* name, const char* expected) {
  throw nb::type_error(
      ("argument '" + std::string(name) + "': expected " + expected + ", got " + py_type_name(obj)).c_str());
}

// A sized copy, so a NUL inside the text is kept; a str with no UTF-8 form leaves a Python error
// set, which is raised.
std::string utf8(nb::handle str) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(str.ptr(), &size);
  if (data == nullptr) throw nb::python_error();
  return std::string(data, static_cast<size_t>(size));
}

}  // namespace

std::string text_arg(nb::handle obj, const char* name) {
  if (!PyUnicode_Check(obj.ptr())) wrong_type(obj, name, "str");
  return utf8(obj);
}

bool bool_arg(nb::handle obj, const char* name) {
  // PyBool_Check accepts only True and False, so the ints 0 and 1 are refused here.
  if (!PyBool_Check(obj.ptr())) wrong_type(obj, name, "bool");
  return obj.ptr() == Py_True;
}

int64_t now_arg(nb::handle obj, const char* name) {
  // bool is a subclass of int in Python, so True would pass PyLong_Check alone and is excluded on
  // purpose.
  if (!PyLong_Check(obj.ptr()) || PyBool_Check(obj.ptr())) wrong_type(obj, name, "int");
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(obj.ptr(), &overflow);
  // For example 2**63 or -2**63 - 1 sets the overflow flag, and the result is an OverflowError
  // rather than a wrapped value.
  if (overflow != 0) {
    throw std::overflow_error("argument '" + std::string(name) + "': int out of signed 64-bit range");
  }
  // -1 is a valid value; it marks a failure only when a Python error is also pending.
  if (value == -1 && PyErr_Occurred()) throw nb::python_error();
  return value;
}

double float_arg(nb::handle obj, const char* name) {
  if (PyFloat_Check(obj.ptr())) return PyFloat_AS_DOUBLE(obj.ptr());
  // True and False are refused here as well, although they are ints.
  if (!PyLong_Check(obj.ptr()) || PyBool_Check(obj.ptr())) wrong_type(obj, name, "float");
  // A very large int raises OverflowError here instead of being rounded to infinity.
  const double value = PyLong_AsDouble(obj.ptr());
  if (value == -1.0 && PyErr_Occurred()) throw nb::python_error();
  return value;
}

std::vector<std::string> roles_arg(nb::handle obj, const char* name) {
  // A str is itself a sequence, so "admin" would otherwise be read as five one-letter roles.
  if (PyUnicode_Check(obj.ptr()) || !PySequence_Check(obj.ptr())) wrong_type(obj, name, "a sequence of str");
  // A list or tuple comes back as itself, and any other sequence is copied into a list; a null
  // result means iteration failed.
  nb::object seq = nb::steal(PySequence_Fast(obj.ptr(), "expected a sequence"));
  if (!seq.is_valid()) throw nb::python_error();
  std::vector<std::string> roles;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
  roles.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    nb::handle item = PySequence_Fast_GET_ITEM(seq.ptr(), i);
    // Each item is checked on its own, and the error names the parameter, not the position.
    if (!PyUnicode_Check(item.ptr())) wrong_type(item, name, "a sequence of str");
    roles.push_back(utf8(item));
  }
  return roles;
}

JsonValue json_arg(nb::handle obj) { return py_to_json(obj); }

JsonValue params_arg(nb::handle obj) {
  JsonValue value = py_to_json(obj);
  // For example a list or a str gives an empty object rather than an error.
  return value.is_object() ? std::move(value) : JsonValue::object();
}

JsonArray list_arg(nb::handle obj) {
  JsonValue value = py_to_json(obj);
  // The array is moved out of the converted value, not copied.
  return value.is_array() ? std::move(value.get_ref<JsonArray&>()) : JsonArray{};
}

std::vector<std::string> ids_arg(nb::handle obj) {
  std::vector<std::string> ids;
  // A tuple, None or an absent handle gives no ids; non-str items are dropped silently, so ["a",
  // 1, "b"] gives ["a", "b"].
  if (!obj.is_valid() || !PyList_Check(obj.ptr())) return ids;
  for (nb::handle item : nb::borrow<nb::list>(obj)) {
    if (PyUnicode_Check(item.ptr())) ids.push_back(utf8(item));
  }
  return ids;
}

std::optional<Context> ctx_arg(nb::handle obj, const char* name) {
  // Anything but a dict would read as no context, which the open posture
  // answers with no restriction at all: a host's mistake must not fail open.
  if (obj.is_valid() && !obj.is_none() && !PyDict_Check(obj.ptr())) wrong_type(obj, name, "dict or None");
  // None and an absent handle reach ctx_from, which returns no context for both.
  return ctx_from(obj);
}

std::optional<JsonValue> route_override_arg(nb::handle obj) {
  if (obj.is_none()) return std::nullopt;
  JsonValue value = py_to_json(obj);
  // A NaN or infinite float also converts to JSON null, so it too means no override.
  if (value.is_null()) return std::nullopt;
  return value;
}

nb::any finish_with_override(const Registry& registry, JsonValue result,
                                const std::optional<JsonValue>& route_override) {
  // Runs even when there is no override, with has_value telling the check which case applies.
  ensure_route_override_allowed(registry, route_override.has_value());
  if (route_override) apply_route_override(result, *route_override);
  return to_py(std::move(result));
}

nb::any finish_with_override_in(const Registry& registry, JsonValue result,
                                   std::initializer_list<std::string_view> commands,
                                   const std::optional<JsonValue>& route_override) {
  ensure_route_override_allowed(registry, route_override.has_value());
  if (route_override) {
    for (std::string_view name : commands) {
      // A listed name that is missing from the result is skipped without error.
      if (auto it = result.find(name); it != result.end()) apply_route_override(*it, *route_override);
    }
  }
  return to_py(std::move(result));
}

}  // namespace velmora::py
