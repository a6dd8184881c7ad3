#include "command/update.hpp"

#include <string>
#include <utility>
#include <vector>

#include "access/access.hpp"
#include "command/cmd.hpp"
#include "command/existing.hpp"
#include "command/stamps.hpp"
#include "error.hpp"
#include "pipeline/relation_filter.hpp"
#include "schema/registry.hpp"

namespace velmora {
namespace {

constexpr std::string_view kNothingToUpdate = "没有提供要更新的字段";

// Whether the caller may set a key: its top field must be writable for it;
// the id is never set; the owner and the times are the planner's for a
// judged caller, as on insert.
bool settable(const WriteAccess& update, std::string_view key) {
  const std::string_view top = root_of(key);
  if (top == "_id") return false;
  if (update.planner_stamps()) {
    if (top == kOwnerField) return false;
    if (update.schema().timestamps && (top == kCreatedAt || top == kUpdatedAt)) return false;
  }
  if (update.access().context() == nullptr) return true;
  const NameSet& fields = update.fields();
  return !fields || fields->contains(top);
}

void keep_settable(const WriteAccess& update, JsonObject& fields, bool renames) {
  std::vector<std::string> dropped;
  for (const auto& [key, value] : fields) {
    // A rename writes the field it names as much as the one it empties.
    const bool target_ok = !renames || (value.is_string() && settable(update, value.get_ref<const std::string&>()));
    if (!target_ok || !settable(update, key)) dropped.push_back(key);
  }
  for (const std::string& key : dropped) fields.erase(key);
}

}  // namespace

bool has_raw_operators(const JsonValue& data) {
  if (!data.is_object()) return false;
  for (const auto& [key, value] : data.get_ref<const JsonObject&>()) {
    if (key.starts_with('$')) return true;
  }
  return false;
}

JsonValue remove_undefined(JsonValue value) {
  if (!value.is_object()) return value;
  JsonObject& object = value.get_ref<JsonObject&>();
  for (auto it = object.begin(); it != object.end();) {
    it = it->second.is_null() ? object.erase(it) : std::next(it);
  }
  return value;
}

JsonValue build_set_data(const WriteAccess& update, JsonValue data) {
  JsonValue fields = remove_undefined(std::move(data));
  if (!fields.is_object()) return JsonValue::object();
  keep_settable(update, fields.get_ref<JsonObject&>(), false);
  return fields;
}

// Every operator is narrowed, not "$set" alone: "$inc", "$unset", "$push"
// and the rest write fields as much as "$set" does. An operator left with
// no field is dropped; a plain key beside operators is a field too.
JsonValue build_raw_update(const WriteAccess& update, JsonValue data, int64_t now) {
  const bool with_context = update.access().context() != nullptr;
  JsonObject& object = data.get_ref<JsonObject&>();
  std::vector<std::string> dropped;
  for (auto& [key, value] : object) {
    if (!key.starts_with('$')) {
      if (!settable(update, key)) dropped.push_back(key);
      continue;
    }
    if (!value.is_object()) continue;
    if (key == "$set" && with_context) value = remove_undefined(std::move(value));
    keep_settable(update, value.get_ref<JsonObject&>(), key == "$rename");
    if (value.empty()) dropped.push_back(key);
  }
  for (const std::string& key : dropped) object.erase(key);
  if (object.empty()) fail(kNothingToUpdate);
  if (update.schema().timestamps) {
    JsonValue& set = data["$set"];
    if (!set.is_object()) set = JsonValue::object();
    set[std::string(kUpdatedAt)] = time_value(now);
  }
  return data;
}

JsonValue find_one_and_update_options(const JsonValue& options) {
  JsonValue out{{"returnDocument", "after"}};
  if (!options.is_object()) return out;
  for (const auto& [key, value] : options.get_ref<const JsonObject&>()) out[key] = value;
  return out;
}

JsonValue plan_update(const Registry& registry, std::string_view model, JsonValue condition, JsonValue data,
                      const JsonValue& options, int64_t now, const Context* ctx, const Probe& probe) {
  registry.ensure_context(ctx);
  const Schema& schema = registry.get(model);
  const Access access(registry, ctx);
  check_write_condition(access, schema, condition);
  // A relation predicate, wherever it stands, would reach the filter as a
  // plain field: the relation-filter planner refuses what it cannot plan,
  // and what it can plan needs the ids collected first, which one update
  // does not do.
  if (relation_filter::plan(schema, access, condition)) fail(kUpdateRelationPredicate);

  const WriteAccess& update = access.write(schema, WriteAction::Update);
  ExistingWrite decision = update.on_existing(condition, kNoWritePermission, probe);
  if (decision.needs_probe) {
    return JsonValue{{"needsProbe", cmd_find_one(schema, std::move(condition), std::move(decision.projection))}};
  }

  JsonValue opts = find_one_and_update_options(options);
  // An upsert inserts what it does not find: the caller needs the insert
  // right as well.
  if (const JsonValue* upsert = member(opts, "upsert"); upsert != nullptr && is_truthy(*upsert)) {
    access.write(schema, WriteAction::Insert).ensure_allowed(kNoWritePermission);
  }

  JsonValue document;
  if (has_raw_operators(data)) {
    document = build_raw_update(update, std::move(data), now);
  } else {
    JsonValue fields = build_set_data(update, std::move(data));
    if (fields.empty()) fail(kNothingToUpdate);
    if (schema.timestamps) fields[std::string(kUpdatedAt)] = time_value(now);
    document = JsonValue{{"$set", std::move(fields)}};
  }
  if (!decision.pins.empty()) update.ensure_update_keeps_rows(*probe.document, document);
  JsonValue filter = pinned_filter(std::move(condition), std::move(decision.pins));
  return JsonValue{
      {"command", cmd_find_one_and_update(schema, std::move(filter), std::move(document), std::move(opts))}};
}

}  // namespace velmora
