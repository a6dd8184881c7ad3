/*
 * Decides what a caller described by a Context may read, write and register. evaluate is the
 * central check: a null, internal or exempt context passes; an absent or empty list falls to the
 * unconfigured policy; otherwise a listed role admits, or the creator rule does when the context's
 * owner id matches the document's createdBy. The schema, field, relation and compute helpers apply
 * it to each list. The owner-condition helpers turn the creator rule into a createdBy filter for
 * queries that have no document yet.
 */
#include "permission.hpp"

#include <algorithm>

#include "error.hpp"

namespace velmora {
namespace {

constexpr std::string_view kUnknownUnconfigured = "未知 unconfigured_policy: {}（仅 open / closed）";
constexpr std::string_view kCreator = "creator";

bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// An absent list on a field, relation or compute admits without consulting the policy. Only a
// present list goes to evaluate, where an empty one falls to the unconfigured policy.
bool list_passes(const RoleRules& rules, const Context* ctx, const NameList& list) {
  return !list || evaluate(rules, ctx, list, nullptr);
}

// Only the boolean true, or a number other than zero, marks a system call.
// Text never does: a host that copies request data into the context must not
// hand out the system's rights for "false" or "0".
bool marks_internal(const JsonValue* value) {
  if (value == nullptr) return false;
  if (value->is_boolean()) return value->get<bool>();
  if (value->is_number()) return is_truthy(*value);
  return false;
}

// Uses the effective roles, so deny_write can catch a role that is also exempt.
bool is_denied_writer(const RoleRules& rules, const Context& ctx) { return has_any(ctx, rules.deny_write); }

}  // namespace

// effective_ is fixed here. Roles ["a","b"] give ["a","b"]; an absent or empty roles list with
// role "x" gives ["x"]; with neither, role_.value_or supplies one entry. Either branch leaves
// effective_ non-empty.
Context::Context(std::optional<std::string> user_id, std::optional<std::vector<std::string>> roles,
                 std::optional<std::string> role, bool internal)
    : user_id_(std::move(user_id)), roles_(std::move(roles)), role_(std::move(role)), internal_(internal) {
  if (roles_ && !roles_->empty()) {
    effective_ = *roles_;
  } else {
    effective_.push_back(role_.value_or(""));
  }
}

std::optional<Context> context_from_value(const JsonValue& value) {
  if (!value.is_object()) return std::nullopt;
  std::optional<std::string> user_id;
  if (const std::string* id = text_member(value, "userId")) user_id = *id;
  std::optional<std::string> role;
  if (const std::string* r = text_member(value, "role")) role = *r;
  return Context(std::move(user_id), name_list(member(value, "roles")), std::move(role),
                 marks_internal(member(value, "internal")));
}

// Only the exact texts open and closed are accepted. Any other text fails, so a misspelled policy
// cannot fall back to a default.
UnconfiguredPolicy parse_unconfigured_policy(std::string_view text) {
  if (text == "open") return UnconfiguredPolicy::Open;
  if (text == "closed") return UnconfiguredPolicy::Closed;
  fail(kUnknownUnconfigured, {text});
}

bool has_any(const Context& ctx, const std::vector<std::string>& names) {
  for (const auto& role : ctx.effective()) {
    if (contains(names, role)) return true;
  }
  return false;
}

bool is_exempt(const RoleRules& rules, const Context& ctx) { return has_any(ctx, rules.exempt); }

// Order matters: the bypasses come first, so an internal or exempt caller passes even an empty
// list under the closed policy. A role match is tried before the creator rule. With a document,
// owner "u1" and createdBy "u1" pass; a missing createdBy or "u2" fails.
bool evaluate(const RoleRules& rules, const Context* ctx, const NameList& list, const JsonValue* doc) {
  if (ctx == nullptr || ctx->internal() || is_exempt(rules, *ctx)) return true;
  if (!list || list->empty()) return rules.unconfigured == UnconfiguredPolicy::Open;
  if (admits_by_role(*ctx, list)) return true;
  if (contains(*list, kCreator)) {
    const std::string* owner = ctx->owner_id();
    // Without a document the rule becomes an owner condition on the query,
    // which needs a user id to narrow by: an anonymous caller is refused.
    if (doc == nullptr) return owner != nullptr;
    const std::string* created_by = text_member(*doc, "createdBy");
    return owner != nullptr && created_by != nullptr && *created_by == *owner;
  }
  return false;
}

// The role named creator is skipped, so a caller whose role is literally creator is never admitted
// by role; only the owner rule can let it in.
bool admits_by_role(const Context& ctx, const NameList& list) {
  if (!list) return false;
  return std::any_of(ctx.effective().begin(), ctx.effective().end(),
                     [&](const std::string& role) { return role != kCreator && contains(*list, role); });
}

bool lists_owner_rule(const NameList& list) { return list && contains(*list, kCreator); }

// Unlike the field lists, an absent read list here goes to the unconfigured policy.
bool can_read_schema(const RoleRules& rules, const Schema& schema, const Context* ctx) {
  return evaluate(rules, ctx, schema.read, nullptr);
}

bool can_write_schema(const RoleRules& rules, const Schema& schema, const Context* ctx) {
  if (ctx == nullptr) return true;
  // Deny-write outranks the internal flag and the exempt roles.
  if (is_denied_writer(rules, *ctx)) return false;
  // An explicitly empty write list shuts out everyone except exempt and internal callers, whatever
  // the policy. An absent list still goes to evaluate and the policy.
  if (schema.write && schema.write->empty() && !ctx->internal()) return is_exempt(rules, *ctx);
  return evaluate(rules, ctx, schema.write, nullptr);
}

// A null context yields no set at all rather than an empty one.
NameSet get_readable_fields(const RoleRules& rules, const Schema& schema, const Context* ctx) {
  if (ctx == nullptr) return std::nullopt;
  NameSet out(std::in_place);
  for (const auto& [name, field] : schema.fields) {
    if (list_passes(rules, ctx, field.read)) out->insert(name);
  }
  return out;
}

NameSet get_writable_fields(const RoleRules& rules, const Schema& schema, const Context* ctx) {
  if (ctx == nullptr) return std::nullopt;
  const bool model_writable = can_write_schema(rules, schema, ctx);
  NameSet out(std::in_place);
  for (const auto& [name, field] : schema.fields) {
    // A field-level grant can open a field of a closed model; fields without
    // a list of their own follow the model.
    const bool ok = field.write ? evaluate(rules, ctx, field.write, nullptr) : model_writable;
    if (ok) out->insert(name);
  }
  return out;
}

NameSet get_readable_relations(const RoleRules& rules, const Schema& schema, const Context* ctx) {
  if (ctx == nullptr) return std::nullopt;
  NameSet out(std::in_place);
  for (const auto& [name, rel] : schema.relations) {
    if (list_passes(rules, ctx, rel.read)) out->insert(name);
  }
  return out;
}

NameSet get_readable_computes(const RoleRules& rules, const Schema& schema, const Context* ctx) {
  if (ctx == nullptr) return std::nullopt;
  NameSet out(std::in_place);
  for (const auto& [name, compute] : schema.computes) {
    if (list_passes(rules, ctx, compute.read)) out->insert(name);
  }
  return out;
}

// Only the field found for root_of(path) is checked. A schema that declares no fields, or a root
// that is not declared, counts as readable.
bool is_field_readable(const RoleRules& rules, const Schema& schema, const Context* ctx, std::string_view path) {
  if (ctx == nullptr || schema.fields.empty()) return true;
  const FieldDef* field = schema.field(root_of(path));
  return field == nullptr || list_passes(rules, ctx, field->read);
}

bool should_inject_owner_condition(const RoleRules& rules, const Schema& schema, const Context* ctx) {
  // An anonymous caller gets no condition here, because the query would have no id to narrow by.
  if (ctx == nullptr || ctx->owner_id() == nullptr || ctx->internal() || is_exempt(rules, *ctx)) return false;
  // Reads by role need no owner condition.
  return lists_owner_rule(schema.read) && !admits_by_role(*ctx, schema.read);
}

// Gives an empty object when no condition applies, so the result is always an object.
JsonValue kept_rows_owner(const RoleRules& rules, const Schema& schema, const Context* ctx) {
  JsonValue owner = JsonValue::object();
  if (should_inject_owner_condition(rules, schema, ctx)) owner["createdBy"] = *ctx->owner_id();
  return owner;
}

std::optional<JsonValue> merge_owner_condition(const RoleRules& rules, const Schema& schema, const Context* ctx,
                                               std::optional<JsonValue> condition) {
  if (!should_inject_owner_condition(rules, schema, ctx)) return condition;
  JsonValue owner = {{"createdBy", *ctx->owner_id()}};
  // An absent or falsy condition is replaced by the owner condition alone. Otherwise both are
  // joined: {"status":"a"} becomes {"$and":[{"status":"a"},{"createdBy":id}]}.
  if (!condition || !is_truthy(*condition)) return owner;
  JsonValue both = JsonValue::array();
  both.push_back(std::move(*condition));
  both.push_back(std::move(owner));
  return JsonValue{{"$and", std::move(both)}};
}

JsonValue filter_data_by_set(const JsonValue& data, const std::set<std::string, std::less<>>& writable) {
  if (!data.is_object()) return data;
  JsonValue out = JsonValue::object();
  auto& obj = out.get_ref<JsonObject&>();
  for (const auto& [key, value] : data.get_ref<const JsonObject&>()) {
    // _id is always kept. Other keys are kept when their root_of is writable.
    if (key == "_id" || writable.contains(root_of(key))) obj.emplace_hint(obj.end(), key, value);
  }
  return out;
}

JsonValue filter_writable_data(const RoleRules& rules, const Schema& schema, const Context* ctx,
                               const JsonValue& data) {
  NameSet writable = get_writable_fields(rules, schema, ctx);
  // A null context gives no set, so the data comes back unfiltered.
  if (!writable) return data;
  return filter_data_by_set(data, *writable);
}

bool can_register(const MetaPolicy& meta, const Context* ctx) {
  // An open meta policy admits anyone, even a null context. A closed one needs a context that is
  // internal or holds one of meta.roles.
  if (!meta.closed) return true;
  if (ctx == nullptr) return false;
  return ctx->internal() || has_any(*ctx, meta.roles);
}

}  // namespace velmora
