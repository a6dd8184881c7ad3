/*
 * Holds the SELECT helpers that every statement builder shares. limit_offset_sql writes the paging
 * clause with its numbers bound. Paging and paging_count turn $skip and $limit stages into one
 * skip and one limit, refusing counts that are not non-negative integers. projection_includes,
 * projection_fields and check_projection_supported decide which fields a projection keeps and
 * refuse kept fields that have no column. count_field_pattern recognises one $cond shape and
 * returns its field name.
 */
#include "dialect/select.hpp"

#include <algorithm>
#include <cmath>

#include "dialect/select/lookup_join.hpp"
#include "error.hpp"
#include "schema/definition.hpp"
#include "text.hpp"

namespace velmora {
namespace {

// Format passed to fail by paging_count, filled with the stage name and the value's JSON text.
constexpr std::string_view kPagingCount = "{} 的取值 {} 不是非负整数：SQL 后端拒绝静默忽略或改写分页";
constexpr std::string_view kProjectionUnmapped =
    "SQL 后端不支持投影字段 \"{}\"（未声明字段；D2：绝不静默返回残缺结果）";

}  // namespace

ColumnMapping schema_columns(const Schema& schema) {
  // The lambda holds the schema by reference, so the mapping must not outlive the schema.
  return [&schema](std::string_view name) -> std::optional<ColumnRef> { return field_column_ref(schema, name); };
}

Fragment limit_offset_sql(Backend backend, std::optional<int64_t> limit, int64_t skip) {
  const Dialect& d = dialect(backend);
  Fragment out;
  if (limit) {
    out += " LIMIT ";
    out.bind(*limit);
  } else if (skip > 0 && !d.no_limit.empty()) {
    out += concat({" LIMIT ", d.no_limit});
  }
  if (skip > 0) {
    out += " OFFSET ";
    out.bind(skip);
  }
  return out;
}

bool projection_includes(const JsonValue& value) {
  // Floats, strings and null all count as not included, so 1.0 excludes its key.
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_unsigned()) return value.get<uint64_t>() != 0;
  if (value.is_number_integer()) return value.get<int64_t>() != 0;
  return false;
}

void Paging::add_skip(int64_t n) {
  // Saturates at INT64_MAX instead of overflowing. A skip after a limit also uses up that limit:
  // limit 5 then skip 2 gives skip 2 and limit 3, and skip 7 gives limit 0.
  skip = skip > INT64_MAX - n ? INT64_MAX : skip + n;
  if (limit) *limit = *limit > n ? *limit - n : 0;
}

// A later limit can only shrink the window: limit 5 then limit 10 keeps 5.
void Paging::add_limit(int64_t n) { limit = limit ? std::min(*limit, n) : n; }

int64_t paging_count(std::string_view op, const JsonValue& value) {
  if (value.is_number_unsigned()) {
    const uint64_t n = value.get<uint64_t>();
    return n > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(n);
  }
  if (value.is_number_integer() && value.get<int64_t>() >= 0) return value.get<int64_t>();
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // 9223372036854775807.0 rounds to 2^63, so every double at or above it saturates before the
    // cast could overflow. For example, 3.0 gives 3 and -0.0 gives 0, while 2.5 and NaN fall
    // through.
    if (d >= 0 && d == std::trunc(d)) return d >= 9223372036854775807.0 ? INT64_MAX : static_cast<int64_t>(d);
  }
  // Negative, fractional, non-numeric and NaN values all reach this call.
  fail(kPagingCount, {op, json_text(value)});
}

std::vector<std::string> projection_fields(const Schema& schema, const JsonValue* projection) {
  std::vector<std::string> out;
  if (projection != nullptr && projection->is_object()) {
    for (const auto& [key, value] : projection->get_ref<const JsonObject&>()) {
      if (projection_includes(value)) out.push_back(key);
    }
  }
  // An object that includes nothing, null, or a non-object projection all fall back to every
  // declared field.
  if (out.empty()) {
    out.reserve(schema.fields.size());
    for (const auto& [name, field] : schema.fields) out.push_back(name);
  }
  return out;
}

void check_projection_supported(const Schema& schema, const JsonValue* projection, const ColumnMapping& column_of) {
  if (projection == nullptr || !projection->is_object()) return;
  for (const auto& [key, value] : projection->get_ref<const JsonObject&>()) {
    // _id, relations and computed fields are resolved elsewhere, and excluded keys never fail.
    // Only plain included keys must map to a column.
    if (!projection_includes(value) || key == "_id" || schema.relation(key) || schema.compute(key)) continue;
    if (!column_of(key)) fail(kProjectionUnmapped, {key});
  }
}

std::optional<std::string> count_field_pattern(const JsonValue& expression) {
  const JsonValue* cond = member(expression, "$cond");
  if (cond == nullptr || !cond->is_array() || cond->size() != 3) return std::nullopt;
  const JsonValue* eq = member((*cond)[0], "$eq");
  // The second $eq operand must be the literal null. Operands beyond the second are not checked.
  if (eq == nullptr || !eq->is_array() || eq->size() < 2 || !(*eq)[1].is_null()) return std::nullopt;
  const JsonValue* if_null = member((*eq)[0], "$ifNull");
  if (if_null == nullptr || !if_null->is_array() || if_null->empty()) return std::nullopt;
  const JsonValue& field = (*if_null)[0];
  if (!field.is_string() || !field.get_ref<const std::string&>().starts_with('$')) return std::nullopt;
  const auto is_int = [](const JsonValue& v, int64_t n) {
    // Floats do not match, so 0.0 and 1.0 in place of 0 and 1 reject the pattern.
    return (v.is_number_unsigned() || v.is_number_integer()) && v.get<int64_t>() == n;
  };
  if (!is_int((*cond)[1], 0) || !is_int((*cond)[2], 1)) return std::nullopt;
  // Drops the leading '$': "$price" gives "price".
  return field.get_ref<const std::string&>().substr(1);
}

}  // namespace velmora
