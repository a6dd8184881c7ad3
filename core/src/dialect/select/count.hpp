#pragma once
// "countDocuments": one SELECT COUNT(*) of the rows the filter matches.

#include <string>
#include <vector>

#include "dialect/backend.hpp"
#include "dialect/ir.hpp"
#include "types.hpp"

namespace velmora {

struct CommandTarget;

SqlStmt translate_count(Backend backend, const CommandTarget& target, const JsonValue& filter,
                        std::vector<std::string>& warnings);

}  // namespace velmora
