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
  // The table's "__present" list tells a missing field from a null one;
  // without it a NULL column is a missing field.
  bool presence_listed = true;

  bool is_json_path() const { return segments != nullptr; }
  // Whether a scalar operand is of the kind the column stores.
  bool holds(const JsonValue& value) const;
  // The expression compared with an operand of the given kind; `integer`:
  // a number operand bound as an integer.
  std::string value_expr(Backend backend, JsonKind kind, bool integer = false) const;
};

// One bound value compared with a column. A double is bound in the form the
// backend compares exactly: an integral double as an integer where the
// server would otherwise compare integers in floating point, and cast where
// the backend types it so.
Fragment param_expr(Backend backend, const JsonValue& value);

Fragment binop(const Ctx& ctx, const FieldColumn& col, std::string_view op, const JsonValue& value);
// Equality; `negated`: the test stands under a negation. A null matches a
// present null only, except under a negation, where it matches a missing
// field too: {"x": {"$nin": [null]}}, {"x": {"$not": {"$eq": null}}} and
// {"x": {"$ne": null}} all drop the documents without x, as the document
// database does.
Fragment null_eq_ne(const Ctx& ctx, const FieldColumn& col, const JsonValue& value, bool negated);
Fragment in_list(const Ctx& ctx, const FieldColumn& col, const JsonValue& value, bool complemented, bool negated);
// `negated`: the condition stands under a negation ($nor, $not).
Fragment cond_clause(const Ctx& ctx, const FieldColumn& col, const JsonValue& condition, bool negated);
// A condition on a whole JSON column.
Fragment json_condition(const Ctx& ctx, std::string_view key, const ColumnRef& ref, const JsonValue& condition);

}  // namespace velmora
