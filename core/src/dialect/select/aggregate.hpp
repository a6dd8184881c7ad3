#pragma once
// "aggregate": the pipeline the planner builds (relation lookups, paged
// lookups, relation-aggregate columns, filters, sorting, paging, projection)
// becomes one SELECT whose rows fold back into the documents the pipeline
// returns. A stage it cannot render exactly is refused.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dialect/ir.hpp"
#include "dialect/select/lookup_join.hpp"
#include "types.hpp"

namespace velmora {

class Registry;
struct CommandTarget;
struct Schema;

// A computed column of aggregate kind, evaluated by a grouped subquery.
struct ComputeAgg {
  std::string column;
  std::string op;
  std::string relation;
  std::optional<std::string> field;
  std::string model;
  std::string local_field;
  std::string foreign_field;
  std::optional<JsonValue> extra;
};

std::vector<SqlStmt> translate_aggregate(Backend backend, const CommandTarget& target, const Registry& registry,
                                         const JsonValue& pipeline, std::vector<std::string>& warnings,
                                         JsonArray& unsupported);

// Appends the join of one "$lookup" value and, after it, the joins of its
// nested lookups.
void collect_lookup(const Schema& schema, const Registry& registry, const JsonValue& lookup,
                    std::optional<size_t> parent, const std::vector<std::string>& parent_path,
                    const std::vector<bool>& parent_ones, std::vector<Join>& joins,
                    std::vector<std::string>& warnings);

// The conditions of a lookup's sub-pipeline other than the correlation
// between parent and child, which the join's ON clause states.
std::optional<JsonValue> lookup_extra_condition(const JsonValue& stages);

// The aggregate column a "$lookup" named "_<column>" computes, when the
// column and its relation exist.
std::optional<ComputeAgg> resolve_compute_agg(const Schema& schema, std::string_view as, const JsonValue& lookup);

}  // namespace velmora
