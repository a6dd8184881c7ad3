#pragma once

#include <nanobind/nanobind.h>

#include "registry_object.hpp"

namespace velmora::py {

// The write planners: now and new ids come from the host on every call.
void bind_plan_write(nanobind::class_<PyRegistry>& cls);

}  // namespace velmora::py
