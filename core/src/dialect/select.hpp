#pragma once
// What every SELECT builder shares: the LIMIT/OFFSET text, paging, the
// projection helpers and the column mapping of a statement over one schema.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dialect/backend.hpp"
#include "dialect/filter.hpp"
#include "dialect/fragment.hpp"
#include "types.hpp"

namespace velmora {

struct Schema;

// " LIMIT ... OFFSET ..." with the limit and the skip bound; empty for
// neither. Only a skip above 0 counts.
Fragment limit_offset_sql(Backend backend, std::optional<int64_t> limit, int64_t skip);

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
