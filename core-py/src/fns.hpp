#pragma once
// The bridge through which the planner calls the host's synchronous compute
// callbacks, and the host methods that fill and empty their table.

#include <nanobind/nanobind.h>

#include "computes/registry.hpp"
#include "registry_object.hpp"

namespace velmora::py {

namespace nb = nanobind;

// A view of the callback table for the duration of one call.
class PyFnBridge final : public FnRegistry {
 public:
  explicit PyFnBridge(const PyRegistry& self) : self_(self) {}
  JsonValue call_sync(std::string_view fn_ref, const JsonValue& doc) override;
  JsonValue call_async(std::string_view fn_ref, const JsonValue& doc) override;

 private:
  const PyRegistry& self_;
};

// "<qualified type name>: <str(exception)>" of the pending Python error,
// which is cleared.
std::string exception_text(nb::python_error& error);
// exception_text of the error currently set.
std::string current_exception_text();

// Garbage-collector slots of the Registry class: callbacks often reach back
// to their registry, and the cycle must be collectable.
int traverse_fns(PyObject* self, visitproc visit, void* arg);
int clear_fns_slot(PyObject* self);

void bind_fns(nb::class_<PyRegistry>& cls);

}  // namespace velmora::py
