#pragma once
// "insertOne" and "insertMany": one INSERT whose rows carry their
// "__present" list; archive writes replace a row with the same "_id" whole.
// A document key that names no column is refused, never dropped.

#include <string>
#include <vector>

#include "dialect/backend.hpp"
#include "dialect/ir.hpp"
#include "types.hpp"

namespace velmora {

struct CommandTarget;
struct Schema;

SqlStmt build_insert(Backend backend, const CommandTarget& target, const JsonValue& doc);
// With `upsert_by_id` a row with the same "_id" is replaced whole; on MySQL
// that takes an UPDATE joined on "_id" and an INSERT of the rest.
std::vector<SqlStmt> build_insert_many(Backend backend, const CommandTarget& target, const JsonValue& docs,
                                       bool upsert_by_id);

// The framed, byte-ordered list of the document's keys that have a column:
// "_id" and declared fields, null values included; ",," for none.
std::string present_value(const Schema& schema, const JsonValue& doc);
// Declared fields present and not null, in field-table order.
std::vector<std::string> writable_cols(const Schema& schema, const JsonValue& doc);
std::vector<std::string> writable_cols_union(const Schema& schema, const JsonArray& docs);

// The two ways a row with a stored "_id" is replaced whole (every column
// overwritten, so nothing of the old row stays), one per dialect entry: an
// INSERT whose conflict on "_id" turns into the replacement, or, where the
// conflict clause cannot name "_id", an UPDATE joined on "_id" and an
// INSERT of the rest.
std::vector<SqlStmt> insert_replacing_on_conflict(Backend backend, const CommandTarget& target,
                                                  const std::vector<std::string>& columns, const JsonArray& docs);
std::vector<SqlStmt> insert_replacing_in_two_steps(Backend backend, const CommandTarget& target,
                                                   const std::vector<std::string>& columns, const JsonArray& docs);

}  // namespace velmora
