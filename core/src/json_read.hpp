#pragma once
// A fast reader for the JSON text that databases hand back: the common forms
// are read directly; anything else (a byte order mark, an integer beyond 64
// bits, a float out of range, malformed text, nesting at the bound) is left
// to the library's parser. What is accepted, and the value read, are always
// the library's.

#include <optional>
#include <string_view>

#include "types.hpp"

namespace velmora {

// The value of the text, or nothing when the library's parser must decide.
// `max_depth`: a container that would have that many enclosing containers
// is left to the library's parser as well.
std::optional<JsonValue> read_json_fast(std::string_view text, int max_depth);

}  // namespace velmora
