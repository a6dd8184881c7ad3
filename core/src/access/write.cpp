#include "access/write.hpp"

#include "access/access.hpp"
#include "error.hpp"
#include "schema/registry.hpp"

namespace velmora {

WriteAccess::WriteAccess(const Access& access, const Schema& schema, const RbacVerdict& verdict, WriteAction action)
    : access_(access), schema_(schema), verdict_(verdict), action_(action), ctx_(access.context()),
      rules_(access.registry().role_rules()) {}

bool WriteAccess::statically_writable() const { return can_write_schema(rules_, schema_, ctx_); }

void WriteAccess::ensure_allowed(std::string_view refusal) const {
  if (!statically_writable()) fail(refusal);
  if (access_.judged() && schema_.archive_of) fail(refusal);
  verdict_.ensure(as_action(action_), schema_.name);
}

const NameSet& WriteAccess::static_fields() const {
  if (!static_fields_) static_fields_ = get_writable_fields(rules_, schema_, ctx_);
  return *static_fields_;
}

const NameSet& WriteAccess::fields() const {
  if (!fields_) fields_ = verdict_.overlay_write(static_fields());
  return *fields_;
}

JsonValue WriteAccess::keep_writable(JsonValue data) const {
  if (ctx_ == nullptr || !fields()) return data;
  return filter_data_by_set(data, *fields());
}

JsonValue WriteAccess::keep_statically_writable(JsonValue data) const {
  if (!static_fields()) return data;
  return filter_data_by_set(data, *static_fields());
}

bool WriteAccess::as_owner() const {
  if (!access_.judged()) return false;
  if (verdict_.owner_only(as_action(action_))) return true;
  return lists_owner_rule(schema_.write) && !admits_by_role(*ctx_, schema_.write);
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

}  // namespace velmora
