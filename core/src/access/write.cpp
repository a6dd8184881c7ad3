/*
 * Decides one write action of one caller on one model: static role rules, the archive guard and
 * the RBAC verdict refuse or allow, and writable field sets filter incoming data. Updates and
 * removals go through on_existing in two calls. For an owner-only or row-restricted caller, the
 * first call asks for a probe with a projection. The host runs the probe and calls again with the
 * result, and the second call returns pins that the command's filter must also hold.
 * ensure_update_keeps_rows then checks that the update's after-image still lies within the row
 * restriction.
 */
#include "access/write.hpp"

#include <algorithm>

#include "access/access.hpp"
#include "error.hpp"
#include "rbac/policy.hpp"
#include "schema/registry.hpp"

namespace velmora {
namespace {

constexpr std::string_view kOwnerField = "createdBy";

// Only "creator" in the write list admits the caller: the document decides.
// (The static rule passes "creator" without a document, so this is asked
// apart from statically_writable.)
bool owner_rule_only(const Access& access, const Schema& schema) {
  // This is true only for a judged caller whose model write list names "creator" while none of the
  // caller's roles is listed in it.
  return access.judged() && lists_owner_rule(schema.write) && !admits_by_role(*access.context(), schema.write);
}

// An id the pin can match by equality: anything else in a probe document
// (an operator object, an array) would widen the write instead of pinning it.
bool pinnable_id(const JsonValue* id) { return id != nullptr && (id->is_string() || id->is_number()); }

}  // namespace

WriteAccess::WriteAccess(const Access& access, const Schema& schema, const RbacVerdict& verdict, WriteAction action)
    : access_(access), schema_(schema), verdict_(verdict), action_(action), ctx_(access.context()),
      rules_(access.registry().role_rules()) {}

bool WriteAccess::statically_writable() const { return can_write_schema(rules_, schema_, ctx_); }

void WriteAccess::ensure_allowed(std::string_view refusal) const {
  // The static rules are checked first, then the archive guard, then the policy, so each of the
  // first two fails with the planner's own message.
  if (!statically_writable()) fail(refusal);
  if (access_.judged() && schema_.archive_of) fail(refusal);
  verdict_.ensure(as_action(action_), schema_.name);
}

const NameSet& WriteAccess::static_fields() const {
  // The static set is computed once. fields() overlays the verdict on this cached set.
  if (!static_fields_) static_fields_ = get_writable_fields(rules_, schema_, ctx_);
  return *static_fields_;
}

const NameSet& WriteAccess::fields() const {
  if (!fields_) fields_ = verdict_.overlay_write(static_fields());
  return *fields_;
}

JsonValue WriteAccess::keep_writable(JsonValue data) const {
  // Without a context, or with an absent set, the data passes unchanged.
  if (ctx_ == nullptr || !fields()) return data;
  return filter_data_by_set(data, *fields());
}

JsonValue WriteAccess::keep_statically_writable(JsonValue data) const {
  if (!static_fields()) return data;
  return filter_data_by_set(data, *static_fields());
}

bool WriteAccess::as_owner() const {
  if (!access_.judged()) return false;
  // Either an owner-only grant in the policy or a "creator"-only write list makes the caller write
  // as owner.
  return verdict_.owner_only(as_action(action_)) || owner_rule_only(access_, schema_);
}

bool WriteAccess::records_owner() const {
  return lists_owner_rule(schema_.read) || lists_owner_rule(schema_.write);
}

bool WriteAccess::planner_stamps() const { return access_.judged(); }

std::optional<JsonValue> WriteAccess::row_condition() const { return verdict_.row_condition(as_action(action_)); }

std::vector<std::string> WriteAccess::probe_fields() const { return verdict_.probe_fields(as_action(action_)); }

void WriteAccess::ensure_on_document(const JsonValue& document) const {
  verdict_.ensure_on_document(as_action(action_), schema_.name, document);
}

void WriteAccess::ensure_may_change(std::string_view refusal) const {
  if (ctx_ == nullptr) return;
  // Deny-write roles refuse before anything else, even before the policy is asked.
  if (has_any(*ctx_, rules_.deny_write)) fail(refusal);
  if (access_.judged() && schema_.archive_of) fail(refusal);
  verdict_.ensure(as_action(action_), schema_.name);
  if (!statically_writable()) fail(refusal);
}

std::optional<JsonValue> WriteAccess::changeable_rows() const {
  JsonArray parts;
  // The owner part and the row condition are combined: one part is returned bare, two are joined
  // under "$and", and none gives absent. For example, owner "u1" with row {team:"a"} gives
  // {"$and":[{"createdBy":"u1"},{team:"a"}]}.
  if (owner_rule_only(access_, schema_)) {
    const std::string* owner = ctx_->owner_id();
    JsonValue part = JsonValue::object();
    // Without a user id the caller owns nothing.
    if (owner != nullptr) {
      part[std::string(kOwnerField)] = *owner;
    } else {
      part[std::string(kNoDocumentMarker)] = true;
    }
    parts.push_back(std::move(part));
  }
  if (auto row = row_condition()) parts.push_back(std::move(*row));
  if (parts.empty()) return std::nullopt;
  if (parts.size() == 1) return std::move(parts.front());
  return JsonValue{{"$and", std::move(parts)}};
}

ExistingWrite WriteAccess::on_existing(const JsonValue& condition, std::string_view refusal,
                                       const Probe& probe) const {
  // Every refusal happens before the probe is considered, so an unwritable caller never gets a
  // probe request.
  ensure_may_change(refusal);
  ExistingWrite out;
  if (ctx_ == nullptr) return out;
  const bool by_owner = owner_rule_only(access_, schema_);
  std::optional<JsonValue> row = row_condition();
  // A caller with neither restriction writes without a probe and without pins.
  if (!by_owner && !row) return out;
  // Nothing to find the target by: the probe would pick any document.
  if (!is_truthy(condition)) fail(refusal);
  switch (probe.state) {
    case Probe::State::None: {
      out.needs_probe = true;
      // The projection holds only what the second call needs: the id to pin, the owner stamp, and
      // the fields the row restriction is checked on.
      out.projection = JsonValue{{"_id", 1}, {std::string(kOwnerField), 1}};
      for (const std::string& field : probe_fields()) out.projection[field] = 1;
      return out;
    }
    case Probe::State::NotFound:
      fail(refusal);
    case Probe::State::Found:
      break;
  }
  const JsonValue none;
  // A Found state with no document attached is judged as a null JSON value.
  const JsonValue& document = probe.document != nullptr ? *probe.document : none;
  // The "creator" rule is evaluated against the probed document, so the probe decides ownership.
  if (by_owner && !evaluate(rules_, ctx_, schema_.write, &document)) fail(refusal);
  if (row) ensure_on_document(document);
  const JsonValue* id = member(document, "_id");
  if (!pinnable_id(id)) fail(refusal);
  // The pins come in order: the probed _id, then the caller's owner id, then the row condition. A
  // document that no longer matches any of them is left untouched by the write.
  out.pins.push_back(JsonValue{{"_id", *id}});
  if (by_owner) {
    const std::string* owner = ctx_->owner_id();
    if (owner == nullptr) fail(refusal);
    out.pins.push_back(JsonValue{{std::string(kOwnerField), *owner}});
  }
  if (row) out.pins.push_back(std::move(*row));
  return out;
}

void WriteAccess::ensure_update_keeps_rows(const JsonValue& probed, const JsonValue& update) const {
  // The check applies only with a row condition, and only when both the probed document and the
  // update are objects.
  if (!row_condition() || !probed.is_object() || !update.is_object()) return;
  std::vector<std::string> fields = probe_fields();
  // The owner field is treated as restricted too, so changing it counts against the row check.
  fields.emplace_back(kOwnerField);
  auto restricted = [&](std::string_view key) {
    return std::find(fields.begin(), fields.end(), root_of(key)) != fields.end();
  };
  // The after-image is simulated on a copy of the probed document, limited to the restricted top
  // fields.
  JsonValue after = probed;
  for (const auto& [op, members] : update.get_ref<const JsonObject&>()) {
    if (!members.is_object()) continue;
    for (const auto& [key, value] : members.get_ref<const JsonObject&>()) {
      // Only a "$set" of an undotted key is known exactly. {"$set":{"team":"b"}} writes "b", while
      // {"$set":{"team.x":1}} or {"$unset":{"team":""}} erase "team", so the row check sees the
      // field missing.
      const bool plain_set = op == "$set" && key.find('.') == std::string::npos;
      if (restricted(key)) {
        if (plain_set) {
          after[key] = value;
        } else {
          after.erase(std::string(root_of(key)));
        }
      }
      // A "$rename" whose target is a restricted field erases that target's top field as well.
      if (op == "$rename" && value.is_string() && restricted(value.get_ref<const std::string&>())) {
        after.erase(std::string(root_of(value.get_ref<const std::string&>())));
      }
    }
  }
  ensure_on_document(after);
}

}  // namespace velmora
