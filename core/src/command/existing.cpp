/*
 * Holds the two steps shared by updates and removals: check_write_condition validates a caller's
 * condition, and pinned_filter joins that condition with the pins of a decided write.
 */
#include "command/existing.hpp"

#include <utility>

#include "access/access.hpp"
#include "access/read.hpp"
#include "schema/registry.hpp"
#include "schema/validate.hpp"

namespace velmora {

void check_write_condition(const Access& access, const Schema& schema, const JsonValue& condition) {
  validate_condition(condition);
  validate_condition_shape(schema, condition, access.registry().text2query());
  access.read(schema).require_readable(Named::Condition, condition);
}

JsonValue pinned_filter(JsonValue condition, JsonArray pins) {
  if (pins.empty()) return condition;
  JsonArray parts;
  parts.reserve(pins.size() + 1);
  parts.push_back(std::move(condition));
  for (auto& pin : pins) parts.push_back(std::move(pin));
  return JsonValue{{"$and", std::move(parts)}};
}

}  // namespace velmora
