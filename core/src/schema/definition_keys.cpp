/*
 * Compares a schema definition's keys with fixed allow-lists, so a misspelt key or field type
 * fails instead of being silently ignored by normalization. The top-level keys are checked first,
 * then the fields (their keys and types, recursing into nested "fields"), and then the key sets of
 * each relation and computed column. The first unknown name found fails with a message that lists
 * the allowed names.
 */
#include "schema/definition_keys.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <string>

#include "error.hpp"
#include "text.hpp"

namespace velmora {
namespace {

constexpr std::string_view kUnknownKey = "schema \"{}\" 含未知键 \"{}\"（可用的键：{}）";
constexpr std::string_view kUnknownFieldKey = "字段 \"{}\"（schema \"{}\"）含未知键 \"{}\"（可用的键：{}）";
constexpr std::string_view kUnknownFieldType = "字段 \"{}\"（schema \"{}\"）的类型 \"{}\" 未知（可用的类型：{}）";
constexpr std::string_view kUnknownRelationKey = "关系 \"{}\"（schema \"{}\"）含未知键 \"{}\"（可用的键：{}）";
constexpr std::string_view kUnknownComputeKey =
    "计算列 \"{}\"（schema \"{}\"）含未知键 \"{}\"（可用的键：{}）";

// "primaryKey" marks a table the host already had (derived from its
// catalogue); "_isArchive" an archive registered by hand.
constexpr std::array<std::string_view, 14> kDefinitionKeys = {
    "name",    "collection", "fields",     "relations",  "computes",   "timestamps", "idPrefix",
    "read",    "write",      "indexes",    "datasource", "namespace",  "primaryKey", "_isArchive"};
constexpr std::array<std::string_view, 7> kFieldKeys = {"type",  "required", "default", "read",
                                                        "write", "fields",   "strategy"};
constexpr std::array<std::string_view, 5> kRelationKeys = {"model", "type", "localField", "foreignField", "read"};
constexpr std::array<std::string_view, 7> kComputeKeys = {"fn",      "asyncFn", "agg", "type",
                                                          "fnRef",   "depends", "read"};
// Every type some part of the planner reads (defaults, condition and sort
// shapes, SQL columns, catalogues), and none (an empty text).
constexpr std::array<std::string_view, 15> kFieldTypes = {
    "",     "string", "text",    "number", "int",  "integer", "long",  "float",
    "double", "decimal", "boolean", "bool",   "date", "object",  "array"};

// Joins the names with ", " and skips empty ones, so the empty type in kFieldTypes never appears
// in a message; {"a", "", "b"} gives "a, b".
std::string listed(std::span<const std::string_view> names) {
  std::string out;
  for (std::string_view name : names) {
    if (name.empty()) continue;
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

// A linear search, since each list holds at most 15 names.
bool known(std::span<const std::string_view> names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The first key of `object` outside `names`, or nullptr.
const std::string* unknown_key(const JsonValue& object, std::span<const std::string_view> names) {
  // A value that is not an object yields nothing here, so only object definitions have their keys
  // checked.
  if (!object.is_object()) return nullptr;
  for (const auto& [key, value] : object.get_ref<const JsonObject&>()) {
    if (!known(names, key)) return &key;
  }
  return nullptr;
}

void check_type(const std::string& field, std::string_view schema, const std::string& type) {
  if (!known(kFieldTypes, type)) fail(kUnknownFieldType, {field, schema, type, listed(kFieldTypes)});
}

// `prefix` names the field a nested definition sits in ("meta." for meta's).
void check_fields(const JsonValue* fields, std::string_view schema, const std::string& prefix) {
  if (fields == nullptr || !fields->is_object()) return;
  for (const auto& [name, def] : fields->get_ref<const JsonObject&>()) {
    // The reported name carries the path of enclosing fields, so "tags" nested in "meta" is
    // reported as "meta.tags".
    const std::string field = prefix + name;
    // The shorthand form has no keys to check, only its type.
    if (def.is_string()) {
      check_type(field, schema, def.get_ref<const std::string&>());
      continue;
    }
    if (const std::string* key = unknown_key(def, kFieldKeys)) {
      fail(kUnknownFieldKey, {field, schema, *key, listed(kFieldKeys)});
    }
    // A type that is not text reads as none.
    if (const std::string* type = text_member(def, "type")) check_type(field, schema, *type);
    // Recurses with the field's path plus a dot, so sub-fields of "meta.tags" get the prefix
    // "meta.tags.", at any depth.
    check_fields(member(def, "fields"), schema, field + ".");
  }
}

// Checks only the key names of each relation or computed column, and the template names the kind
// of entry in the message.
void check_members(const JsonValue* entries, std::span<const std::string_view> names, std::string_view tmpl,
                   std::string_view schema) {
  if (entries == nullptr || !entries->is_object()) return;
  for (const auto& [name, def] : entries->get_ref<const JsonObject&>()) {
    if (const std::string* key = unknown_key(def, names)) fail(tmpl, {name, schema, *key, listed(names)});
  }
}

}  // namespace

// The first failure ends the check, so an unknown top-level key is reported before any field,
// relation or compute problem.
void check_definition_keys(const JsonValue& defn, std::string_view schema) {
  if (const std::string* key = unknown_key(defn, kDefinitionKeys)) {
    fail(kUnknownKey, {schema, *key, listed(kDefinitionKeys)});
  }
  check_fields(member(defn, "fields"), schema, "");
  check_members(member(defn, "relations"), kRelationKeys, kUnknownRelationKey, schema);
  check_members(member(defn, "computes"), kComputeKeys, kUnknownComputeKey, schema);
}

}  // namespace velmora
