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

class Access;

namespace relation_filter {

// The lookups that evaluate the relation predicates, in order, and the
// condition rewritten to test their outputs.
struct RelationFilterPlan {
  JsonArray stages;
  JsonValue match;
};

// No plan when the condition holds no relation predicate: the caller then
// matches on the condition as it is.
// The fields a predicate names are judged for the caller before this is
// reached (access/read.hpp, ReadAccess::require_readable).
std::optional<RelationFilterPlan> plan(const Schema& schema, const Access& access, const JsonValue& condition);

}  // namespace relation_filter
}  // namespace velmora
