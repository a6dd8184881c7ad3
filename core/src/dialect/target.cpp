/*
 * Finds the schema and the qualified table a command addresses, and names the table of any related
 * model so that it stays in the command's namespace when it has no namespace of its own.
 */
#include "dialect/target.hpp"

#include "dialect/column.hpp"
#include "schema/registry.hpp"

namespace velmora {

// A missing "source" selects "default" and a missing "collection" passes an empty name. The row
// key check runs before any table is named. The table takes the command's namespace when one is
// given, otherwise the schema's.
CommandTarget locate_target(Backend backend, const JsonValue& cmd, const Registry& registry) {
  const std::string* collection = text_member(cmd, "collection");
  const std::string* source = text_member(cmd, "source");
  const std::string* ns = text_member(cmd, "namespace");
  std::optional<std::string> wanted_ns = ns ? std::optional<std::string>(*ns) : std::nullopt;
  const Schema& schema = registry.get_for_command(source ? std::string_view(*source) : "default", wanted_ns,
                                                  collection ? std::string_view(*collection) : "");
  check_row_key(schema);
  std::string table = qualified_table(backend, ns ? wanted_ns : schema.namespace_, schema.collection);
  return CommandTarget{schema, std::move(table), std::move(wanted_ns)};
}

// All three conditions must hold to follow. For example, a command with namespace "a" and a
// related model of the same source with no namespace reads from "a".
std::string related_table(Backend backend, const CommandTarget& target, const Schema& related) {
  const bool follows = target.ns && !related.effective_namespace() &&
                       related.source_name() == target.schema.source_name();
  return qualified_table(backend, follows ? target.ns : related.namespace_, related.collection);
}

}  // namespace velmora
