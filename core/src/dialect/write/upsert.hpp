#pragma once
// "findOneAndUpdate" with "upsert": one INSERT whose conflict on the unique
// key the condition names turns into the update (on MySQL an UPDATE of that
// key's row, then an INSERT when there is none), with the document handed
// back before or after the write.

#include <vector>

#include "dialect/ir.hpp"
#include "types.hpp"

namespace velmora {

struct CommandTarget;

std::vector<SqlStmt> translate_upsert(Backend backend, const CommandTarget& target, const JsonValue& filter,
                                      const JsonValue& update, bool before);

}  // namespace velmora
