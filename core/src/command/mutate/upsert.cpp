/*
 * Plans upserts by checking that the caller may both insert and change every row, then building
 * one update document with "$set" for found and created documents and "$setOnInsert" for created
 * ones only. That document is wrapped in a findOneAndUpdate with upsert on. plan_upsert validates
 * the condition, refuses relation predicates, gets the update record from upsert_access and picks
 * the id a created document takes before calling build_upsert_update. The nested-mutation planner
 * calls upsert_access, build_upsert_update and upsert_options directly, passing no owner fallback.
 */
#include "command/mutate/upsert.hpp"

#include <string>
#include <utility>

#include "access/access.hpp"
#include "command/cmd.hpp"
#include "command/existing.hpp"
#include "command/stamps.hpp"
#include "command/update.hpp"
#include "command/write.hpp"
#include "error.hpp"
#include "pipeline/relation_filter.hpp"
#include "schema/registry.hpp"
#include "text.hpp"

namespace velmora {
namespace {

constexpr std::string_view kUpsertOperators =
    "upsert 仅支持 $set / $setOnInsert 操作符（其余操作符无法用于新建文档，拒绝静默丢弃）";

// The member moved out of an object, or null.
JsonValue take(JsonObject& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end()) return JsonValue();
  // The value is moved out before erase, because the iterator is no longer valid once erased; an
  // absent member and an explicit null both come back as null.
  JsonValue out = std::move(it->second);
  object.erase(it);
  return out;
}

// An absent member and a falsy one count alike, so a blank id or a null createdAt already in
// "$setOnInsert" is overwritten below.
bool truthy_member(const JsonObject& object, std::string_view key) {
  auto it = object.find(key);
  return it != object.end() && is_truthy(it->second);
}

// The owner of a created document: the caller. Only where no caller names
// itself does the older rule hold (the document's own id), and never for a
// judged caller, who would otherwise own as it likes.
const JsonValue* owner_of(const WriteAccess& update, const JsonObject& on_insert, const JsonValue* fallback,
                          JsonValue& holder) {
  const Context* ctx = update.access().context();
  // holder keeps a copy of the context's owner id, so the function can return a pointer to it.
  if (const std::string* user = ctx != nullptr ? ctx->owner_id() : nullptr) {
    holder = *user;
    return &holder;
  }
  // With planner_stamps() set and no user id, null is returned and no owner field is written at
  // all.
  if (update.planner_stamps()) return nullptr;
  // An id already placed in "$setOnInsert" wins over the fallback, which for plan_upsert is the
  // condition's _id.
  if (auto it = on_insert.find("_id"); it != on_insert.end() && is_truthy(it->second)) return &it->second;
  return fallback;
}

}  // namespace

const WriteAccess& upsert_access(const Access& access, const Schema& schema) {
  const WriteAccess& insert = access.write(schema, WriteAction::Insert);
  insert.ensure_allowed(kNoWritePermission);
  const WriteAccess& update = access.write(schema, WriteAction::Update);
  update.ensure_may_change(kNoWritePermission);
  // Rights that depend on the row, on either side, are refused outright rather than narrowed by a
  // filter.
  if (update.changeable_rows() || insert.row_condition()) fail(kNoWritePermission);
  return update;
}

bool has_trim_str(const JsonValue& value) {
  // For example, "  " is false and "x" is true; values that are not strings fall back to
  // is_truthy.
  if (value.is_string()) return !trim_white_space(value.get_ref<const std::string&>()).empty();
  return is_truthy(value);
}

JsonValue build_upsert_update(const WriteAccess& update, JsonValue data, std::optional<std::string_view> new_id,
                              int64_t now, const JsonValue* owner_fallback) {
  const Schema& schema = update.schema();
  JsonValue set;
  JsonValue on_insert = JsonValue::object();
  bool id_given = false;
  // Operator data goes through the update builder first; only "$set" and "$setOnInsert" are then
  // pulled out, and a "$setOnInsert" that is not an object is ignored.
  if (has_raw_operators(data)) {
    JsonValue document = build_raw_update(update, std::move(data), now);
    JsonObject& ops = document.get_ref<JsonObject&>();
    set = take(ops, "$set");
    if (JsonValue given = take(ops, "$setOnInsert"); given.is_object()) on_insert = std::move(given);
    // The SQL upsert writes only these two: "$inc" and the rest would be
    // lost there without a word.
    if (!ops.empty()) fail(kUpsertOperators);
  } else {
    JsonValue fields = remove_undefined(std::move(data));
    if (fields.is_object()) {
      JsonValue id = take(fields.get_ref<JsonObject&>(), "_id");
      // id_given counts any non-null id, even a blank one, so a blank id keeps new_id out below
      // although the blank id itself is not written.
      id_given = !id.is_null();
      if (has_trim_str(id)) on_insert["_id"] = std::move(id);
    }
    set = build_set_data(update, std::move(fields));
  }
  // Either builder may return no object; an empty "$set" keeps the output shape the same.
  if (!set.is_object()) set = JsonValue::object();
  JsonObject& set_part = set.get_ref<JsonObject&>();
  JsonObject& insert_part = on_insert.get_ref<JsonObject&>();
  if (!id_given && !truthy_member(insert_part, "_id") && new_id) {
    // An empty id from the host is an error rather than a document created without an id.
    if (new_id->empty()) fail(kEmptyNewId, {schema.name});
    insert_part.insert_or_assign(std::string("_id"), JsonValue(std::string(*new_id)));
  }
  // updatedAt goes into "$set" so both outcomes stamp it; createdAt is moved out of "$set" so a
  // found document keeps its own, and the given value, or now, is written only on insert.
  if (schema.timestamps) {
    set_part.insert_or_assign(std::string(kUpdatedAt), time_value(now));
    JsonValue created = take(set_part, kCreatedAt);
    if (!truthy_member(insert_part, kCreatedAt)) {
      insert_part.insert_or_assign(std::string(kCreatedAt), created.is_null() ? time_value(now) : std::move(created));
    }
  }
  // The owner is stamped only on insert, and only when neither part already names one.
  if (update.records_owner() && !truthy_member(insert_part, kOwnerField) && !truthy_member(set_part, kOwnerField)) {
    JsonValue holder;
    if (const JsonValue* owner = owner_of(update, insert_part, owner_fallback, holder)) {
      insert_part.insert_or_assign(std::string(kOwnerField), *owner);
    }
  }
  JsonValue out = JsonValue::object();
  out["$set"] = std::move(set);
  if (!on_insert.empty()) out["$setOnInsert"] = std::move(on_insert);
  return out;
}

JsonValue upsert_options(bool return_new) {
  return JsonValue{{"returnDocument", return_new ? "after" : "before"}, {"upsert", true}};
}

JsonValue plan_upsert(const Registry& registry, std::string_view model, JsonValue condition, JsonValue data,
                      const JsonValue& options, int64_t now, std::string_view new_id, const Context* ctx) {
  registry.ensure_context(ctx);
  const Schema& schema = registry.get(model);
  const Access access(registry, ctx);
  check_write_condition(access, schema, condition);
  if (relation_filter::plan(schema, access, condition)) fail(kUpdateRelationPredicate);
  const WriteAccess& update = upsert_access(access, schema);

  bool return_new = true;
  // returnNew defaults to true when the options do not hold it.
  if (const JsonValue* flag = member(options, "returnNew")) return_new = is_truthy(*flag);
  const JsonValue* condition_id = member(condition, "_id");
  std::optional<std::string_view> id;
  // An id the condition names is the one a created document takes.
  if (!schema.id_prefix.empty() && !schema.id_is_autoincrement() &&
      (condition_id == nullptr || !is_truthy(*condition_id))) {
    id = new_id;
  }
  // The condition's _id serves as the owner fallback, used only when no user id exists and
  // "$setOnInsert" holds no id of its own.
  JsonValue document = build_upsert_update(update, std::move(data), id, now, condition_id);
  return JsonValue{{"command", cmd_find_one_and_update(schema, std::move(condition), std::move(document),
                                                       upsert_options(return_new))}};
}

}  // namespace velmora
