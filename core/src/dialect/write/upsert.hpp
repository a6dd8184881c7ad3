#pragma once
// "findOneAndUpdate" with "upsert": one INSERT whose conflict on the unique
// key the condition names turns into the update (on MySQL an UPDATE of that
// key's row, then an INSERT when there is none), with the document handed
// back before or after the write.

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "dialect/backend.hpp"
#include "dialect/ir.hpp"
#include "types.hpp"

namespace velmora {

struct CommandTarget;

// The document an upsert may insert: its columns and their values, in order.
struct UpsertRow {
  std::vector<std::string> columns;
  std::vector<JsonValue> values;

  bool has(std::string_view column) const { return std::find(columns.begin(), columns.end(), column) != columns.end(); }
};

std::vector<SqlStmt> translate_upsert(Backend backend, const CommandTarget& target, const JsonValue& filter,
                                      const JsonValue& update, bool before);

// The two ways of doing it, one per dialect entry: an INSERT whose conflict
// on the key turns into the update, or, where the conflict clause cannot
// name the key, an UPDATE of the key's row and then an INSERT when there is
// none.
std::vector<SqlStmt> upsert_on_conflict(Backend backend, const CommandTarget& target, const JsonValue& keys,
                                        UpsertRow&& row, const JsonValue& update, bool before);
std::vector<SqlStmt> upsert_update_then_insert(Backend backend, const CommandTarget& target, const JsonValue& keys,
                                               UpsertRow&& row, const JsonValue& update, bool before);

}  // namespace velmora
