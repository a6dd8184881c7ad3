#pragma once
// What the RBAC policy decides for one caller on one model. It is laid over
// the static permissions and only ever takes away what they allow.
//
// RbacVerdict gathers the grants that speak for the caller once; the access
// view keeps one per model for the whole call. The free functions below are
// the policy's interface by registry, schema and caller; each gathers a
// verdict and asks it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "permission.hpp"
#include "rbac/policy.hpp"
#include "schema/definition.hpp"
#include "types.hpp"

namespace velmora {

class Registry;

// The model whose grants decide for `schema`: a derived archive answers to
// its model's grants unless the policy names the archive itself.
std::string_view grant_model(const RbacPolicy& policy, const Schema& schema);

class RbacVerdict {
 public:
  // The policy does not speak (no policy, no context, the system, an exempt
  // role, or no grant for this caller in overlay mode): everything passes.
  RbacVerdict() = default;
  // Keeps views into the policy and the context, which must outlive it.
  RbacVerdict(const RbacPolicy* policy, const std::vector<std::string>& exempt, const Context* ctx,
              std::string_view model);

  bool speaks() const { return speaks_; }
  const ModelDecision& decision() const { return decision_; }
  bool allows(Action action) const { return !speaks_ || decision_.actions.contains(action); }
  // "ERR_PERMISSION:RBAC:角色对 [<model>] 无 [<action>] 权限" unless allowed.
  void ensure(Action action, std::string_view model) const;

  // A static name set narrowed by the decision's read (write) fields.
  NameSet overlay_read(NameSet static_set) const;
  NameSet overlay_write(NameSet static_set) const;

  // Absent when some grant with the action sees every row.
  std::optional<JsonValue> row_condition(Action action) const;
  std::vector<std::string> probe_fields(Action action) const;
  // Whether every grant that gives the action is owner-only.
  bool owner_only(Action action) const;
  // The document must satisfy the row restriction of a grant with the action.
  void ensure_on_document(Action action, std::string_view model, const JsonValue& document) const;

 private:
  bool speaks_ = false;
  const Context* ctx_ = nullptr;
  ModelDecision decision_;
  std::vector<const Grant*> grants_;  // matching the caller and model, in policy order
};

std::optional<ModelDecision> decide(const RbacPolicy& policy, const std::vector<std::string>& exempt,
                                    const Context* ctx, std::string_view model);
std::optional<JsonValue> grant_row_restriction(const Grant& grant, const Context* ctx);

// By registry, schema and caller, with the registry's policy in force.
void ensure_read(const Registry& registry, const Schema& schema, const Context* ctx);
void ensure_write(const Registry& registry, const Schema& schema, const Context* ctx, WriteAction action);
void ensure_write_on_doc(const Registry& registry, const Schema& schema, const Context* ctx, WriteAction action,
                         const JsonValue& document);
bool owner_only_write(const Registry& registry, const Schema& schema, const Context* ctx, WriteAction action);
std::optional<JsonValue> row_condition(const Registry& registry, const Schema& schema, const Context* ctx,
                                       std::string_view action);
// The condition and the row condition together: a non-empty object
// condition comes first in an "$and"; any other condition gives way to the
// row condition alone.
std::optional<JsonValue> merge_row_condition(const Registry& registry, const Schema& schema, const Context* ctx,
                                             std::string_view action, std::optional<JsonValue> condition);
std::optional<JsonValue> and_row_condition(std::optional<JsonValue> condition, std::optional<JsonValue> row);
std::vector<std::string> probe_condition_fields(const Registry& registry, const Schema& schema, const Context* ctx,
                                                std::string_view action);
NameSet overlay_readable_fields(const Registry& registry, std::string_view model, const Context* ctx,
                                NameSet static_set);
NameSet overlay_writable_fields(const Registry& registry, std::string_view model, const Context* ctx,
                                NameSet static_set);
bool is_field_readable_overlay(const Registry& registry, const Schema& schema, const Context* ctx,
                               std::string_view path);
JsonValue filter_writable_data_overlay(const Registry& registry, const Schema& schema, const Context* ctx,
                                       const JsonValue& data);

}  // namespace velmora
