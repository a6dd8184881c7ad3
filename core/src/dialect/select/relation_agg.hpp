#pragma once
// Relation-aggregate predicates in SQL. The pipeline expresses "parents whose
// related rows satisfy an aggregate condition" as a "$lookup" named
// "__rp<i>__<relation>" that groups the related documents and tests the
// group, followed by a filter on "<as>.0" with {"$exists": bool}. Here each
// such lookup becomes a correlated EXISTS (or NOT EXISTS) subquery with
// GROUP BY and HAVING, and the filter's marker is replaced by it. A nested
// relation of the related rows ("__rn<j>__<relation>") becomes an EXISTS
// inside it.

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "dialect/backend.hpp"
#include "dialect/filter.hpp"
#include "dialect/fragment.hpp"
#include "dialect/select/group_agg.hpp"
#include "types.hpp"

namespace velmora {

class Registry;
struct CommandTarget;
struct Schema;

namespace relation_agg {

// A relation of the related rows, used inside a predicate.
struct SqlNested {
  std::string as;
  std::string relation;
  const Schema* target = nullptr;
  std::string local_field;
  std::string foreign_field;
  std::optional<JsonValue> extra;  // the conditions of its own lookup
  std::optional<JsonValue> moved;  // the conditions on it taken out of the child condition
};

struct SqlRelPredicate {
  std::string as;
  std::string relation;
  std::string local_field;
  std::string foreign_field;
  const Schema* child = nullptr;
  std::optional<JsonValue> child_condition;
  std::vector<SqlNested> nested;
  std::vector<std::pair<std::string, group_agg::AggSql>> accumulators;  // output name -> expression
  JsonValue having;
};

SqlRelPredicate parse(const JsonValue& lookup, const Schema& schema, const Registry& registry, Backend backend);

// "[NOT ]EXISTS (SELECT 1 FROM <child> c WHERE c.<foreign> = <parent>.<local>
// [AND ...] GROUP BY c.<foreign> HAVING ...)".
Fragment exists_clause(Backend backend, const CommandTarget& target, std::string_view parent_alias,
                       const SqlRelPredicate& predicate, bool negate, std::vector<std::string>* warnings);

// The SQL aggregate of one accumulator of the predicate's "$group".
group_agg::AggSql acc_to_sql(const JsonValue& accumulator, Backend backend, const Schema& child);

// The resolver of a filter over the root table (alias t): a key "<as>.0"
// of one of the predicates becomes its EXISTS clause; any other key that
// starts with "__rp" is refused, never read as a column.
RelPredResolver pred_resolver(Backend backend, const CommandTarget& target,
                              std::span<const SqlRelPredicate> predicates);

}  // namespace relation_agg
}  // namespace velmora
