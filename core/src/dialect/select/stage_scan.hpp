#pragma once
// The stages of an aggregate pipeline read into what the SELECT needs: the
// filters, the sort keys, the paging, the projection, the relations to join
// and the aggregate columns to compute. A stage that the statement could not
// render exactly is refused here, before anything is assembled.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dialect/backend.hpp"
#include "dialect/select.hpp"
#include "dialect/select/lookup_join.hpp"
#include "dialect/select/relation_agg.hpp"
#include "dialect/select/stage_fields.hpp"
#include "types.hpp"

namespace velmora {

class Registry;
struct CommandTarget;
struct Schema;

// A filter or an order after paging: SQL filters and orders before it pages.
inline constexpr std::string_view kAfterPaging =
    "SQL 后端无法翻译位于 $skip/$limit 之后的 {} 阶段：SQL 先过滤、排序再分页，拒绝返回与管道不同的文档";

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

struct SortKey {
  std::string key;
  bool descending;
  KeyOrder order;
};

// A "$match" before any group, how many relation predicates' lookups come
// before it (it may test only those) and where it stands among the stages
// that reshape the documents.
struct ScanFilter {
  const JsonValue* value;
  size_t predicates;
  size_t fields_at;
};

struct Scan {
  std::vector<ScanFilter> filters;
  std::vector<SortKey> sort;  // the keys of the last $sort first
  Paging paging;
  bool paged = false;
  const JsonValue* projection = nullptr;
  StageFields fields;
  std::vector<Join> joins;
  std::vector<ComputeAgg> aggs;
  std::vector<relation_agg::SqlRelPredicate> predicates;
  // The index of a "$group" stage: the scan stops there, and the stages
  // after it are the group's (dialect/select/group_tail.hpp).
  std::optional<size_t> group_at;
};

Scan scan_stages(Backend backend, const JsonValue& pipeline, const CommandTarget& target, const Registry& registry,
                 std::vector<std::string>& warnings, JsonArray& unsupported);

// " WHERE ..." of the filters over the root table (alias t); empty when none
// of them renders a condition. A relation predicate's marker becomes its
// EXISTS subquery.
Fragment scan_where(Backend backend, const CommandTarget& target, const Scan& scan,
                    std::vector<std::string>& warnings);

// Appends the join of one "$lookup" value and, after it, the joins of its
// nested lookups.
void collect_lookup(const Schema& schema, const Registry& registry, const JsonValue& lookup,
                    std::optional<size_t> parent, const std::vector<std::string>& parent_path,
                    const std::vector<bool>& parent_ones, std::vector<Join>& joins,
                    std::vector<std::string>& warnings);

// The conditions of a lookup's sub-pipeline other than the correlation
// between parent and child (the local field, bound by "let", equal to the
// foreign field), which the join's ON clause states. Any other "$expr"
// that reads the parent's variables has no translation: refused.
std::optional<JsonValue> lookup_extra_condition(const JsonValue& lookup, std::string_view as,
                                                std::string_view local, std::string_view foreign);
// The same over some of the lookup's stages (those ahead of a group).
std::optional<JsonValue> lookup_extra_condition(const JsonValue& lookup, const JsonValue& stages, std::string_view as,
                                                std::string_view local, std::string_view foreign);

// The aggregate column a "$lookup" named "_<column>" computes, when the
// column and its relation exist.
std::optional<ComputeAgg> resolve_compute_agg(const Schema& schema, std::string_view as, const JsonValue& lookup);

}  // namespace velmora
