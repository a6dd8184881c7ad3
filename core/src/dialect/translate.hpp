#pragma once
// The entry point of SQL translation: a command document becomes the
// statements of one backend, with the caveats the translation accepted.

#include <string>
#include <vector>

#include "dialect/backend.hpp"
#include "dialect/ir.hpp"
#include "types.hpp"

namespace velmora {

class Registry;

// One command's statements, before they become values.
struct Translation {
  std::vector<SqlStmt> stmts;
  std::vector<std::string> warnings;
  JsonArray unsupported;  // work the statements leave undone; they must not run
};

Translation translate_stmts(Backend backend, const JsonValue& cmd, const Registry& registry);

// {"backend", "stmts", "unsupported", "warnings"}.
JsonValue translate(Backend backend, const JsonValue& cmd, const Registry& registry);

}  // namespace velmora
