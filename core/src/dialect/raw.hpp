#pragma once
// SQL text a host writes itself, made ready to run: positional parameters
// pass through, named ones (:name) become the backend's placeholders with
// their values in order, and whether the statement writes is read from it
// when the host does not say.

#include <optional>
#include <string>
#include <string_view>

#include "dialect/backend.hpp"
#include "types.hpp"

namespace velmora {

struct RawStmt {
  std::string text;
  JsonArray params;
  bool is_write = false;

  // {"sql", "params", "isWrite"}.
  JsonValue to_value() &&;
};

// params: null (the text binds nothing), an array (positional: passed
// through) or an object (named).
RawStmt compile_raw_stmt(Backend backend, std::string_view text, const JsonValue& params,
                         std::optional<bool> is_write);

// The text with every :name outside literals, quoted identifiers and
// comments bound to its value. Every name must be given and every value used.
RawStmt compile_named(Backend backend, std::string_view text, const JsonObject& named, bool is_write);

// Whether any statement of the text may change data or take row locks. A
// statement reads only when its first word is SELECT, WITH, SHOW, TABLE,
// PRAGMA or EXPLAIN and nothing in it writes (a data-changing statement in
// a WITH or under EXPLAIN, SELECT ... INTO, a row lock, a PRAGMA
// assignment); anything else, including text without a statement, writes.
bool infer_is_write(Backend backend, std::string_view text);

}  // namespace velmora
