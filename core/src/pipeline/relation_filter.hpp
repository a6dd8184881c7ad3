#pragma once
// Relation filters: condition members keyed by a relation name, which
// constrain a document through its related documents. The planner finds them
// and will turn each into a lookup plus an existence test; until that exists
// such a condition is refused, never passed on as a plain match.

#include <optional>

#include "permission.hpp"
#include "schema/definition.hpp"
#include "types.hpp"

namespace velmora {

class Registry;

namespace relation_filter {

// The lookups that evaluate the relation predicates, in order, and the
// condition rewritten to test their outputs.
struct RelationFilterPlan {
  JsonArray stages;
  JsonValue match;
};

// No plan when the condition holds no relation predicate: the caller then
// matches on the condition as it is.
std::optional<RelationFilterPlan> plan(const Schema& schema, const Registry& registry, const Context* ctx,
                                       const JsonValue& condition);

}  // namespace relation_filter
}  // namespace velmora
