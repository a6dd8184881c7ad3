#include "command/write.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "command/cmd.hpp"
#include "computes/defaults.hpp"
#include "error.hpp"
#include "rbac.hpp"
#include "schema/registry.hpp"

namespace velmora {
namespace {

constexpr std::string_view kNoIdSource =
    "schema \"{}\" 未配置 idPrefix 且未提供有效 _id：请显式提供 _id，或为 schema 配置 idPrefix";
constexpr std::string_view kCreatorRule = "creator";
constexpr std::string_view kOwnerField = "createdBy";
constexpr std::string_view kCreatedAt = "createdAt";
constexpr std::string_view kUpdatedAt = "updatedAt";

bool lists_creator(const NameList& list) {
  return list && std::find(list->begin(), list->end(), kCreatorRule) != list->end();
}

// Absent, null, false, 0 and "" all count as not given.
bool given(const JsonObject& doc, std::string_view key) {
  auto it = doc.find(key);
  return it != doc.end() && is_truthy(it->second);
}

// Times are stored as the integers the host gave: unsigned when not
// negative, as every other integer of the planner.
JsonValue time_value(int64_t now) {
  if (now >= 0) return static_cast<uint64_t>(now);
  return now;
}

void assign_id(JsonObject& doc, const Schema& schema, std::string_view new_id) {
  auto id = doc.find("_id");
  if (id != doc.end() && is_truthy(id->second)) return;
  if (schema.id_is_autoincrement()) {
    // The database assigns it; a blank id would be stored as given.
    if (id != doc.end()) doc.erase(id);
    return;
  }
  if (schema.id_prefix.empty()) fail(kNoIdSource, {schema.name});
  doc.insert_or_assign(std::string("_id"), JsonValue(std::string(new_id)));
}

// Whether the rules admit this caller's insert only as the owner of the new
// document: through "creator" in the model's write list (no role of its own
// is listed) or through an owner-only grant. The system, exempt roles and
// calls without a context are not judged so.
bool writes_as_owner(const Registry& registry, const Schema& schema, const Context* ctx) {
  if (ctx == nullptr || ctx->internal() || is_exempt(registry.role_rules(), *ctx)) return false;
  if (owner_only_write(registry, schema, ctx, WriteAction::Insert)) return true;
  return lists_creator(schema.write) && !admits_by_role(*ctx, schema.write);
}

// The caller becomes the owner of what it creates, where an owner rule can
// later look for it. A caller admitted only as the owner cannot name another
// one: that would plant documents on someone else.
void stamp_owner(JsonObject& doc, const Registry& registry, const Schema& schema, const Context* ctx) {
  const std::string* owner = ctx != nullptr ? ctx->owner_id() : nullptr;
  if (writes_as_owner(registry, schema, ctx)) {
    if (owner != nullptr) {
      doc.insert_or_assign(std::string(kOwnerField), JsonValue(*owner));
    } else {
      doc.erase(kOwnerField);
    }
    return;
  }
  if (!lists_creator(schema.read) && !lists_creator(schema.write)) return;
  if (owner == nullptr || given(doc, kOwnerField)) return;
  doc.insert_or_assign(std::string(kOwnerField), JsonValue(*owner));
}

void stamp_times(JsonObject& doc, const Schema& schema, int64_t now) {
  if (!schema.timestamps) return;
  if (!given(doc, kCreatedAt)) doc.insert_or_assign(std::string(kCreatedAt), time_value(now));
  doc.insert_or_assign(std::string(kUpdatedAt), time_value(now));
}

}  // namespace

JsonValue build_insert_doc(const Registry& registry, const Schema& schema, const Context* ctx, JsonValue data,
                           int64_t now, std::string_view new_id) {
  if (ctx != nullptr) data = filter_writable_data_overlay(registry, schema, ctx, data);
  JsonValue doc = data.is_object() ? std::move(data) : JsonValue::object();
  JsonObject& object = doc.get_ref<JsonObject&>();
  assign_id(object, schema, new_id);
  stamp_owner(object, registry, schema, ctx);
  stamp_times(object, schema, now);
  return doc;
}

JsonValue plan_insert(const Registry& registry, std::string_view model, JsonValue data, int64_t now,
                      std::string_view new_id, const Context* ctx, FnRegistry* fns) {
  registry.ensure_context(ctx);
  const Schema& schema = registry.get(model);
  if (!can_write_schema(registry.role_rules(), schema, ctx)) fail(kNoWritePermission);
  ensure_write(registry, schema, ctx, WriteAction::Insert);
  JsonValue doc = build_insert_doc(registry, schema, ctx, std::move(data), now, new_id);
  // A grant's row restriction holds for what the caller creates as for what
  // it changes: it could not read or write the document otherwise.
  ensure_write_on_doc(registry, schema, ctx, WriteAction::Insert, doc);
  // The command stores the document as built; defaults and computed columns
  // belong to what the caller is shown.
  JsonValue out = JsonValue::object();
  out["command"] = cmd_insert_one(schema, doc);
  out["returns"] = apply_defaults_and_computes(std::move(doc), schema, fns);
  return out;
}

}  // namespace velmora
