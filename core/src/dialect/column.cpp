/*
 * Reads a schema's declared field types to decide how a field path is stored and compared.
 * field_column_ref does the full mapping for query translation. The smaller helpers each answer
 * one question through the same schema.field lookup and answer no for an undeclared name, except
 * that plain_column accepts "_id".
 */
#include "dialect/column.hpp"

#include "error.hpp"
#include "schema/definition.hpp"
#include "text.hpp"

namespace velmora {
namespace {

constexpr std::string_view kNoRowKey =
    "表 {} 没有单列主键（primaryKey = {}）：SQL 结果无法区分各行对应的文档，拒绝翻译";

bool is_integer_type(std::string_view declared) {
  const std::string type = ascii_lower(declared);
  return type == "int" || type == "integer" || type == "long";
}

std::optional<JsonKind> kind_stored_as(std::string_view declared) {
  // Lower-cased, so "Integer" and "LONG" read as Number; types such as "date" or "array" name no
  // single kind.
  const std::string type = ascii_lower(declared);
  if (type == "string" || type == "text") return JsonKind::String;
  if (type == "boolean" || type == "bool") return JsonKind::Boolean;
  for (std::string_view number : {"int", "integer", "long", "float", "double", "number", "decimal"}) {
    if (type == number) return JsonKind::Number;
  }
  return std::nullopt;
}

bool is_json_type(std::string_view type) { return type == "array" || type == "object"; }

}  // namespace

bool is_json_field(const Schema& schema, std::string_view name) {
  const FieldDef* field = schema.field(name);
  return field != nullptr && is_json_type(field->type);
}

std::optional<JsonKind> stored_kind(const Schema& schema, std::string_view name) {
  const FieldDef* field = schema.field(name);
  return field != nullptr ? kind_stored_as(field->type) : std::nullopt;
}

bool stores_integers(const Schema& schema, std::string_view name) {
  const FieldDef* field = schema.field(name);
  return field != nullptr && is_integer_type(field->type);
}

std::string_view column_name(const Schema& schema, std::string_view field) {
  return field == "_id" ? schema.id_column() : field;
}

void check_row_key(const Schema& schema) {
  // Passes with no primaryKey or with exactly one column; two or more, or an empty list, are
  // refused. E.g. ["a","b"] appears in the message as compact JSON.
  if (!schema.primary_key || schema.primary_key->size() == 1) return;
  JsonValue key = JsonValue::array();
  for (const std::string& column : *schema.primary_key) key.push_back(column);
  fail(kNoRowKey, {schema.collection, json_text(key)});
}

ColumnRef field_column_ref(const Schema& schema, std::string_view path) {
  ColumnRef ref;
  ref.presence_listed = schema.keeps_presence();
  const size_t dot = path.find('.');
  if (dot == std::string_view::npos) {
    ref.column = std::string(column_name(schema, path));
    // An undeclared top-level name stays Plain with no stored kind.
    if (const FieldDef* field = schema.field(path)) {
      if (is_json_type(field->type)) {
        ref.kind = ColumnRef::Kind::Json;
        ref.is_array = field->type == "array";
      } else {
        ref.stored_kind = kind_stored_as(field->type);
      }
    }
    return ref;
  }
  const std::string_view head = path.substr(0, dot);
  // A dot under a field that is not array or object keeps the whole path as one column name:
  // "meta.a" stays the column meta.a.
  if (!is_json_field(schema, head)) {
    ref.column = std::string(path);
    return ref;
  }
  ref.kind = ColumnRef::Kind::JsonPath;
  ref.column = std::string(head);
  std::string_view rest = path.substr(dot + 1);
  // Splits the rest at every dot: "doc.a.b" under object field doc gives column doc and segments
  // a, b.
  while (true) {
    const size_t next = rest.find('.');
    ref.segments.emplace_back(rest.substr(0, next));
    if (next == std::string_view::npos) break;
    rest = rest.substr(next + 1);
  }
  return ref;
}

std::optional<std::string> scalar_column(const Schema& schema, std::string_view path) {
  // Without a dot, find gives npos and the whole path is tested.
  if (is_json_field(schema, path.substr(0, path.find('.')))) return std::nullopt;
  return std::string(path);
}

std::optional<std::string> plain_column(const Schema& schema, std::string_view path) {
  // "_id" is answered before the field lookup, so it maps to the key column even when undeclared.
  if (path == "_id") return std::string(schema.id_column());
  const FieldDef* field = schema.field(path);
  if (field == nullptr || is_json_type(field->type)) return std::nullopt;
  return std::string(path);
}

bool field_is_bool(const Schema& schema, std::string_view name) {
  const FieldDef* field = schema.field(name);
  if (field == nullptr) return false;
  const std::string type = ascii_lower(field->type);
  return type == "boolean" || type == "bool";
}

}  // namespace velmora
