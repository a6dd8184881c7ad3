#pragma once
// "find" and "findOne": one SELECT of the projected columns and the
// "__present" list, with the row shape that rebuilds the documents.

#include <string>
#include <vector>

#include "dialect/ir.hpp"
#include "types.hpp"

namespace velmora {

struct CommandTarget;

SqlStmt translate_find(Backend backend, const CommandTarget& target, const JsonValue& filter,
                       const JsonValue* projection, std::vector<std::string>& warnings);

}  // namespace velmora
