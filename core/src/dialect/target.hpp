#pragma once
// The model a command reads or writes and the table it names.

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
};

// Looked up by "source", "namespace" and "collection"; lookup errors pass
// through, and so does the refusal of a table without one key column.
CommandTarget locate_target(Backend backend, const JsonValue& cmd, const Registry& registry);

// The table of a related model a statement reads: a join, an aggregate
// column's subquery, a relation predicate's EXISTS. Every such read names
// its table here.
std::string related_table(Backend backend, const Schema& related);

}  // namespace velmora
