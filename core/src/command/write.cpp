#include "command/write.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "access/access.hpp"
#include "access/read.hpp"
#include "access/write.hpp"
#include "command/cmd.hpp"
#include "command/stamps.hpp"
#include "computes/defaults.hpp"
#include "error.hpp"
#include "schema/registry.hpp"

namespace velmora {
namespace {

constexpr std::string_view kNoIdSource =
    "schema \"{}\" 未配置 idPrefix 且未提供有效 _id：请显式提供 _id，或为 schema 配置 idPrefix";

// Absent, null, false, 0 and "" all count as not given.
bool given(const JsonObject& doc, std::string_view key) {
  auto it = doc.find(key);
  return it != doc.end() && is_truthy(it->second);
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
  if (new_id.empty()) fail(kEmptyNewId, {schema.name});
  doc.insert_or_assign(std::string("_id"), JsonValue(std::string(new_id)));
}

// The caller becomes the owner of what it creates, where an owner rule can
// later look for it. A caller admitted only as the owner cannot name another
// one: that would plant documents on someone else.
void stamp_owner(JsonObject& doc, const WriteAccess& insert, const Context* ctx) {
  const std::string* owner = ctx != nullptr ? ctx->owner_id() : nullptr;
  if (insert.as_owner()) {
    if (owner != nullptr) {
      doc.insert_or_assign(std::string(kOwnerField), JsonValue(*owner));
    } else {
      doc.erase(kOwnerField);
    }
    return;
  }
  if (!insert.records_owner()) return;
  if (owner == nullptr || given(doc, kOwnerField)) return;
  doc.insert_or_assign(std::string(kOwnerField), JsonValue(*owner));
}

// The owner and the times of a document are the planner's to write: a
// caller that could set them would plant documents on other users or date
// them as it likes. The system, exempt roles and calls without a context
// keep what they give.
void drop_stamps(JsonObject& doc, const WriteAccess& insert) {
  if (!insert.planner_stamps()) return;
  doc.erase(kOwnerField);
  if (insert.schema().timestamps) {
    doc.erase(kCreatedAt);
    doc.erase(kUpdatedAt);
  }
}

void stamp_times(JsonObject& doc, const Schema& schema, int64_t now) {
  if (!schema.timestamps) return;
  if (!given(doc, kCreatedAt)) doc.insert_or_assign(std::string(kCreatedAt), time_value(now));
  doc.insert_or_assign(std::string(kUpdatedAt), time_value(now));
}

}  // namespace

JsonValue build_insert_doc(const WriteAccess& insert, JsonValue data, int64_t now, std::string_view new_id) {
  const Access& access = insert.access();
  data = insert.keep_writable(std::move(data));
  JsonValue doc = data.is_object() ? std::move(data) : JsonValue::object();
  JsonObject& object = doc.get_ref<JsonObject&>();
  drop_stamps(object, insert);
  assign_id(object, insert.schema(), new_id);
  stamp_owner(object, insert, access.context());
  stamp_times(object, insert.schema(), now);
  return doc;
}

JsonValue plan_insert(const Registry& registry, std::string_view model, JsonValue data, int64_t now,
                      std::string_view new_id, const Context* ctx, FnRegistry* fns) {
  registry.ensure_context(ctx);
  const Schema& schema = registry.get(model);
  const Access access(registry, ctx);
  const WriteAccess& insert = access.write(schema, WriteAction::Insert);
  insert.ensure_allowed(kNoWritePermission);
  JsonValue doc = build_insert_doc(insert, std::move(data), now, new_id);
  // A grant's row restriction holds for what the caller creates as for what
  // it changes: it could not read or write the document otherwise.
  insert.ensure_on_document(doc);
  // The command stores the document as built; defaults and computed columns
  // belong to what the caller is shown, which is what a read would show.
  JsonValue out = JsonValue::object();
  out["command"] = cmd_insert_one(schema, doc);
  JsonValue returns = apply_defaults_and_computes(std::move(doc), schema, fns);
  access.read(schema).prune_document(returns);
  out["returns"] = std::move(returns);
  return out;
}

}  // namespace velmora
