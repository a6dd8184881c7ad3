#pragma once
// The caller context and the static permission model that schemas declare:
// model read and write rules, field, relation and computed-column visibility,
// the owner ("creator") rule and the definition gate.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "schema/definition.hpp"
#include "types.hpp"

namespace velmora {

class Context {
 public:
  Context(std::optional<std::string> user_id, std::optional<std::vector<std::string>> roles,
          std::optional<std::string> role, bool internal);

  const std::optional<std::string>& user_id() const { return user_id_; }
  const std::optional<std::vector<std::string>>& roles() const { return roles_; }
  const std::optional<std::string>& role() const { return role_; }
  bool internal() const { return internal_; }
  // `roles` when present and non-empty, else the single `role` (or "").
  const std::vector<std::string>& effective() const { return effective_; }
  // The user id when it is present and not empty.
  const std::string* owner_id() const { return user_id_ && !user_id_->empty() ? &*user_id_ : nullptr; }

  static Context system() { return Context(std::nullopt, std::nullopt, std::nullopt, true); }

 private:
  std::optional<std::string> user_id_;
  std::optional<std::vector<std::string>> roles_;
  std::optional<std::string> role_;
  bool internal_;
  std::vector<std::string> effective_;
};

enum class UnconfiguredPolicy { Open, Closed };

struct RoleRules {
  std::vector<std::string> exempt;
  std::vector<std::string> deny_write;
  UnconfiguredPolicy unconfigured = UnconfiguredPolicy::Open;
};

struct MetaPolicy {
  bool closed = false;
  std::vector<std::string> roles;
};

// An optional set of names: absent means "prune nothing" (no context).
using NameSet = std::optional<std::set<std::string, std::less<>>>;

std::optional<Context> context_from_value(const JsonValue& value);
UnconfiguredPolicy parse_unconfigured_policy(std::string_view text);

bool has_any(const Context& ctx, const std::vector<std::string>& names);
bool is_exempt(const RoleRules& rules, const Context& ctx);
bool evaluate(const RoleRules& rules, const Context* ctx, const NameList& list, const JsonValue* doc);
// Whether the list names one of the caller's roles. "creator" in a list is
// the owner rule, never a role: a caller who calls itself "creator" must not
// become the owner of every document.
bool admits_by_role(const Context& ctx, const NameList& list);
// Whether the list holds the owner rule "creator".
bool lists_owner_rule(const NameList& list);

bool can_read_schema(const RoleRules& rules, const Schema& schema, const Context* ctx);
bool can_write_schema(const RoleRules& rules, const Schema& schema, const Context* ctx);

NameSet get_readable_fields(const RoleRules& rules, const Schema& schema, const Context* ctx);
NameSet get_writable_fields(const RoleRules& rules, const Schema& schema, const Context* ctx);
NameSet get_readable_relations(const RoleRules& rules, const Schema& schema, const Context* ctx);
NameSet get_readable_computes(const RoleRules& rules, const Schema& schema, const Context* ctx);

bool is_field_readable(const RoleRules& rules, const Schema& schema, const Context* ctx, std::string_view path);

bool should_inject_owner_condition(const RoleRules& rules, const Schema& schema, const Context* ctx);
// The owner shared by every row a read keeps: {"createdBy": <user id>} when
// the owner condition applies, else {}. "creator" rules evaluated against it
// hold for all of those rows, not only for some.
JsonValue kept_rows_owner(const RoleRules& rules, const Schema& schema, const Context* ctx);
std::optional<JsonValue> merge_owner_condition(const RoleRules& rules, const Schema& schema, const Context* ctx,
                                               std::optional<JsonValue> condition);

// Keeps "_id" and every key whose part before the first "." is in `writable`.
JsonValue filter_data_by_set(const JsonValue& data, const std::set<std::string, std::less<>>& writable);
JsonValue filter_writable_data(const RoleRules& rules, const Schema& schema, const Context* ctx, const JsonValue& data);

bool can_register(const MetaPolicy& meta, const Context* ctx);

// The part of a field path before its first ".".
inline std::string_view root_of(std::string_view path) { return path.substr(0, path.find('.')); }

// Refusal messages raised by the planners on these decisions.
inline constexpr std::string_view kNoReadPermission = "ERR_PERMISSION:无访问权限";
inline constexpr std::string_view kNoWritePermission = "ERR_PERMISSION:无写入权限";
inline constexpr std::string_view kNoRemovePermission = "ERR_PERMISSION:无删除权限";
inline constexpr std::string_view kNoBatchWritePermission = "ERR_PERMISSION:无批量写入权限";
inline constexpr std::string_view kNoRegisterPermission = "ERR_PERMISSION: 无权注册或覆盖定义 {}";

}  // namespace velmora
