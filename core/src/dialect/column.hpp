#pragma once
// How a model's field paths map to the columns of its table: a declared
// scalar field is a column of its own name, an "array" or "object" field
// one column of JSON text, and a dotted path below such a field a path
// inside that column. Undeclared names map to a column of the same name.
// "_id" is the table's key column, which only a table the host already had
// (a model with "primaryKey") names otherwise.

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
  // Whether the table's "__present" list tells a missing field from a null
  // one; without the list a NULL column is a missing field.
  bool presence_listed = true;
};

ColumnRef field_column_ref(const Schema& schema, std::string_view path);
// The column a top-level field is stored in.
std::string_view column_name(const Schema& schema, std::string_view field);
// A model with "primaryKey" needs exactly one key column: without it the
// rows of a result could not be told apart. Refused otherwise.
void check_row_key(const Schema& schema);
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
