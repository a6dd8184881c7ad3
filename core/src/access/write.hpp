#pragma once
// One write action of one caller on one model, decided from the static
// rules and the RBAC policy together and kept for the call (see
// access/access.hpp).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "permission.hpp"
#include "rbac/decide.hpp"
#include "schema/definition.hpp"
#include "types.hpp"

namespace velmora {

class Access;

class WriteAccess {
 public:
  WriteAccess(const Access& access, const Schema& schema, const RbacVerdict& verdict, WriteAction action);

  const Access& access() const { return access_; }
  const Schema& schema() const { return schema_; }
  WriteAction action() const { return action_; }

  // The static rules: deny-write roles, an empty write list, the model's
  // write list.
  bool statically_writable() const;
  bool policy_allows() const { return verdict_.allows(as_action(action_)); }
  // Fails with `refusal` (each planner has its own message) when the static
  // rules refuse, or when a judged caller would write a derived archive,
  // which only the archive flow writes; then with the policy's refusal.
  void ensure_allowed(std::string_view refusal) const;

  // Fields the caller may set: absent without a context.
  const NameSet& static_fields() const;
  const NameSet& fields() const;
  // "_id" and the keys whose top field the caller may set; everything else
  // is dropped. Data that is not an object, or a call without a context,
  // passes unchanged.
  JsonValue keep_writable(JsonValue data) const;
  JsonValue keep_statically_writable(JsonValue data) const;

  // The rules admit the caller only as the owner of what it writes: through
  // "creator" in the model's write list (no role of its own is listed) or
  // through owner-only grants.
  bool as_owner() const;
  // The model has an owner rule ("creator" in its read or write list): a
  // new document records its owner.
  bool records_owner() const;
  // The owner stamp and the timestamps come from the planner alone, never
  // from the caller's data: every judged caller.
  bool planner_stamps() const;

  std::optional<JsonValue> row_condition() const;
  std::vector<std::string> probe_fields() const;
  // The document must lie within the row restriction of a grant.
  void ensure_on_document(const JsonValue& document) const;

 private:
  const Access& access_;
  const Schema& schema_;
  const RbacVerdict& verdict_;
  WriteAction action_;
  const Context* ctx_;
  const RoleRules& rules_;

  mutable std::optional<NameSet> static_fields_;
  mutable std::optional<NameSet> fields_;
};

}  // namespace velmora
