/*
 * Turns the RBAC policy JSON into an RbacPolicy of grants, rejecting each malformed part through
 * fail, and answers permission questions from that policy for a caller and a model. Every decision
 * first maps an archive model to the model whose grants apply (grant_model) and then asks whether
 * the policy intervenes at all. When it does not, callers get no restriction. When it does, the
 * matching grants are merged: their actions are unioned for the ensure_* checks, their row
 * restrictions are ORed into a query condition, and their field lists are unioned and then
 * intersected with the static role-based field sets.
 */
#include "rbac.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "error.hpp"
#include "schema/registry.hpp"

namespace velmora {
namespace {

constexpr std::string_view kPolicyNotObject = "RBAC 策略必须是对象";
constexpr std::string_view kModeInvalid = "RBAC mode {} 非法（仅支持 overlay / enforce）";
constexpr std::string_view kRolesNotObject = "RBAC roles 必须是对象，实际 {}";
constexpr std::string_view kRolesEmptyName = "RBAC roles 含空角色名";
constexpr std::string_view kEnforceWithoutRoles =
    "RBAC mode=enforce 时 roles 不能为空（无受管角色 = 策略空转，属配置错误）";
constexpr std::string_view kGrantsNotArray = "RBAC grants 必须是数组，实际 {}";
constexpr std::string_view kGrantNotObject = "RBAC grants[{}] 必须是对象";
constexpr std::string_view kGrantTextRequired = "RBAC grants[{}].{} 必须是非空字符串";
constexpr std::string_view kActionsNotArray = "RBAC grants[{}].actions 必须是非空数组";
constexpr std::string_view kActionsEmpty = "RBAC grants[{}].actions 不能为空（不授权请移除该 grant）";
constexpr std::string_view kActionNotText = "RBAC grants[{}].actions 含非字符串项 {}";
constexpr std::string_view kActionInvalid =
    "RBAC grants[{}].actions 含非法值 \"{}\"（仅支持 read/insert/update/remove/write）";
constexpr std::string_view kFieldsNotArray = "RBAC grants[{}].{} 必须是字符串数组，实际 {}";
constexpr std::string_view kFieldsEmpty = "RBAC grants[{}].{} 不能为空数组（全禁请移除该 grant）";
constexpr std::string_view kFieldsBadItem = "RBAC grants[{}].{} 含非法项 {}（须非空字符串）";
constexpr std::string_view kConditionNotObject = "RBAC grants[{}].condition 必须是对象（等值条件），实际 {}";
constexpr std::string_view kConditionBadKey =
    "RBAC grants[{}].condition 键 \"{}\" 非法（第一批仅支持等值字段条件，键不得以 $ 开头）";
constexpr std::string_view kConditionNotScalar =
    "RBAC grants[{}].condition[\"{}\"] 必须是标量（string/number/bool/null），实际 {}";
constexpr std::string_view kWriteActionInvalid = "RBAC action \"{}\" 非法（仅支持 read / insert / update / remove）";
constexpr std::string_view kRowActionInvalid =
    "RBAC row_condition 的 action \"{}\" 非法（仅支持 read / update / remove）";
constexpr std::string_view kActionRefused = "ERR_PERMISSION:RBAC:角色对 [{}] 无 [{}] 权限";
constexpr std::string_view kRowsRefused = "ERR_PERMISSION:RBAC:角色对 [{}] 的 [{}] 限于本人/条件内文档";

// A grant with this model name matches every model.
constexpr std::string_view kAnyModel = "*";
// The document member compared with the caller's owner id for ownerOnly grants.
constexpr std::string_view kOwnerField = "createdBy";

// The order must follow the Action enumerators, because action_name indexes this array with the
// enum value and action_from_name casts an index back to an Action.
constexpr std::array<std::string_view, 4> kActionNames = {"read", "insert", "update", "remove"};

bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// ---- parsing ----

RbacMode parse_mode(const JsonValue* value) {
  // An absent or null mode defaults to overlay; any other value, including a non-string, fails.
  if (value == nullptr) return RbacMode::Overlay;
  if (*value == "overlay") return RbacMode::Overlay;
  if (*value == "enforce") return RbacMode::Enforce;
  fail(kModeInvalid, {json_text(*value)});
}

FieldSet parse_roles(const JsonValue* value) {
  FieldSet roles;
  if (value == nullptr) return roles;
  if (!value->is_object()) fail(kRolesNotObject, {json_text(*value)});
  // Only the keys of the roles object matter; their values are ignored.
  for (const auto& [name, ignored] : value->get_ref<const JsonObject&>()) {
    if (name.empty()) fail(kRolesEmptyName);
    roles.insert(roles.end(), name);
  }
  return roles;
}

std::string required_text(const JsonValue& grant, const std::string& index, std::string_view key) {
  const std::string* text = text_member(grant, key);
  // A missing member and an empty text are rejected alike.
  if (text == nullptr || text->empty()) fail(kGrantTextRequired, {index, key});
  return *text;
}

void add_action(Grant& grant, Action action) {
  // Duplicates are dropped, so actions keeps the first-seen order and action_set mirrors the same
  // members.
  if (grant.has(action)) return;
  grant.actions.push_back(action);
  grant.action_set.add(action);
}

void parse_actions(Grant& grant, const JsonValue& source, const std::string& index) {
  const JsonValue* actions = member(source, "actions");
  if (actions == nullptr || !actions->is_array()) fail(kActionsNotArray, {index});
  if (actions->empty()) fail(kActionsEmpty, {index});
  for (const auto& item : *actions) {
    if (!item.is_string()) fail(kActionNotText, {index, json_text(item)});
    const auto& name = item.get_ref<const std::string&>();
    if (name == "write") {
      // "write" expands to insert, update and remove. For example, ["read","write","update"]
      // yields read, insert, update, remove.
      for (Action a : {Action::Insert, Action::Update, Action::Remove}) add_action(grant, a);
    } else if (auto action = action_from_name(name)) {
      add_action(grant, *action);
    } else {
      fail(kActionInvalid, {index, name});
    }
  }
}

std::optional<FieldSet> parse_fields(const JsonValue& source, const std::string& index, std::string_view key) {
  // A null value counts as absent, and an absent list means no field restriction from this grant.
  const JsonValue* value = non_null(member(source, key));
  if (value == nullptr) return std::nullopt;
  if (!value->is_array()) fail(kFieldsNotArray, {index, key, json_text(*value)});
  // An empty list is rejected instead of meaning that no field is allowed.
  if (value->empty()) fail(kFieldsEmpty, {index, key});
  FieldSet fields;
  for (const auto& item : *value) {
    if (!item.is_string() || item.get_ref<const std::string&>().empty()) {
      fail(kFieldsBadItem, {index, key, json_text(item)});
    }
    fields.insert(item.get<std::string>());
  }
  return fields;
}

std::optional<JsonValue> parse_condition(const JsonValue& source, const std::string& index) {
  const JsonValue* value = non_null(member(source, "condition"));
  if (value == nullptr) return std::nullopt;
  if (!value->is_object()) fail(kConditionNotObject, {index, json_text(*value)});
  for (const auto& [key, item] : value->get_ref<const JsonObject&>()) {
    // Keys must be plain field names that are non-empty and do not start with "$"; values must be
    // scalars.
    if (key.empty() || key.front() == '$') fail(kConditionBadKey, {index, key});
    if (item.is_array() || item.is_object()) fail(kConditionNotScalar, {index, key, json_text(item)});
  }
  return *value;
}

Grant parse_grant(const JsonValue& source, size_t i) {
  const std::string index = std::to_string(i);
  if (!source.is_object()) fail(kGrantNotObject, {index});
  Grant grant;
  grant.role = required_text(source, index, "role");
  grant.model = required_text(source, index, "model");
  parse_actions(grant, source, index);
  grant.read_fields = parse_fields(source, index, "readFields");
  grant.write_fields = parse_fields(source, index, "writeFields");
  const JsonValue* owner_only = member(source, "ownerOnly");
  // Any truthy ownerOnly value enables the restriction.
  grant.owner_only = owner_only != nullptr && is_truthy(*owner_only);
  grant.condition = parse_condition(source, index);
  return grant;
}

// ---- decisions ----

bool is_managed(const RbacPolicy& policy, const Context& ctx) {
  // A caller is managed when any of its effective roles is listed in the policy's roles.
  for (const auto& role : ctx.effective()) {
    if (policy.roles().contains(role)) return true;
  }
  return false;
}

// Whether the policy speaks for this caller on this model at all.
bool intervenes(const RbacPolicy& policy, const std::vector<std::string>& exempt, const Context* ctx,
                std::string_view model) {
  // The policy does not intervene when there is no context, when the call is internal, or when the
  // caller holds an exempt role.
  if (ctx == nullptr || ctx->internal() || has_any(*ctx, exempt)) return false;
  // In enforce mode a managed caller is judged even when no grant matches; the action set is then
  // empty, so every action is refused. In overlay mode the policy intervenes only where some grant
  // matches.
  if (policy.mode() == RbacMode::Enforce) return is_managed(policy, *ctx);
  return std::any_of(policy.grants().begin(), policy.grants().end(),
                     [&](const Grant& g) { return g.matches(*ctx, model); });
}

// The model whose grants decide: a derived archive answers to its model's
// grants unless the policy names the archive itself, so that deleted
// documents stay as closed as the live ones.
std::string_view grant_model(const Registry& registry, const RbacPolicy& policy, std::string_view model) {
  const Schema* schema = registry.find(model);
  if (schema == nullptr || !schema->archive_of) return model;
  // Only an exact grant model name counts here; a "*" grant does not keep the archive's own name.
  const bool named = std::any_of(policy.grants().begin(), policy.grants().end(),
                                 [&](const Grant& g) { return g.model == model; });
  return named ? model : std::string_view(*schema->archive_of);
}

// The union of the matching grants' actions, without gathering fields: the
// action checks sit on every write path.
std::optional<ActionSet> decided_actions(const Registry& registry, const Context* ctx, std::string_view model) {
  const RbacPolicy* policy = registry.rbac();
  if (policy == nullptr) return std::nullopt;
  model = grant_model(registry, *policy, model);
  if (!intervenes(*policy, registry.role_rules().exempt, ctx, model)) return std::nullopt;
  // The union covers every matching grant, whatever its row restriction.
  ActionSet actions;
  for (const auto& grant : policy->grants()) {
    if (grant.matches(*ctx, model)) actions |= grant.action_set;
  }
  return actions;
}

std::optional<ModelDecision> decision_for(const Registry& registry, const Context* ctx, std::string_view model) {
  const RbacPolicy* policy = registry.rbac();
  if (policy == nullptr) return std::nullopt;
  return decide(*policy, registry.role_rules().exempt, ctx, grant_model(registry, *policy, model));
}

// Calls `visit` on every grant that holds the action for this caller and
// model, in policy order, while it returns true. Nothing is visited when the
// policy does not intervene.
template <class Visit>
void for_each_grant(const Registry& registry, const Context* ctx, std::string_view model, Action action,
                    Visit visit) {
  const RbacPolicy* policy = registry.rbac();
  if (policy == nullptr) return;
  model = grant_model(registry, *policy, model);
  if (!intervenes(*policy, registry.role_rules().exempt, ctx, model)) return;
  for (const auto& grant : policy->grants()) {
    // Iteration stops as soon as visit returns false.
    if (grant.has(action) && grant.matches(*ctx, model) && !visit(grant)) return;
  }
}

// The document against a grant's row restriction. An owner-only grant never
// admits a caller without a user id, whatever fields the document holds.
bool admits(const Grant& grant, const Context& ctx, const JsonValue& document) {
  // Both parts must hold: the owner check, when the grant is ownerOnly, and every condition pair.
  if (grant.owner_only) {
    const std::string* owner = ctx.owner_id();
    const std::string* created_by = text_member(document, kOwnerField);
    if (owner == nullptr || created_by == nullptr || *created_by != *owner) return false;
  }
  if (grant.condition) {
    for (const auto& [key, expected] : grant.condition->get_ref<const JsonObject&>()) {
      const JsonValue* actual = member(document, key);
      // A condition key the document lacks rejects the document.
      if (actual == nullptr || !strict_equal(*actual, expected)) return false;
    }
  }
  return true;
}

NameSet overlay_fields(NameSet static_set, std::optional<FieldSet> fields) {
  // Without a grant field list the static set stands. Without a static set (unrestricted) the
  // grant fields apply, plus _id.
  if (!fields) return static_set;
  if (!static_set) {
    fields->insert("_id");
    return fields;
  }
  FieldSet out;
  for (const auto& name : *fields) {
    if (static_set->contains(name)) out.insert(out.end(), name);
  }
  // With both sets the result is their intersection, with _id added only when the static set has
  // it. For example, static {_id, name, email} and grant {name, phone} give {name, _id}.
  if (static_set->contains("_id")) out.insert("_id");
  return out;
}

}  // namespace

std::string_view action_name(Action action) { return kActionNames[static_cast<size_t>(action)]; }

std::string_view action_name(WriteAction action) { return action_name(as_action(action)); }

Action as_action(WriteAction action) {
  switch (action) {
    case WriteAction::Insert: return Action::Insert;
    case WriteAction::Update: return Action::Update;
    case WriteAction::Remove: return Action::Remove;
  }
  // Reached only for a value outside the three enumerators.
  return Action::Remove;
}

std::optional<Action> action_from_name(std::string_view name) {
  for (size_t i = 0; i < kActionNames.size(); ++i) {
    if (kActionNames[i] == name) return static_cast<Action>(i);
  }
  return std::nullopt;
}

WriteAction write_action_from_str(std::string_view text) {
  if (text == "insert") return WriteAction::Insert;
  if (text == "update") return WriteAction::Update;
  if (text == "remove") return WriteAction::Remove;
  fail(kWriteActionInvalid, {text});
}

void check_row_condition_action(std::string_view text) {
  // Insert is not accepted here, unlike in write_action_from_str.
  if (text != "read" && text != "update" && text != "remove") fail(kRowActionInvalid, {text});
}

bool Grant::matches(const Context& ctx, std::string_view model_name) const {
  // The grant's role must be among the caller's effective roles, and its model must be exact or
  // "*".
  return (model == kAnyModel || model == model_name) && contains(ctx.effective(), role);
}

RbacPolicy RbacPolicy::from_json(const JsonValue& document) {
  if (!document.is_object()) fail(kPolicyNotObject);
  RbacPolicy policy;
  policy.mode_ = parse_mode(non_null(member(document, "mode")));
  policy.roles_ = parse_roles(non_null(member(document, "roles")));
  // Enforce mode needs at least one managed role.
  if (policy.mode_ == RbacMode::Enforce && policy.roles_.empty()) fail(kEnforceWithoutRoles);
  if (const JsonValue* grants = non_null(member(document, "grants"))) {
    if (!grants->is_array()) fail(kGrantsNotArray, {json_text(*grants)});
    policy.grants_.reserve(grants->size());
    // Grants keep policy order, which for_each_grant and row_condition follow.
    for (size_t i = 0; i < grants->size(); ++i) policy.grants_.push_back(parse_grant((*grants)[i], i));
  }
  return policy;
}

std::optional<ModelDecision> decide(const RbacPolicy& policy, const std::vector<std::string>& exempt,
                                    const Context* ctx, std::string_view model) {
  // Unlike decided_actions, decide takes the model as given and does no archive mapping;
  // decision_for applies that mapping first.
  if (!intervenes(policy, exempt, ctx, model)) return std::nullopt;
  ModelDecision decision;
  FieldSet reads;
  FieldSet writes;
  bool reads_unbounded = false;
  bool writes_unbounded = false;
  for (const auto& grant : policy.grants()) {
    if (!grant.matches(*ctx, model)) continue;
    decision.actions |= grant.action_set;
    // Read fields come only from grants holding read, and write fields only from grants holding at
    // least one write action.
    if (grant.has(Action::Read)) {
      if (grant.read_fields) {
        reads.insert(grant.read_fields->begin(), grant.read_fields->end());
      } else {
        reads_unbounded = true;
      }
    }
    if (grant.action_set.has_write()) {
      if (grant.write_fields) {
        writes.insert(grant.write_fields->begin(), grant.write_fields->end());
      } else {
        writes_unbounded = true;
      }
    }
  }
  // A single grant without a field list makes the field set unbounded. Leaving the field set unset
  // means no field restriction, and an empty union is left unset too.
  if (!reads_unbounded && !reads.empty()) decision.read_fields = std::move(reads);
  if (!writes_unbounded && !writes.empty()) decision.write_fields = std::move(writes);
  return decision;
}

void ensure_read(const Registry& registry, const Schema& schema, const Context* ctx) {
  auto actions = decided_actions(registry, ctx, schema.name);
  // When no actions are decided, the policy is silent and the read is allowed.
  if (actions && !actions->contains(Action::Read)) fail(kActionRefused, {schema.name, action_name(Action::Read)});
}

void ensure_write(const Registry& registry, const Schema& schema, const Context* ctx, WriteAction action) {
  auto actions = decided_actions(registry, ctx, schema.name);
  if (actions && !actions->contains(as_action(action))) fail(kActionRefused, {schema.name, action_name(action)});
}

void ensure_write_on_doc(const Registry& registry, const Schema& schema, const Context* ctx, WriteAction action,
                         const JsonValue& document) {
  auto actions = decided_actions(registry, ctx, schema.name);
  if (!actions) return;
  if (!actions->contains(as_action(action))) fail(kActionRefused, {schema.name, action_name(action)});
  // The grants holding the action are visited in order until one admits the document; if none
  // admits it, the write is refused.
  bool admitted = false;
  for_each_grant(registry, ctx, schema.name, as_action(action), [&](const Grant& grant) {
    admitted = admits(grant, *ctx, document);
    return !admitted;
  });
  if (!admitted) fail(kRowsRefused, {schema.name, action_name(action)});
}

bool owner_only_write(const Registry& registry, const Schema& schema, const Context* ctx, WriteAction action) {
  bool owner_only = false;
  // The result is true only if at least one grant holds the action and every such grant is
  // ownerOnly; the first non-owner grant ends the walk with false.
  for_each_grant(registry, ctx, schema.name, as_action(action), [&](const Grant& grant) {
    owner_only = grant.owner_only;
    return owner_only;
  });
  return owner_only;
}

std::optional<JsonValue> grant_row_restriction(const Grant& grant, const Context* ctx) {
  // A grant that is not ownerOnly contributes only its condition, or nothing when it has none.
  if (!grant.owner_only) return grant.condition;
  const std::string* owner = ctx != nullptr ? ctx->owner_id() : nullptr;
  // Without a user id the owner part matches no document.
  JsonValue owner_part = JsonValue::object();
  if (owner != nullptr) {
    owner_part[std::string(kOwnerField)] = *owner;
  } else {
    owner_part[std::string(kNoDocumentMarker)] = true;
  }
  if (!grant.condition) return owner_part;
  // When both parts exist they are ANDed, owner part first.
  return JsonValue{{"$and", JsonValue::array({std::move(owner_part), *grant.condition})}};
}

std::optional<JsonValue> row_condition(const Registry& registry, const Schema& schema, const Context* ctx,
                                       std::string_view action) {
  const std::optional<Action> wanted = action_from_name(action);
  // A name outside read/insert/update/remove yields no restriction.
  if (!wanted) return std::nullopt;
  JsonValue restrictions = JsonValue::array();
  bool unrestricted = false;
  for_each_grant(registry, ctx, schema.name, *wanted, [&](const Grant& grant) {
    std::optional<JsonValue> restriction = grant_row_restriction(grant, ctx);
    // A grant without a restriction already sees every row.
    if (!restriction) {
      unrestricted = true;
      // One unrestricted grant lifts every restriction, so the walk stops there.
      return false;
    }
    restrictions.push_back(std::move(*restriction));
    return true;
  });
  // No restriction results when the policy does not intervene or when no grant holds the action;
  // the action checks refuse such callers separately.
  if (unrestricted || restrictions.empty()) return std::nullopt;
  // A single restriction is returned bare; several become {"$or": [r1, r2, ...]}.
  if (restrictions.size() == 1) return std::move(restrictions[0]);
  return JsonValue{{"$or", std::move(restrictions)}};
}

std::optional<JsonValue> merge_row_condition(const Registry& registry, const Schema& schema, const Context* ctx,
                                             std::string_view action, std::optional<JsonValue> condition) {
  std::optional<JsonValue> row = row_condition(registry, schema, ctx, action);
  // A caller condition that is not an object, or that is empty, is dropped and the row condition
  // alone is returned.
  if (condition && condition->is_object() && !condition->empty()) {
    if (!row) return condition;
    // The caller's condition comes first in the $and.
    return JsonValue{{"$and", JsonValue::array({std::move(*condition), std::move(*row)})}};
  }
  return row;
}

std::vector<std::string> probe_condition_fields(const Registry& registry, const Schema& schema, const Context* ctx,
                                                std::string_view action) {
  std::vector<std::string> fields;
  const std::optional<Action> wanted = action_from_name(action);
  if (!wanted) return fields;
  // Only condition keys are gathered, deduplicated in first-seen order; the owner field of
  // ownerOnly grants is not included.
  for_each_grant(registry, ctx, schema.name, *wanted, [&](const Grant& grant) {
    if (grant.condition) {
      for (const auto& [key, ignored] : grant.condition->get_ref<const JsonObject&>()) {
        if (!contains(fields, key)) fields.push_back(key);
      }
    }
    return true;
  });
  return fields;
}

NameSet overlay_readable_fields(const Registry& registry, std::string_view model, const Context* ctx,
                                NameSet static_set) {
  std::optional<ModelDecision> decision = decision_for(registry, ctx, model);
  if (!decision) return static_set;
  return overlay_fields(std::move(static_set), std::move(decision->read_fields));
}

NameSet overlay_writable_fields(const Registry& registry, std::string_view model, const Context* ctx,
                                NameSet static_set) {
  std::optional<ModelDecision> decision = decision_for(registry, ctx, model);
  if (!decision) return static_set;
  return overlay_fields(std::move(static_set), std::move(decision->write_fields));
}

bool is_field_readable_overlay(const Registry& registry, const Schema& schema, const Context* ctx,
                               std::string_view path) {
  // The static role rules are checked first; the policy can only narrow them further.
  if (!is_field_readable(registry.role_rules(), schema, ctx, path)) return false;
  std::optional<ModelDecision> decision = decision_for(registry, ctx, schema.name);
  if (!decision || !decision->read_fields) return true;
  // Only the root of the path, as root_of gives it, is checked against the grant read fields.
  return decision->read_fields->contains(root_of(path));
}

JsonValue filter_writable_data_overlay(const Registry& registry, const Schema& schema, const Context* ctx,
                                       const JsonValue& data) {
  const RoleRules& rules = registry.role_rules();
  // Without a policy, only the static role rules filter the data.
  if (registry.rbac() == nullptr) return filter_writable_data(rules, schema, ctx, data);
  NameSet writable =
      overlay_writable_fields(registry, schema.name, ctx, get_writable_fields(rules, schema, ctx));
  // An unbounded writable set leaves the data untouched.
  if (!writable) return data;
  return filter_data_by_set(data, *writable);
}

}  // namespace velmora
