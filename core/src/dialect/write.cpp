/*
 * Prepares fields and values for SQL writes. bind_value and check_column_value hold each scalar to
 * its declared kind, and check_written_field refuses field names no column can hold. The other
 * helpers build the RETURNING column list and its row shape, a WHERE fragment over alias t, quoted
 * column lists and the comma-framed "__present" text.
 */
#include "dialect/write.hpp"

#include <cmath>

#include "dialect/column.hpp"
#include "dialect/filter.hpp"
#include "dialect/select.hpp"
#include "error.hpp"
#include "schema/definition.hpp"
#include "text.hpp"

namespace velmora {
namespace {

constexpr std::string_view kDottedWrite =
    "SQL 后端不支持写入嵌套路径 \"{}\"（点号字段无法按文档语义写入列）：拒绝静默丢弃";
constexpr std::string_view kUndeclaredWrite =
    "SQL 后端无法写入未声明字段 \"{}\"（表中没有对应列）：请在 schema 的 fields 中声明该字段，拒绝静默丢弃";
constexpr std::string_view kCommaKey = "字段 \"{}\" 含逗号：__present 列无法精确记录其存在性，拒绝写入";
constexpr std::string_view kCompositeValue = "字段 \"{}\" 是标量列，无法写入数组或对象值：拒绝翻译";
constexpr std::string_view kWrongKind = "字段 \"{}\" 声明为 {} 类型，不能写入 {}：拒绝翻译";
constexpr std::string_view kFraction = "字段 \"{}\" 是整数列，不能写入非整数 {}（后端会舍入）：拒绝翻译";

}  // namespace

JsonValue bind_value(const Schema& schema, std::string_view field, const JsonValue& value) {
  // Null passes before any kind check. JSON fields bind as their text, so arrays and objects are
  // accepted only for those fields.
  if (value.is_null()) return value;
  if (is_json_field(schema, field)) return json_text(value);
  if (value.is_array() || value.is_object()) fail(kCompositeValue, {field});
  check_column_value(schema, field, value);
  return value;
}

// The column keeps only values of its declared kind: a backend would reject
// another one, convert it (MySQL reads "abc" as 0) or, on SQLite, keep it
// in a column that reads back as its type. An integer column would round a
// fraction.
void check_column_value(const Schema& schema, std::string_view field, const JsonValue& value) {
  const std::optional<JsonKind> kind = stored_kind(schema, field);
  // A field without a stored kind is bound unchecked.
  if (!kind) return;
  // Every kind other than Boolean or String accepts numbers only.
  const bool fits = *kind == JsonKind::Boolean ? value.is_boolean()
                    : *kind == JsonKind::String ? value.is_string()
                                                : value.is_number();
  if (!fits) fail(kWrongKind, {field, schema.field(field)->type, json_text(value)});
  if (value.is_number_float() && stores_integers(schema, field)) {
    const double d = value.get<double>();
    // 3.0 passes because it equals its truncation, while 3.5 is refused.
    if (d != std::trunc(d)) fail(kFraction, {field, json_text(value)});
  }
}

void check_written_field(const Schema& schema, std::string_view field) {
  // Checks run in this order: a dotted path, then an undeclared field (with "_id" exempt), then a
  // comma. "a.b" is refused as dotted even when undeclared.
  if (field.find('.') != std::string_view::npos) fail(kDottedWrite, {field});
  if (field != "_id" && schema.field(field) == nullptr) fail(kUndeclaredWrite, {field});
  // Keys in "__present" are framed by commas, so "a,b" would read back as two keys.
  if (field.find(',') != std::string_view::npos) fail(kCommaKey, {field});
}

// "_id" comes first, then the declared fields with "_id" skipped, and "__present" last; the extra
// two slots hold those two.
std::vector<std::string> returning_cols(const Schema& schema) {
  std::vector<std::string> cols;
  cols.reserve(schema.fields.size() + 2);
  cols.emplace_back("_id");
  // The field table iterates in byte order.
  for (const auto& [name, field] : schema.fields) {
    if (name != "_id") cols.push_back(name);
  }
  cols.emplace_back("__present");
  return cols;
}

RowShape returning_shape(const Schema& schema, const std::vector<std::string>& columns) {
  RowShape shape;
  shape.present = "__present";
  for (const auto& name : columns) {
    // "__present" is recorded as the shape's presence column rather than as a value column.
    if (name == "__present") continue;
    RowCol col = RowCol::scalar(name, {name});
    if (is_json_field(schema, name)) {
      col.json = true;
    } else {
      col.bool_ = field_is_bool(schema, name);
    }
    shape.columns.push_back(std::move(col));
  }
  return shape;
}

Fragment where_of(Backend backend, const Schema& schema, const JsonValue& filter) {
  Ctx ctx(backend, "t", schema_columns(schema), nullptr);
  Fragment where = Ctx::root(ctx, filter);
  // A filter with no condition gives an empty fragment instead of a bare " WHERE ".
  if (where.empty()) return where;
  Fragment out(" WHERE ");
  out += std::move(where);
  return out;
}

// For example, names {a, b} with prefix "t." give t.a and t.b, each name quoted for the backend
// and joined by ", ".
std::string quote_join(Backend backend, const std::vector<std::string>& names, std::string_view prefix) {
  std::string out;
  for (const auto& name : names) {
    if (!out.empty()) out += ", ";
    out += prefix;
    out += quote_ident(backend, name);
  }
  return out;
}

// "a" becomes ",a,", the form in which a key appears inside present_list's output.
std::string framed_key(std::string_view key) { return concat({",", key, ","}); }

std::string present_list(const std::vector<std::string_view>& keys) {
  // Keys {a, b} give ",a,b,". No keys give ",,", which keeps the framing.
  if (keys.empty()) return ",,";
  std::string out;
  for (auto key : keys) {
    out.push_back(',');
    out += key;
  }
  out.push_back(',');
  return out;
}

}  // namespace velmora
