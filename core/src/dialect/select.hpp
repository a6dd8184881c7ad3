#pragma once
// The read half of the translation: a read command becomes SELECT
// statements. Also the LIMIT/OFFSET text and the projection helpers that
// every SELECT builder shares.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dialect/filter.hpp"
#include "dialect/ir.hpp"
#include "types.hpp"

namespace velmora {

class Registry;
struct Schema;

// The model a command reads or writes and the table it names: the
// command's own namespace, when it carries one, wins over the schema's.
struct CommandTarget {
  const Schema& schema;
  std::string table;
};

CommandTarget locate_target(Backend backend, const JsonValue& cmd, const Registry& registry);

std::vector<SqlStmt> translate_select(Backend backend, const JsonValue& cmd, const Registry& registry,
                                      std::vector<std::string>& warnings, JsonArray& unsupported);

// The text begins with a space; each bound value advances the counter.
std::pair<std::string, JsonArray> limit_offset_sql(Backend backend, std::optional<int64_t> limit, int64_t skip,
                                                   size_t& counter);

// $skip and $limit stages folded into one OFFSET and LIMIT in the order the
// stages run: [{"$limit": 5}, {"$skip": 2}] keeps the third to fifth row.
struct Paging {
  int64_t skip = 0;
  std::optional<int64_t> limit;

  void add_skip(int64_t n);
  void add_limit(int64_t n);
};

// The count of a $skip or $limit stage: a non-negative integer (an integral
// double counts; counts beyond the 64-bit range saturate). Anything else is
// refused: ignoring it would read more rows than the pipeline.
int64_t paging_count(std::string_view op, const JsonValue& value);

// A projection value that includes its key: true, or an integer other than 0.
bool projection_includes(const JsonValue& value);

// The included names in byte order; every declared field when the
// projection is not an object or only excludes.
std::vector<std::string> projection_fields(const Schema& schema, const JsonValue* projection);
void check_projection_supported(const Schema& schema, const JsonValue* projection, const ColumnMapping& column_of);
// f for {"$cond": [{"$eq": [{"$ifNull": ["$f", any]}, null]}, 0, 1]}.
std::optional<std::string> count_field_pattern(const JsonValue& expression);

// The column mapping of a statement over one schema.
ColumnMapping schema_columns(const Schema& schema);

}  // namespace velmora
