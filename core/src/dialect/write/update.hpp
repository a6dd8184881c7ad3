#pragma once
// "updateMany" and "findOneAndUpdate": SET assignments from $set, $inc and
// $unset that keep "__present" in step, and the one-row update that hands
// back the document before or after the write.

#include <string>
#include <string_view>
#include <optional>
#include <vector>

#include "dialect/backend.hpp"
#include "dialect/fragment.hpp"
#include "dialect/ir.hpp"
#include "types.hpp"

namespace velmora {

struct CommandTarget;
struct Schema;

// The assignments of an update document, the "__present" upkeep last.
// `qualifier` prefixes every column the value expressions read (empty: bare
// names), for statements where a bare name would be ambiguous.
std::vector<Fragment> build_assignments(Backend backend, const Schema& schema, const JsonValue& update,
                                        std::string_view qualifier);

SqlStmt translate_update_many(Backend backend, const CommandTarget& target, const JsonValue& filter,
                              const JsonValue& update);
// The same UPDATE, or none when the update assigns nothing.
std::optional<SqlStmt> update_rows(Backend backend, const CommandTarget& target, const JsonValue& filter,
                                   const JsonValue& update);
// The first row the filter matches, updated and handed back as it was
// before or after, by the backend's way of doing it.
std::vector<SqlStmt> translate_find_one_and_update(Backend backend, const CommandTarget& target,
                                                   const JsonValue& filter, const JsonValue& update, bool before);

// The ways of doing it, one per dialect entry. Without RETURNING: the row's
// id kept in a session variable, then the update and a read by that id.
std::vector<SqlStmt> update_one_through_variable(Backend backend, const CommandTarget& target,
                                                 const JsonValue& filter, const JsonValue& update, bool before);
// RETURNING that may read a joined copy of the row: the state before is
// that copy.
std::vector<SqlStmt> update_one_from_copy(Backend backend, const CommandTarget& target, const JsonValue& filter,
                                          const JsonValue& update, bool before);
// RETURNING of the new row only: the state before is read first.
std::vector<SqlStmt> update_one_read_first(Backend backend, const CommandTarget& target, const JsonValue& filter,
                                           const JsonValue& update, bool before);
// The update of the first match with RETURNING of the row after it.
std::vector<SqlStmt> update_one_returning(Backend backend, const CommandTarget& target, const JsonValue& filter,
                                          const JsonValue& update);

// A write statement whose RETURNING rows rebuild the written document; the
// columns are read from `source` ("o." for a joined row) when given.
SqlStmt write_with_returning(Backend backend, const Schema& schema, Fragment&& sql,
                             const std::vector<std::string>& columns, std::string_view source = "");
// SELECT of the returned columns of the rows the filter matches.
SqlStmt read_back(Backend backend, const CommandTarget& target, const JsonValue& filter,
                  const std::vector<std::string>& columns, bool lock);

}  // namespace velmora
