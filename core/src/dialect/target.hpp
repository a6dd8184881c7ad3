#pragma once
// The model a command reads or writes and the tables its statements name.

#include <optional>
#include <string>

#include "dialect/backend.hpp"
#include "types.hpp"

namespace velmora {

class Registry;
struct Schema;

// The command's own namespace, when it carries one, wins over the schema's:
// the table follows the command and any route override applied to it.
struct CommandTarget {
  const Schema& schema;
  std::string table;
  // The command's "namespace" when it is a text.
  std::optional<std::string> ns;
};

// Looked up by "source", "namespace" and "collection"; lookup errors pass
// through, and so does the refusal of a table without one key column.
CommandTarget locate_target(Backend backend, const JsonValue& cmd, const Registry& registry);

// The table of a related model a statement for this command reads or
// writes (joins, windows, aggregate subqueries, group keys, relation
// conditions). A lookup stays in the database of its pipeline: a related
// model of the root's data source without a namespace of its own follows
// the command's namespace; one with its own namespace keeps it. Every
// related table is named here, so no statement of one tenant reaches
// another's rows.
std::string related_table(Backend backend, const CommandTarget& target, const Schema& related);

}  // namespace velmora
