/*
 * Parses and checks an RBAC policy document into a mode, a set of managed roles and a list of
 * grants. It stops at the first malformed part with a message naming the grant index and the key.
 * It also maps between action names and the Action and WriteAction enums. Grant::matches is the
 * per-caller test that the verdict code applies to each grant.
 */
#include "rbac/policy.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "error.hpp"

namespace velmora {
namespace {

// Message templates for fail; each {} is filled in order from the argument list.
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

// A grant whose model is "*" matches every model name in Grant::matches.
constexpr std::string_view kAnyModel = "*";

// Indexed by the Action's underlying value in both action_name and action_from_name, so this order
// must follow the order of Action.
constexpr std::array<std::string_view, 4> kActionNames = {"read", "insert", "update", "remove"};

bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// A missing or null mode defaults to overlay; any other value, including a non-string, fails.
RbacMode parse_mode(const JsonValue* value) {
  if (value == nullptr) return RbacMode::Overlay;
  if (*value == "overlay") return RbacMode::Overlay;
  if (*value == "enforce") return RbacMode::Enforce;
  fail(kModeInvalid, {json_text(*value)});
}

// Only the keys of the roles object are used; the values are ignored. An empty key fails.
FieldSet parse_roles(const JsonValue* value) {
  FieldSet roles;
  if (value == nullptr) return roles;
  if (!value->is_object()) fail(kRolesNotObject, {json_text(*value)});
  for (const auto& [name, ignored] : value->get_ref<const JsonObject&>()) {
    if (name.empty()) fail(kRolesEmptyName);
    roles.insert(roles.end(), name);
  }
  return roles;
}

// Used for role and model; a missing value, a non-string or an empty string fails.
std::string required_text(const JsonValue& grant, const std::string& index, std::string_view key) {
  const std::string* text = text_member(grant, key);
  if (text == nullptr || text->empty()) fail(kGrantTextRequired, {index, key});
  return *text;
}

// Skipping duplicates keeps the actions list and action_set in step. For example,
// ["write","update"] yields Insert, Update and Remove, once each, in that order.
void add_action(Grant& grant, Action action) {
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
    // "write" expands to the three write actions; any other item must be one of the four names in
    // kActionNames.
    if (name == "write") {
      for (Action a : {Action::Insert, Action::Update, Action::Remove}) add_action(grant, a);
    } else if (auto action = action_from_name(name)) {
      add_action(grant, *action);
    } else {
      fail(kActionInvalid, {index, name});
    }
  }
}

// A missing or null list gives nullopt, which means unbounded. An empty array is rejected instead
// of meaning no fields. Duplicate names collapse in the set.
std::optional<FieldSet> parse_fields(const JsonValue& source, const std::string& index, std::string_view key) {
  const JsonValue* value = non_null(member(source, key));
  if (value == nullptr) return std::nullopt;
  if (!value->is_array()) fail(kFieldsNotArray, {index, key, json_text(*value)});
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
  // Only plain equality on fields: keys may not be empty or start with $, and values must be
  // scalars, null included.
  for (const auto& [key, item] : value->get_ref<const JsonObject&>()) {
    if (key.empty() || key.front() == '$') fail(kConditionBadKey, {index, key});
    if (item.is_array() || item.is_object()) fail(kConditionNotScalar, {index, key, json_text(item)});
  }
  return *value;
}

// Checks run in this order: role, model, actions, readFields, writeFields, condition. The first
// failure is the one reported.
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
  // ownerOnly is read with is_truthy; when it is absent the grant is not owner-only.
  grant.owner_only = owner_only != nullptr && is_truthy(*owner_only);
  grant.condition = parse_condition(source, index);
  return grant;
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
  // Reached only for a value outside the three enumerators; it maps to Remove.
  return Action::Remove;
}

std::optional<Action> action_from_name(std::string_view name) {
  for (size_t i = 0; i < kActionNames.size(); ++i) {
    if (kActionNames[i] == name) return static_cast<Action>(i);
  }
  return std::nullopt;
}

// Accepts only the three write names; "read" and anything else fail.
WriteAction write_action_from_str(std::string_view text) {
  if (text == "insert") return WriteAction::Insert;
  if (text == "update") return WriteAction::Update;
  if (text == "remove") return WriteAction::Remove;
  fail(kWriteActionInvalid, {text});
}

void check_row_condition_action(std::string_view text) {
  // Insert is refused here; only read, update and remove are accepted.
  if (text != "read" && text != "update" && text != "remove") fail(kRowActionInvalid, {text});
}

bool Grant::matches(const Context& ctx, std::string_view model_name) const {
  // The grant's role must be among the caller's effective roles, and its model must be "*" or
  // equal to model_name.
  return (model == kAnyModel || model == model_name) && contains(ctx.effective(), role);
}

RbacPolicy RbacPolicy::from_json(const JsonValue& document) {
  if (!document.is_object()) fail(kPolicyNotObject);
  RbacPolicy policy;
  policy.mode_ = parse_mode(non_null(member(document, "mode")));
  policy.roles_ = parse_roles(non_null(member(document, "roles")));
  // Enforce mode needs at least one role; this is checked before any grant is parsed.
  if (policy.mode_ == RbacMode::Enforce && policy.roles_.empty()) fail(kEnforceWithoutRoles);
  // A missing or null grants entry leaves the list empty; in enforce mode managed callers then get
  // no actions at all.
  if (const JsonValue* grants = non_null(member(document, "grants"))) {
    if (!grants->is_array()) fail(kGrantsNotArray, {json_text(*grants)});
    policy.grants_.reserve(grants->size());
    for (size_t i = 0; i < grants->size(); ++i) policy.grants_.push_back(parse_grant((*grants)[i], i));
  }
  return policy;
}

}  // namespace velmora
