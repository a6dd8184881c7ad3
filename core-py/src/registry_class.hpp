#pragma once

#include <nanobind/nanobind.h>

#include "registry_object.hpp"

namespace velmora::py {

namespace nb = nanobind;

// The class with its settings and schema methods.
nb::class_<PyRegistry> bind_registry_class(nb::module_& m);

}  // namespace velmora::py
