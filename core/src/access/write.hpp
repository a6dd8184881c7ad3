#pragma once
// One write action of one caller on one model, decided from the static
// rules and the RBAC policy together and kept for the call (see
// access/access.hpp).

#include <cstdint>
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

// What the host found when it ran the probe an update or removal asked for.
// The planner keeps nothing between the two calls: the host hands it back.
struct Probe {
  enum class State : uint8_t { None, NotFound, Found };
  State state = State::None;
  const JsonValue* document = nullptr;  // with Found
};

// The decision on an update or removal of existing documents that did not
// refuse: the write may go ahead, or the target document must be fetched
// first. A write decided on the probed document carries `pins`: the
// document's id and the restrictions it was judged by, which the command's
// filter must hold too, so that the write touches only that document and
// only while it still is what the probe showed (a forged probe document
// then matches nothing).
struct ExistingWrite {
  bool needs_probe = false;
  JsonValue projection;  // of the probe, with needs_probe
  JsonArray pins;
};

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

  // --- Changing existing documents (updates and removals).
  // Deny-write roles, a derived archive, the policy's action, then the
  // static rules; each refusal but the policy's fails with `refusal`.
  void ensure_may_change(std::string_view refusal) const;
  // The rows the caller may change, as a condition: the owner's own where
  // only "creator" admits it, and the policy's row condition. Absent when
  // any row will do.
  std::optional<JsonValue> changeable_rows() const;
  // The whole decision for a caller-given condition and the probe state:
  // a restricted caller needs the target document, a blank condition gives
  // it none to find and is refused, as are a probe that found nothing and
  // a document outside the caller's rows.
  ExistingWrite on_existing(const JsonValue& condition, std::string_view refusal, const Probe& probe) const;
  // The probed document as `update` leaves it must still lie within the
  // caller's rows, as a new document must: a caller may not move a
  // document out of its grant (to another team, say). A field of the row
  // restriction that an operator other than "$set" touches counts as lost.
  void ensure_update_keeps_rows(const JsonValue& probed, const JsonValue& update) const;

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
