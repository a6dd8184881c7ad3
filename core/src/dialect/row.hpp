#pragma once
// Folds the flat rows of a SELECT back into the nested documents the
// document database would have returned, guided by the statement's shape.

#include <span>
#include <string>
#include <vector>

#include "dialect/ir.hpp"
#include "types.hpp"

namespace velmora {

// Reads the shape (its errors are returned); rows that are not an array
// count as none.
JsonValue restore_rows_json(const JsonValue& shape, const JsonValue& rows);
JsonValue restore_rows(const RowShape& shape, const JsonArray& rows);

// One document from the rows that belong to it; `present` is the stored
// document's key list, given only at the top level.
JsonValue build_object(const std::vector<const RowCol*>& columns, const std::vector<const JsonValue*>& rows,
                       size_t depth, const std::string* present);

// Places one value at the path. A null leaf is kept only where the stored
// document had the key, or the column says always.
void merge_path(JsonValue& doc, std::span<const std::string> path, JsonValue value, const std::string* present,
                bool always, bool to_bool);

}  // namespace velmora
