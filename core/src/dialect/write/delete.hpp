#pragma once
// "deleteMany": one DELETE over the rows the filter matches, never over a
// whole table.

#include "dialect/backend.hpp"
#include "dialect/ir.hpp"
#include "types.hpp"

namespace velmora {

struct CommandTarget;

SqlStmt translate_delete_many(Backend backend, const CommandTarget& target, const JsonValue& filter);

}  // namespace velmora
