#pragma once
// Relation lookups: one "$lookup" stage per selected relation, carrying its
// join condition, the caller's row restrictions on the target, its own
// condition, order, paging, projection and nested relations; and the lookups
// behind relation-aggregate computed columns.

#include <set>
#include <string>
#include <string_view>

#include "pipeline/ast.hpp"
#include "permission.hpp"
#include "schema/definition.hpp"
#include "types.hpp"

namespace velmora {

class Access;
class Registry;

inline constexpr std::string_view kRelationNotDefined = "关系 \"{}\" 未在 schema \"{}\" 中定义";

// Lookups enclosing one another, and those of them that page.
inline constexpr int kMaxLookupDepth = 10;
inline constexpr int kMaxT2qLookupDepth = 3;
inline constexpr int kMaxPagedLookupDepth = 4;

// A relation-aggregate column: computed by the pipeline, not by a function.
inline bool is_relation_agg(const ComputeDef& compute) { return compute.agg && !compute.is_fn && !compute.is_async; }
// Whether a selected field or sort key names the column or a path below it.
inline bool names_column(std::string_view key, std::string_view column) {
  return key.starts_with(column) && (key.size() == column.size() || key[column.size()] == '.');
}

// The value of the lookup's let variable: the source's local field (an
// array local field falls back to [] when the value is not an array).
JsonValue rel_let_expr(std::string_view field, bool is_array);
// The join condition of a sub-pipeline: the target's foreign field equals
// (or, for an array local field, is one of) the let variable.
JsonValue rel_match_expr(std::string_view foreign, std::string_view var, bool is_array);
bool is_array_local_field(const Schema& schema, std::string_view field);

// {"$lookup": {"as", "from": the target's collection, "let": {var: let},
// "pipeline"}}.
JsonValue lookup_stage(const Schema& target, std::string_view var, JsonValue let, JsonArray pipeline,
                       std::string_view as);

// {"$unwind": {"path": "$<relation>", "preserveNullAndEmptyArrays": true}},
// which follows the lookup of a to-one relation.
JsonValue unwind_stage(std::string_view relation);

// The only condition of the list, or their "$and".
JsonValue match_all(JsonArray list);

// The lookup of relation `name` of `source` (definition `def`, target
// `target`), `depth` lookups deep, `paged_depth` of them paged.
// The nesting limits of relation lookups, for a relation below `depth`
// others of which `paged_depth` page their documents.
void check_lookup_depth(const Registry& registry, int depth, int paged_depth, bool paged);
// Whether a relation's arguments page its documents: a skip or a limit
// (the one text2query forces included).
bool relation_paged(const RelAst& rel, const JsonValue& params, const Registry& registry);
// The checks of a relation's own condition, where it is matched against the
// related documents.
void check_relation_condition(std::string_view name, const Schema& target, const JsonValue& condition, bool t2q);

JsonValue build_lookup(std::string_view name, const RelAst& rel, const JsonValue& params, const RelationDef& def,
                       const Schema& target, const Schema& source, int depth, int paged_depth,
                       const Access& access);

// One lookup per selected relation-aggregate column of the schema, then one
// "$addFields" computing them.
JsonArray build_agg_stages(const Schema& schema, const Access& access,
                           const std::set<std::string, std::less<>>& selected);

// Relation-aggregate columns are computed after sorting and paging (and
// never inside relation lookups), so a sort on one cannot take effect.
void refuse_sort_on_agg_columns(const Schema& schema, const JsonValue& sort);

}  // namespace velmora
