#pragma once
// "updateMany" and "findOneAndUpdate": SET assignments from $set, $inc and
// $unset that keep "__present" in step, and the one-row update that hands
// back the document before or after the write.

#include <string>
#include <string_view>
#include <optional>
#include <vector>

#include "dialect/ir.hpp"
#include "types.hpp"

namespace velmora {

struct CommandTarget;
struct Schema;

// The assignments of an update document, the "__present" upkeep last.
// `qualifier` prefixes every column the value expressions read (empty: bare
// names), for statements where a bare name would be ambiguous.
std::vector<std::string> build_assignments(Binder& binder, const Schema& schema, const JsonValue& update,
                                           std::string_view qualifier);

SqlStmt translate_update_many(Backend backend, const CommandTarget& target, const JsonValue& filter,
                              const JsonValue& update);
// The same UPDATE, or none when the update assigns nothing.
std::optional<SqlStmt> update_rows(Backend backend, const CommandTarget& target, const JsonValue& filter,
                                   const JsonValue& update);
std::vector<SqlStmt> translate_find_one_and_update(Backend backend, const CommandTarget& target,
                                                   const JsonValue& filter, const JsonValue& update, bool before);

// A write statement whose RETURNING rows rebuild the written document; the
// columns are read from `source` ("o." for a joined row) when given.
SqlStmt write_with_returning(Backend backend, const Schema& schema, std::string text,
                             const std::vector<std::string>& columns, JsonArray params, std::string_view source = "");
// SELECT of the returned columns of the rows the filter matches.
SqlStmt read_back(Backend backend, const CommandTarget& target, const JsonValue& filter,
                  const std::vector<std::string>& columns, bool lock);

}  // namespace velmora
