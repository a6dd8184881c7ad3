#pragma once
// One relation joined into an aggregate's SELECT: which relation a "$lookup"
// stage reads, the join's source (the related table, or a window over it
// when the relation is paged) and ON condition, the columns it adds, and the
// ORDER BY items of a sort key at any level, through a joined relation
// where the key names one.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dialect/backend.hpp"
#include "dialect/filter.hpp"
#include "dialect/fragment.hpp"
#include "dialect/ir.hpp"
#include "dialect/select/stage_fields.hpp"
#include "types.hpp"

namespace velmora {

class Registry;
struct CommandTarget;
struct Schema;

struct Join {
  std::string relation;
  std::string as;
  std::string model;
  std::string local_field;
  std::string foreign_field;
  // The columns the two fields are stored in, once the target is known.
  std::string local_column;
  std::string foreign_column;
  bool one = false;
  std::optional<size_t> parent;  // none: a relation of the root table
  std::vector<std::string> path;  // the "as" names from the root down to this join
  std::vector<bool> ones;
  std::optional<JsonValue> extra;
  std::optional<JsonValue> sort;
  std::optional<int64_t> skip;
  std::optional<int64_t> limit;
  // The lookup's own "$project" stages: a joined document carries the
  // fields they keep, not every declared field of the related model.
  StageFields fields;
  const Schema* target = nullptr;

  bool windowed() const { return skip.has_value() || limit.has_value(); }
};

// A relation whose rows are matched by element (an array key) or by a whole
// document has no equality join: refused.
void check_join_keys(std::string_view as, const Schema& parent, std::string_view local, const Schema& target,
                     std::string_view foreign);

// The relation named `as`, else one whose model or collection is `from`.
std::optional<Join> resolve_join(const Schema& schema, const Registry& registry, std::string_view as,
                                 std::string_view from);

// The rows one part of the statement reads: the root table (join none) or
// a join, under a table alias.
struct Level {
  const Schema& schema;
  std::string_view alias;
  std::optional<size_t> join;
};

// How one sort key orders rows: by the level's own columns (items without
// parameters), or by a column of a joined relation of that level.
struct KeyOrder {
  std::vector<std::string> items;
  std::optional<size_t> through;
  std::string column;
};

// The statement's joins and what every rendering of them shares.
class JoinSet {
 public:
  JoinSet(Backend backend, const CommandTarget& target, const std::vector<Join>& joins,
          std::vector<std::string>& warnings)
      : backend_(backend), target_(target), joins_(joins), warnings_(warnings) {}

  // nullopt: the key names no column rows can be ordered by (an unknown
  // field, a whole object or array, a relation that is not joined). Only
  // joins before `visible` are considered.
  std::optional<KeyOrder> classify(const Level& level, std::string_view key, bool descending,
                                   size_t visible) const;
  Fragment order_items(const Level& level, const KeyOrder& order, bool descending) const;

  // " LEFT JOIN {source} r{i} ON ...". A `gate`, when given, is a condition
  // on the parent row outside which the join matches nothing.
  Fragment join_clause(size_t i, std::string_view parent_alias, std::string_view gate = {}) const;
  // The ORDER BY items that give join i's rows in the relation's own order.
  Fragment child_order(size_t i, JsonArray& unsupported) const;
  // Join i's select items and row columns.
  void select_columns(size_t i, std::vector<Fragment>& items, std::vector<RowCol>& columns) const;

  static std::string alias_of(size_t i);

 private:
  Fragment source(size_t i) const;
  Fragment on(size_t i, std::string_view alias, std::string_view parent_alias, std::string_view gate = {}) const;
  Fragment window_order(size_t i) const;
  Fragment through_join(size_t j, std::string_view parent_alias, std::string_view column, bool descending) const;

  Backend backend_;
  const CommandTarget& target_;
  const std::vector<Join>& joins_;
  std::vector<std::string>& warnings_;
};

// The warning and the "sortField" entry for a sort key left to the host.
void report_unsortable(const std::string& field, std::vector<std::string>& warnings, JsonArray& unsupported);

// The filter mapping of a table read with its relations joined: a relation
// or a computed column is no column of the table, so a condition on it is
// refused instead of failing on the server.
ColumnMapping stored_columns(const Schema& schema);

}  // namespace velmora
