#pragma once
// Relation filters: condition members keyed by a relation name, which
// constrain a document through its related documents ("has an unpaid
// order", "no post", "orders summing to 100 or more"). Each predicate
// becomes one lookup that groups the related documents the caller may read
// and yields a row only when the predicate holds; the condition is rewritten
// to test that lookup's output for emptiness.
//
// Three forms: plain ({"orders": {"status": "paid"}}: at least one related
// document matches), shorthand ({"orders": {"$count": {"$gt": 2}}}, with an
// optional "$filter") and main ({"orders": {"filter", "agg", "having"}}).
// A filter may reach one relation further ("items.sku"): the related
// document must have a nested related document matching it.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pipeline/group.hpp"
#include "schema/definition.hpp"
#include "types.hpp"

namespace velmora {

class Access;

namespace relation_filter {

// A relation of the predicate's related model, named in its filter.
struct NestedRelFilter {
  std::string relation;
  std::string as;  // "__rn<j>__<relation>"
  std::string model;
  const Schema* target = nullptr;  // the model, as registered
  std::string local_field;
  std::string foreign_field;
  JsonValue condition;  // keys relative to the nested model
};

struct RelPredicate {
  std::string relation;
  std::string as;  // "__rp<i>__<relation>"
  std::string model;
  const Schema* target = nullptr;  // the model, as registered
  std::string local_field;
  std::string foreign_field;
  std::vector<NestedRelFilter> nested;
  std::vector<std::pair<std::string, group::AggDef>> aggregates;
  JsonValue having;
  std::optional<JsonValue> filter;
  // The rewritten condition demands that the lookup yields nothing.
  bool negated = false;
};

// The lookups that evaluate the predicates, in order, the predicates, and
// the condition rewritten to test the lookups' outputs. The removal planner
// runs the same stages to find the documents a write touches.
struct RelationFilterPlan {
  JsonArray stages;
  std::vector<RelPredicate> predicates;
  JsonValue match;
};

// No plan when the condition holds no relation predicate: the caller then
// matches on the condition as it is. The caller must be able to read each
// relation, its related model and every field a predicate filters or
// aggregates on; the related documents counted are only those it may read.
std::optional<RelationFilterPlan> plan(const Schema& schema, const Access& access, const JsonValue& condition);

}  // namespace relation_filter
}  // namespace velmora
