#pragma once
// Expressions over JSON columns, by the backend's rules: paths into a
// column, typed reads of a nested value, whole-value equality, array
// containment, and the order the document database gives mixed values.

#include <string>
#include <string_view>
#include <vector>

#include "dialect/backend.hpp"
#include "dialect/fragment.hpp"
#include "types.hpp"

namespace velmora {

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
// `integer`: the operand is an integer, compared exactly.
std::string json_typed_scalar(Backend backend, std::string_view column, const std::vector<std::string>& segments,
                              JsonKind kind, bool integer = false);
// The nested string as text a pattern can match, else NULL.
std::string json_match_text(Backend backend, std::string_view column, const std::vector<std::string>& segments);
// The type name of the nested value; NULL when the path is missing.
std::string json_type_of(Backend backend, std::string_view column, const std::vector<std::string>& segments);
// Whole-value equality of a JSON column with the JSON text `value` binds.
Fragment json_value_eq(Backend backend, std::string_view column, Fragment&& value, bool negated);
// The ORDER BY items of a path inside a JSON column, ordered as the document
// database orders mixed values: missing and null, then numbers, strings,
// objects and arrays, booleans; numbers by value and strings by bytes.
std::vector<std::string> json_order_items(Backend backend, std::string_view column,
                                          const std::vector<std::string>& segments, bool descending);

// A nested value as a group key (see Dialect::json_group_key), and the
// expression that reads such a key back.
std::string json_group_key(Backend backend, std::string_view column, const std::vector<std::string>& segments);
std::string json_group_key_text(Backend backend, std::string_view key);
// The group keys, one function per backend: PostgreSQL compares jsonb
// values; MySQL keeps JSON text with numbers rewritten as doubles; SQLite
// keeps numbers as numbers and everything else as JSON text.
std::string json_group_key_as_jsonb(std::string_view column, std::string_view path);
std::string json_group_key_as_text(std::string_view column, std::string_view path);
std::string json_group_key_as_value(std::string_view column, std::string_view path);

// Whether a JSON array column holds a scalar, one function per backend.
Fragment array_contains_as_json(std::string_view column, const JsonValue& scalar);
Fragment array_contains_as_jsonb(std::string_view column, const JsonValue& scalar);
// SQLite reads JSON true and false as 1 and 0: an element matches by its
// JSON type as well as by its value, as the other backends compare.
Fragment array_contains_by_json_each(std::string_view column, const JsonValue& scalar);

}  // namespace velmora
