#pragma once
// "aggregate": the pipeline the planner builds (relation lookups, paged
// lookups, relation-aggregate columns, filters, sorting, paging, projection)
// becomes one SELECT whose rows fold back into the documents the pipeline
// returns. A stage it cannot render exactly is refused.

#include <string>
#include <vector>

#include "dialect/backend.hpp"
#include "dialect/ir.hpp"
#include "types.hpp"

namespace velmora {

class Registry;
struct CommandTarget;

std::vector<SqlStmt> translate_aggregate(Backend backend, const CommandTarget& target, const Registry& registry,
                                         const JsonValue& pipeline, std::vector<std::string>& warnings,
                                         JsonArray& unsupported);

}  // namespace velmora
