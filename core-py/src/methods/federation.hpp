/*
 * Declares the function that adds federation methods to the registry class.
 */
#pragma once

#include <nanobind/nanobind.h>

#include "registry_object.hpp"

namespace velmora::py {

void bind_federation(nanobind::class_<PyRegistry>& cls);

}  // namespace velmora::py
