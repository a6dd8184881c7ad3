/*
 * Completes a document before it is written: every declared field that is missing or null gets its
 * default, then the synchronous computed columns run on the result. Top-level fields take their
 * parsed default or their type's default. Object fields that carry a nested "fields" definition
 * are walked recursively through the raw JSON definitions.
 */
#include "computes/defaults.hpp"

#include "computes/cache.hpp"
#include "computes/run/sync.hpp"

namespace velmora {
namespace {

bool missing_or_null(const JsonValue& object, std::string_view name) {
  const JsonValue* value = member(object, name);
  return value == nullptr || value->is_null();
}

std::optional<JsonValue> type_default(std::string_view type) {
  JsonValue value = get_default(type);
  // A null from get_default means the type has no default, so callers write nothing rather than an
  // explicit null member.
  if (value.is_null()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<JsonValue> field_default(const FieldDef& field) {
  if (field.default_value) return *field.default_value;
  return type_default(field.type);
}

std::optional<JsonValue> raw_field_default(const JsonValue& definition) {
  if (definition.is_string()) return type_default(definition.get_ref<const std::string&>());
  if (!definition.is_object()) return std::nullopt;
  if (const JsonValue* value = non_null(member(definition, "default"))) return *value;
  if (const std::string* type = text_member(definition, "type")) return type_default(*type);
  return std::nullopt;
}

void fill_nested_defaults(JsonValue& value, const JsonValue& fields) {
  if (!value.is_object() || !fields.is_object()) return;
  for (const auto& [name, definition] : fields.get_ref<const JsonObject&>()) {
    if (missing_or_null(value, name)) {
      if (auto fallback = raw_field_default(definition)) value[name] = std::move(*fallback);
    }
    const std::string* type = text_member(definition, "type");
    const JsonValue* nested = non_null(member(definition, "fields"));
    if (type == nullptr || *type != "object" || nested == nullptr) continue;
    // Defaults are filled before this lookup, so an object created by its own default is then
    // completed by its nested defaults.
    auto it = value.find(name);
    if (it != value.end() && it->is_object()) fill_nested_defaults(*it, *nested);
  }
}

JsonValue apply_defaults_and_computes(JsonValue document, const Schema& schema, FnRegistry* fns) {
  if (!document.is_object()) return document;
  const bool auto_id = schema.id_is_autoincrement();
  for (const auto& [name, field] : schema.fields) {
    // With an autoincrement id, a missing or null _id is left as it is rather than given a
    // default.
    if (missing_or_null(document, name) && !(auto_id && name == "_id")) {
      if (auto fallback = field_default(field)) document[name] = std::move(*fallback);
    }
    if (field.type != "object" || !field.fields) continue;
    auto it = document.find(name);
    if (it != document.end() && it->is_object()) fill_nested_defaults(*it, *field.fields);
  }
  // The computed columns run after every default is in place, so their functions see the defaulted
  // inputs.
  call_sync_entries(document, ensure_cache(schema), fns);
  return document;
}

}  // namespace velmora
