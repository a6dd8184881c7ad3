#pragma once
// What a schema definition may say. Normalization reads only the keys it
// knows and any text as a field type, so a misspelt key ("foreignKey",
// "defualt") or type ("str") would register a model that quietly means
// something else; each is refused here, naming what is allowed.

#include <string_view>

#include "types.hpp"

namespace velmora {

// The definition's keys, its fields' keys and types (nested sub-fields
// too), its relations' and its computed columns' keys.
void check_definition_keys(const JsonValue& defn, std::string_view schema);

}  // namespace velmora
