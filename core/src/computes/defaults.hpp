#pragma once
// Default values of fields, and the write-path completion of a document:
// defaults for every declared field, then synchronous computed columns.

#include <optional>

#include "computes/registry.hpp"
#include "schema/definition.hpp"
#include "types.hpp"

namespace velmora {

// The explicit default when present, else the type default; none when the
// type has no default.
std::optional<JsonValue> field_default(const FieldDef& field);

// The default of a raw nested field definition: a type name, or an object
// with "default" (when not null) or "type".
std::optional<JsonValue> raw_field_default(const JsonValue& definition);

// Fills members of `value` that are missing or null from the raw "fields"
// definitions, recursing into nested object definitions.
void fill_nested_defaults(JsonValue& value, const JsonValue& fields);

// Inserts and findOneAndUpdate results: every declared field that is missing
// or null gets its default, then the synchronous columns run in order. A
// document that is not an object comes back unchanged.
JsonValue apply_defaults_and_computes(JsonValue document, const Schema& schema, FnRegistry* fns);

}  // namespace velmora
