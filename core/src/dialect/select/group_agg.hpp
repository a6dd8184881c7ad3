#pragma once
// "aggregate" with a "$group" stage: one grouped SELECT. GROUP BY over the
// group keys, aggregate functions for the accumulators, the filters before
// the group as WHERE, those after it as HAVING, then ORDER BY and
// LIMIT/OFFSET. Each row folds back into the document the pipeline gives
// for that group.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dialect/backend.hpp"
#include "dialect/ir.hpp"
#include "types.hpp"

namespace velmora {

struct CommandTarget;
struct Scan;

namespace group_agg {

struct GroupKey {
  std::string output;  // its name: the field, or its dotted place inside an object "_id"
  std::string field;   // the field path it groups by
  std::vector<std::string> id_path;  // its place inside "_id"; empty when "_id" is this key
};

enum class AggKind : uint8_t { CountRows, CountField, Sum, Avg, Min, Max };

struct GroupAggCol {
  std::string output;
  AggKind kind;
  std::string field;  // empty for CountRows
};

struct GroupSpec {
  std::vector<GroupKey> keys;
  std::vector<GroupAggCol> aggs;
};

GroupSpec parse_group(const JsonValue& value);

// One accumulator over a column expression (none for CountRows), computed
// as the document database computes it over the group's documents.
struct AggSql {
  std::string expr;
  bool boolean = false;  // a boolean minimum or maximum
  std::optional<JsonKind> kind;  // the kind of value it holds, when it holds one
};
AggSql agg_sql(Backend backend, AggKind kind, const std::string& column, std::optional<JsonKind> stored);
// Appends the keys of an "_id" value: "$field", or an object of them
// (nested objects name dotted places).
void flatten_id(const JsonValue& value, const std::string& prefix, std::vector<std::string>& place,
                std::vector<GroupKey>& keys);

}  // namespace group_agg

// The statement of a pipeline whose stage `group_at` is a "$group";
// `before` is the scan of the stages ahead of it.
// The relations a key passes through are joined as the scan found their
// lookups, with the conditions those carry.
SqlStmt translate_group(Backend backend, const CommandTarget& target, const Scan& before, const JsonValue& pipeline,
                        size_t group_at, std::vector<std::string>& warnings);

}  // namespace velmora
