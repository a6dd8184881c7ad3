#pragma once
// The one definition of the command documents handed to the host, the route
// override that redirects them, and the text2query refusal messages.

#include <optional>
#include <string_view>

#include "schema/definition.hpp"
#include "types.hpp"

namespace velmora {

class Registry;

// Adds "source" and "namespace" from the schema's location.
JsonValue with_loc(JsonValue command, const Schema& schema);

JsonValue cmd_find(const Schema& schema, JsonValue filter, std::optional<JsonValue> projection);
JsonValue cmd_find_one(const Schema& schema, JsonValue filter, std::optional<JsonValue> projection);
JsonValue cmd_aggregate(const Schema& schema, JsonArray stages);
JsonValue cmd_count_documents(const Schema& schema, JsonValue filter);
JsonValue cmd_insert_one(const Schema& schema, JsonValue doc);
JsonValue cmd_insert_many(const Schema& schema, JsonArray docs);
JsonValue cmd_update_many(const Schema& schema, JsonValue filter, JsonValue update);
JsonValue cmd_delete_many(const Schema& schema, JsonValue filter);
JsonValue cmd_find_one_and_update(const Schema& schema, JsonValue filter, JsonValue update, JsonValue options);

// Rewrites "source" and "namespace" of every command document inside a plan
// value. Only command documents are rewritten: the walk does not descend into
// a command, so filters and documents that happen to carry "kind" and
// "collection" keys pass through untouched.
void apply_route_override(JsonValue& plan, const JsonValue& override_value);

// Fails in the text2query profile when an override is present.
void ensure_route_override_allowed(const Registry& registry, bool override_present);

// The feature refusal of the text2query profile; no error in other profiles.
void forbid_t2q(const Registry& registry, std::string_view feature);
// The shape restriction message, raised when `refuse` holds.
void forbid_t2q_shape(bool refuse, std::string_view feature, std::string_view detail);

// A lenient number reading for paging arguments.
double to_number(const JsonValue* value);

}  // namespace velmora
