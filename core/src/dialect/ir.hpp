#pragma once
// The relational backends the SQL translation targets, their text rules,
// how a model field maps to storage, and the statement representation
// handed to the host.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types.hpp"

namespace velmora {

struct Schema;

enum class Backend : uint8_t { MySql, Postgres, Sqlite };

// The output name used in translation results and messages.
constexpr std::string_view backend_name(Backend backend) {
  switch (backend) {
    case Backend::MySql:
      return "mysql";
    case Backend::Postgres:
      return "postgres";
    case Backend::Sqlite:
      return "sqlite";
  }
  return "";
}

// Reads a backend name in any ASCII letter case ("pg" and "postgresql" name
// PostgreSQL). Anything else fails with the unsupported-backend message,
// which repeats the name as given.
Backend parse_backend(std::string_view name);

// ---- Per-backend text rules -------------------------------------------------
// Every place where the backends write SQL differently reads this table, so
// the translators never branch on the backend themselves.

// What the array-contains test binds for a scalar operand.
enum class ContainsParam : uint8_t { JsonText, JsonArrayText, Value };

// The JSON type a typed read of a nested JSON value keeps.
enum class JsonKind : uint8_t { Number, String, Boolean };

struct Dialect {
  std::string_view name;
  char quote;                     // identifier quote, doubled inside a name
  size_t max_ident;               // longest identifier the server keeps intact
  bool ident_limit_in_bytes;      // the limit counts bytes (else characters)
  bool numbered_placeholders;     // $1, $2, ... instead of ?
  bool dollar_paths;              // JSON paths as $.a.b (else {a,b})
  bool exact_number_compare;      // an integer meets a double parameter exactly
  std::string_view json_scalar;   // {column} {path}: a nested value read as a scalar
  std::string_view json_text;     // {column} {path}: a nested value as JSON text
  std::string_view json_type;     // {column} {path}: the type name of a nested value
  std::string_view json_null;     // the type name json_type gives a JSON null
  std::string_view number_types;  // type names of numbers, as an IN list
  std::string_view string_type;
  std::string_view boolean_types;  // as an IN list
  std::string_view json_number;   // {column} {path}: a nested number as a number
  std::string_view json_string;   // {column} {path}: a nested string as text
  std::string_view json_boolean;  // {column} {path}: a nested boolean as a boolean
  std::string_view json_eq;       // {column} {operator} {placeholder}
  std::string_view array_contains;  // {column} {placeholder}
  ContainsParam contains_param;
  std::string_view regex;         // {column} {placeholder}
  std::string_view regex_ci;      // empty: case-insensitive matching has no form
  std::string_view present_test;  // {placeholder} {alias}: the framed key is in "__present"
  std::string_view no_limit;      // the LIMIT that stands for none before an OFFSET; empty: OFFSET alone
  std::string_view float_type;
  // Writes.
  bool returning;                 // INSERT/UPDATE ... RETURNING
  bool returning_from;            // RETURNING may name the tables of UPDATE ... FROM
  std::string_view append;        // {text} {text}: concatenation
  std::string_view lock_rows;     // appended to a SELECT that picks the row a write will change
  bool names_conflict_target;     // the upsert clause names the unique columns it is about
  std::string_view upsert;        // [{target}] {assignments}
  std::string_view inserted_value;  // {column}: the value the conflicting INSERT proposed
  std::string_view row_variable;  // without RETURNING: the session variable that holds the written row's id
};

const Dialect& dialect(Backend backend);

// Quotes an identifier by the backend's rule. Names that no quoting makes
// safe (a NUL byte) or that the server would cut short are refused.
std::string quote_ident(Backend backend, std::string_view name);
std::string qualified_table(Backend backend, const std::optional<std::string>& ns, std::string_view table);
// The schema's table, qualified by its namespace.
std::string tname(Backend backend, const Schema& schema);
// The placeholder of the 1-based position `n`.
std::string placeholder(Backend backend, size_t n);

// $.a.b for the segments a, b; segments that are not plain names are
// double-quoted ($."a b").
std::string json_path_dollar(const std::vector<std::string>& segments);
// The path as a complete SQL string literal for the backend. Refuses
// segments that no path syntax carries safely and array indexes.
std::string json_path_literal(Backend backend, const std::vector<std::string>& segments);
std::string json_extract_scalar(Backend backend, std::string_view column, const std::vector<std::string>& segments);
// The nested value as JSON text (null when the path is missing), so a
// projection gets the value back with its own type on every backend.
std::string json_extract_text(Backend backend, std::string_view column, const std::vector<std::string>& segments);
// The nested value when it has the JSON type `kind`, else NULL: comparisons
// on a JSON path only meet values of the operand's type.
std::string json_typed_scalar(Backend backend, std::string_view column, const std::vector<std::string>& segments,
                              JsonKind kind);
// The type name of the nested value; NULL when the path is missing.
std::string json_type_of(Backend backend, std::string_view column, const std::vector<std::string>& segments);
std::string json_value_eq(Backend backend, std::string_view column, std::string_view placeholder, bool negated);
// An ORDER BY item that puts nulls where the document database does: first
// ascending, last descending.
std::string order_item(Backend backend, std::string_view expression, bool descending);
// The ORDER BY items of a path inside a JSON column, ordered as the document
// database orders mixed values: missing and null, then numbers, strings,
// objects and arrays, booleans; numbers by value and strings by bytes.
std::vector<std::string> json_order_items(Backend backend, std::string_view column,
                                          const std::vector<std::string>& segments, bool descending);

// ---- Fields and columns -------------------------------------------------------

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
bool field_is_bool(const Schema& schema, std::string_view name);
// The one kind of value a declared scalar field stores, when its type names one.
std::optional<JsonKind> stored_kind(const Schema& schema, std::string_view name);
// Declared "int", "integer" or "long".
bool stores_integers(const Schema& schema, std::string_view name);
// Declared with the exact type "array" or "object".
bool is_json_field(const Schema& schema, std::string_view name);

// ---- Statements and row shapes ------------------------------------------------

struct RowShape;

struct RowCol {
  std::string alias;
  std::vector<std::string> path;
  std::vector<bool> ones;
  std::shared_ptr<const RowShape> sub_shape;
  bool is_array = false;
  bool one = false;
  bool always = false;
  bool bool_ = false;
  bool json = false;

  static RowCol scalar(std::string alias, std::vector<std::string> path);
  JsonValue to_value() const;
};

struct RowShape {
  std::vector<RowCol> columns;
  std::optional<std::string> present;

  JsonValue to_value() const;
  static RowShape from_value(const JsonValue& value);
};

struct SqlStmt {
  std::string text;
  JsonArray params;
  std::vector<std::string> returning;
  std::optional<RowShape> row_shape;
  bool is_write = false;

  JsonValue to_value() const&;
  // Hands the parameters over instead of copying them.
  JsonValue to_value() &&;
};

// The parameters of one statement under construction.
class Binder {
 public:
  explicit Binder(Backend backend) : backend_(backend) {}
  // Appends the value and answers its placeholder.
  std::string bind(JsonValue value);
  Backend backend() const { return backend_; }
  size_t count() const { return params_.size(); }
  JsonArray& params() { return params_; }

 private:
  Backend backend_;
  JsonArray params_;
};

}  // namespace velmora
