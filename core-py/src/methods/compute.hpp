#pragma once

#include <nanobind/nanobind.h>

#include "registry_object.hpp"

namespace velmora::py {

// Post-processing of query and write results: defaults, computed columns,
// dependency injection for asynchronous columns and the finalize steps.
void bind_compute(nanobind::class_<PyRegistry>& cls);

}  // namespace velmora::py
