#pragma once
// How a model's field paths map to the columns of its table: a declared
// scalar field is a column of its own name, an "array" or "object" field
// one column of JSON text, and a dotted path below such a field a path
// inside that column. Undeclared names map to a column of the same name.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dialect/backend.hpp"

namespace velmora {

struct Schema;

struct ColumnRef {
  enum class Kind : uint8_t { Plain, Json, JsonPath };
  Kind kind = Kind::Plain;
  std::string column;
  bool is_array = false;              // Json only
  std::vector<std::string> segments;  // JsonPath only
  // Plain only: the one kind of value the declared type stores, if the type
  // names one ("string", "int", "boolean", ...).
  std::optional<JsonKind> stored_kind;
};

ColumnRef field_column_ref(const Schema& schema, std::string_view path);
// The path when its first segment is not a declared array/object field.
std::optional<std::string> scalar_column(const Schema& schema, std::string_view path);
// Column names of a schema that ORDER BY and aggregates may use: a declared
// field that is not an array or object, or "_id".
std::optional<std::string> plain_column(const Schema& schema, std::string_view path);
bool field_is_bool(const Schema& schema, std::string_view name);
// The one kind of value a declared scalar field stores, when its type names one.
std::optional<JsonKind> stored_kind(const Schema& schema, std::string_view name);
// Declared "int", "integer" or "long".
bool stores_integers(const Schema& schema, std::string_view name);
// Declared with the exact type "array" or "object".
bool is_json_field(const Schema& schema, std::string_view name);

}  // namespace velmora
