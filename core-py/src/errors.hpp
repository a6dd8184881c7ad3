#pragma once
// Planner errors as Python exceptions: one RuntimeError subclass per kind,
// each with a stable "code", the message passed through whole.

#include <nanobind/nanobind.h>

namespace velmora::py {

// Creates the exception classes on the module and installs the translator.
void bind_errors(nanobind::module_& m);

}  // namespace velmora::py
