#pragma once
// Rendering of the condition operators of one field.

#include <string>
#include <string_view>
#include <vector>

#include "dialect/filter.hpp"

namespace velmora {

// The column a field condition works on.
struct FieldColumn {
  std::string_view key;  // the field key as the filter wrote it
  std::string expr;      // the column expression; also what messages name
  // A path inside a JSON column: its column identifier and the segments.
  std::string json_column;
  const std::vector<std::string>* segments = nullptr;
  // A plain column's declared kind of value: an operand of another kind
  // matches no stored value, as in the document database, which never
  // compares across types.
  std::optional<JsonKind> stored_kind;

  bool is_json_path() const { return segments != nullptr; }
  // Whether a scalar operand is of the kind the column stores.
  bool holds(const JsonValue& value) const;
  // The expression compared with an operand of the given kind.
  std::string value_expr(Backend backend, JsonKind kind) const;
};

// Binds one value and answers its placeholder. On PostgreSQL a double is
// cast to double precision; an integral double is bound as an integer where
// the server would otherwise compare integers in floating point.
std::string param_expr(Backend backend, size_t& counter, const JsonValue& value, JsonArray& params);

WhereClause binop(const Ctx& ctx, const FieldColumn& col, std::string_view op, const JsonValue& value);
WhereClause null_eq_ne(const Ctx& ctx, const FieldColumn& col, const JsonValue& value);
WhereClause in_list(const Ctx& ctx, const FieldColumn& col, const JsonValue& value, bool negated);
WhereClause cond_clause(const Ctx& ctx, const FieldColumn& col, const JsonValue& condition);
// A condition on a whole JSON column.
WhereClause json_condition(const Ctx& ctx, std::string_view key, const std::string& column, bool is_array,
                           const JsonValue& condition);

}  // namespace velmora
