#pragma once
// The entry point of SQL translation: a command document becomes the
// statements of one backend, with the caveats the translation accepted.

#include "dialect/backend.hpp"
#include "types.hpp"

namespace velmora {

class Registry;

// {"backend", "stmts", "unsupported", "warnings"}.
JsonValue translate(Backend backend, const JsonValue& cmd, const Registry& registry);

}  // namespace velmora
