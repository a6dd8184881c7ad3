#pragma once
// A document-database pattern in the form each backend's regular
// expressions read the same way.

#include <string>
#include <string_view>

#include "dialect/backend.hpp"

namespace velmora {

// The pattern to bind, with the backend's inline case flag. `field` names
// the column in refusals.
std::string backend_pattern(Backend backend, std::string_view pattern, bool insensitive, std::string_view field);

}  // namespace velmora
