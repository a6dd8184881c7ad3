#pragma once
// Grouped queries: the root argument group {"by": [keys], "agg": {alias:
// {operator: field}}} turns a query into one row per group, carrying only
// the selected group keys and aggregate aliases. A having condition filters
// the groups; sort, skip and limit apply to them.
//
// Stage order: [a lookup and $unwind per to-one relation a key passes
// through], [$match condition], $group, [$facet and $replaceRoot: one row
// even without documents, when there are no keys], [$match having], [$sort],
// [$skip], [$limit], $project.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pipeline/ast.hpp"
#include "schema/definition.hpp"
#include "types.hpp"

namespace velmora {

class Access;
class Registry;

namespace group {

// One aggregate: "$count", "$sum", "$avg", "$min" or "$max" over a field;
// no field only for {"$count": "*"}.
struct AggDef {
  std::string op;
  std::optional<std::string> field;
};

struct GroupSpec {
  std::vector<std::string> by;  // in the given order, without duplicates
  std::vector<std::pair<std::string, AggDef>> aggregates;  // in byte order of the aliases

  bool is_key(std::string_view name) const;
  bool is_alias(std::string_view name) const;
};

// The present (non-null) root arguments a grouped pipeline is built from.
struct GroupArgs {
  const JsonValue* condition = nullptr;
  const JsonValue* having = nullptr;
  const JsonValue* sort = nullptr;
  const JsonValue* skip = nullptr;
  const JsonValue* limit = nullptr;
};

GroupSpec parse(const Schema& schema, const JsonValue& group, const Registry& registry);

// A having condition names only group keys and aggregate aliases, through
// "$and", "$or" and "$nor".
void validate_having(const GroupSpec& spec, const JsonValue& having);

// The accumulator of one aggregate: a count of documents, of documents
// whose field is present and not null, or $sum/$avg/$min/$max of the field.
JsonValue acc_expr(const AggDef& def);

// The whole pipeline of a grouped query. The group keys and aggregate
// fields are judged for the caller before this is reached
// (ReadAccess::require_readable with Named::Group); the related model a key
// passes through reads only the rows the caller may read.
JsonArray grouped_pipeline(const Schema& schema, const JsonValue& group, const Ast& ast, const GroupArgs& args,
                           const Access& access);

// The keys of a grouped query's sort that name fields rather than aggregate
// aliases (the caller must be able to read those).
JsonValue sort_fields(const JsonValue& group, const JsonValue& sort);

// The stages that count the groups of a grouped pipeline: the pipeline up
// to its having, then {"$count": name}.
JsonArray count_stages(const JsonArray& grouped, std::string_view name);

}  // namespace group
}  // namespace velmora
