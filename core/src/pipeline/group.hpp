#pragma once
// Grouped queries: the root argument group turns a query into grouped
// aggregates. Grouping is not planned yet, so a present group argument is
// refused rather than ignored.

#include "pipeline/ast.hpp"
#include "permission.hpp"
#include "schema/definition.hpp"
#include "types.hpp"

namespace velmora {

class Access;

namespace group {

// The present (non-null) root arguments a grouped pipeline is built from.
struct GroupArgs {
  const JsonValue* condition = nullptr;
  const JsonValue* having = nullptr;
  const JsonValue* sort = nullptr;
  const JsonValue* skip = nullptr;
  const JsonValue* limit = nullptr;
};

// The whole pipeline of a grouped query. The group keys and aggregate
// fields are judged for the caller before this is reached
// (ReadAccess::require_readable with Named::Group).
JsonArray grouped_pipeline(const Schema& schema, const JsonValue& group, const Ast& ast, const GroupArgs& args,
                           const Access& access);

}  // namespace group
}  // namespace velmora
