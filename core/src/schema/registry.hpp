#pragma once
// The planner's one piece of state: the registered schemas and the
// registry-wide settings. Planning reads it; setters and registration write it.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "permission.hpp"
#include "rbac/policy.hpp"
#include "schema/definition.hpp"
#include "types.hpp"

namespace velmora {

enum class Profile { Standard, Text2Query };

// A model's archive is the schema named after it with this appended.
inline constexpr std::string_view kArchiveSuffix = "Deleted";

Profile parse_profile(std::string_view text);
std::string_view profile_name(Profile profile);

class Registry {
 public:
  // Registration: the definition gate, normalization, the location check,
  // then the derived archive schema (registered with an internal context).
  void register_schema(const JsonValue& defn) { register_with_ctx(defn, nullptr); }
  void register_with_ctx(const JsonValue& defn, const Context* ctx);
  bool can_register(const Context* ctx) const { return velmora::can_register(meta_policy_, ctx); }

  const Schema& get(std::string_view name) const;
  const Schema* find(std::string_view name) const;
  bool has(std::string_view name) const { return find(name) != nullptr; }
  const std::vector<std::string>& list() const { return names_; }
  void clear();

  const Schema& get_by_location(std::string_view source, const std::optional<std::string>& ns,
                                std::string_view collection) const;
  const Schema& get_for_command(std::string_view source, const std::optional<std::string>& ns,
                                std::string_view collection) const;

  // Settings.
  Profile profile() const { return profile_; }
  bool text2query() const { return profile_ == Profile::Text2Query; }
  void set_profile(Profile profile) { profile_ = profile; }
  bool require_context() const { return require_context_; }
  void set_require_context(bool on) { require_context_ = on; }
  const RoleRules& role_rules() const { return role_rules_; }
  void set_exempt_roles(std::vector<std::string> roles) { role_rules_.exempt = std::move(roles); }
  void set_deny_write_roles(std::vector<std::string> roles) { role_rules_.deny_write = std::move(roles); }
  void set_unconfigured_policy(UnconfiguredPolicy policy) { role_rules_.unconfigured = policy; }
  const MetaPolicy& meta_policy() const { return meta_policy_; }
  void set_meta_policy(MetaPolicy policy) { meta_policy_ = std::move(policy); }
  const RbacPolicy* rbac() const { return rbac_.get(); }
  // The policy in force now, kept alive for as long as a call holds it: a
  // policy replaced while a call runs stays valid for that call.
  std::shared_ptr<const RbacPolicy> rbac_snapshot() const { return rbac_; }
  // A document that fails to parse leaves the stored policy in place.
  void set_rbac(const JsonValue* document);

  // The context rules of the planning entry points: enforcement first, then
  // the text2query demand for a caller.
  void ensure_context(const Context* ctx) const;

 private:
  void store(const JsonValue& defn, const Context* ctx);

  NameMap<Schema> schemas_;
  std::vector<std::string> names_;
  Profile profile_ = Profile::Standard;
  bool require_context_ = false;
  RoleRules role_rules_;
  MetaPolicy meta_policy_;
  std::shared_ptr<const RbacPolicy> rbac_;
};

inline constexpr std::string_view kSchemaNotRegistered = "Schema 未注册: {}";

}  // namespace velmora
