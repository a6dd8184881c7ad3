#include "dialect/target.hpp"

#include "dialect/column.hpp"
#include "schema/registry.hpp"

namespace velmora {

CommandTarget locate_target(Backend backend, const JsonValue& cmd, const Registry& registry) {
  const std::string* collection = text_member(cmd, "collection");
  const std::string* source = text_member(cmd, "source");
  const std::string* ns = text_member(cmd, "namespace");
  const std::optional<std::string> wanted_ns = ns ? std::optional<std::string>(*ns) : std::nullopt;
  const Schema& schema = registry.get_for_command(source ? std::string_view(*source) : "default", wanted_ns,
                                                  collection ? std::string_view(*collection) : "");
  check_row_key(schema);
  const std::optional<std::string>& table_ns = ns ? wanted_ns : schema.namespace_;
  return CommandTarget{schema, qualified_table(backend, table_ns, schema.collection)};
}

std::string related_table(Backend backend, const Schema& related) { return tname(backend, related); }

}  // namespace velmora
