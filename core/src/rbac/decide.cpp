/*
 * Decides what the RBAC policy grants one caller on one model, and lays that decision over the
 * static permissions. Building an RbacVerdict first checks whether the policy intervenes at all.
 * It then walks the grants in policy order, keeps the matching ones, and unions their actions and
 * field lists into a ModelDecision. The verdict's methods check actions, narrow static readable or
 * writable name sets, build row conditions for queries and test single documents. Each free
 * function looks up the registry's policy and the model whose grants count, builds a fresh verdict
 * through verdict_for and asks it one question; with no policy the default verdict passes
 * everything.
 */
#include "rbac/decide.hpp"

#include <algorithm>

#include "error.hpp"
#include "schema/registry.hpp"

namespace velmora {
namespace {

// Message templates; each {} is filled in order with the model name and the action name.
constexpr std::string_view kActionRefused = "ERR_PERMISSION:RBAC:角色对 [{}] 无 [{}] 权限";
constexpr std::string_view kRowsRefused = "ERR_PERMISSION:RBAC:角色对 [{}] 的 [{}] 限于本人/条件内文档";

// The document field that owner-only grants compare with the caller's owner id, both in admits and
// in the query built by grant_row_restriction.
constexpr std::string_view kOwnerField = "createdBy";

// True when any effective role of the caller is declared in the policy's roles. In enforce mode
// this alone makes the policy intervene, even if no grant matches, so such a caller ends up with
// an empty action set and every action is refused.
bool is_managed(const RbacPolicy& policy, const Context& ctx) {
  return std::any_of(ctx.effective().begin(), ctx.effective().end(),
                     [&](const std::string& role) { return policy.roles().contains(role); });
}

// Whether the policy speaks for this caller on this model at all.
bool intervenes(const RbacPolicy& policy, const std::vector<std::string>& exempt, const Context* ctx,
                std::string_view model) {
  // A missing context, an internal call, or any exempt role among the caller's roles puts the
  // caller outside the policy entirely.
  if (ctx == nullptr || ctx->internal() || has_any(*ctx, exempt)) return false;
  if (policy.mode() == RbacMode::Enforce) return is_managed(policy, *ctx);
  // In overlay mode the policy speaks only when some grant names one of the caller's roles and
  // this model (or "*"); otherwise the static permissions alone decide.
  return std::any_of(policy.grants().begin(), policy.grants().end(),
                     [&](const Grant& g) { return g.matches(*ctx, model); });
}

// The document against a grant's row restriction. An owner-only grant never
// admits a caller without a user id, whatever fields the document holds.
bool admits(const Grant& grant, const Context& ctx, const JsonValue& document) {
  if (grant.owner_only) {
    const std::string* owner = ctx.owner_id();
    const std::string* created_by = text_member(document, kOwnerField);
    // The owner id and the document's text createdBy must both exist and be equal; a document with
    // a non-text createdBy is refused.
    if (owner == nullptr || created_by == nullptr || *created_by != *owner) return false;
  }
  if (grant.condition) {
    // Every condition key must be present in the document and pass strict_equal; for example,
    // condition {"status":"open"} refuses a document that has no status field.
    for (const auto& [key, expected] : grant.condition->get_ref<const JsonObject&>()) {
      const JsonValue* actual = member(document, key);
      if (actual == nullptr || !strict_equal(*actual, expected)) return false;
    }
  }
  return true;
}

// Absent grant fields leave the static set untouched. An unset static set (no static limit)
// becomes the grant fields plus _id. Otherwise the result is the intersection, with _id kept only
// if the static set had it. For example, static {a,b,_id} with fields {b,c} gives {b,_id}.
NameSet overlay_fields(NameSet static_set, const std::optional<FieldSet>& fields) {
  if (!fields) return static_set;
  if (!static_set) {
    FieldSet out = *fields;
    out.insert("_id");
    return out;
  }
  FieldSet out;
  for (const auto& name : *fields) {
    if (static_set->contains(name)) out.insert(out.end(), name);
  }
  if (static_set->contains("_id")) out.insert("_id");
  return out;
}

// With no registered policy this returns the default verdict, which never speaks.
RbacVerdict verdict_for(const Registry& registry, const Schema& schema, const Context* ctx) {
  const RbacPolicy* policy = registry.rbac();
  if (policy == nullptr) return {};
  return RbacVerdict(policy, registry.role_rules().exempt, ctx, grant_model(*policy, schema));
}

// A model with no registered schema uses its own name as the grant model, so no archive
// redirection applies.
RbacVerdict verdict_for(const Registry& registry, std::string_view model, const Context* ctx) {
  if (const Schema* schema = registry.find(model)) return verdict_for(registry, *schema, ctx);
  const RbacPolicy* policy = registry.rbac();
  if (policy == nullptr) return {};
  return RbacVerdict(policy, registry.role_rules().exempt, ctx, model);
}

}  // namespace

// For an archive A of model M, grants decide for A only if some grant names A exactly; otherwise
// M's grants apply. A "*" grant does not count as naming A.
std::string_view grant_model(const RbacPolicy& policy, const Schema& schema) {
  if (!schema.archive_of) return schema.name;
  const bool named = std::any_of(policy.grants().begin(), policy.grants().end(),
                                 [&](const Grant& g) { return g.model == schema.name; });
  return named ? std::string_view(schema.name) : std::string_view(*schema.archive_of);
}

RbacVerdict::RbacVerdict(const RbacPolicy* policy, const std::vector<std::string>& exempt, const Context* ctx,
                         std::string_view model)
    : ctx_(ctx) {
  // Returning early leaves speaks_ false, so every check passes and the overlays change nothing.
  if (policy == nullptr || !intervenes(*policy, exempt, ctx, model)) return;
  speaks_ = true;
  FieldSet reads;
  FieldSet writes;
  bool reads_unbounded = false;
  bool writes_unbounded = false;
  for (const auto& grant : policy->grants()) {
    if (!grant.matches(*ctx, model)) continue;
    grants_.push_back(&grant);
    decision_.actions |= grant.action_set;
    if (grant.has(Action::Read)) {
      // A single matching read grant without readFields sets reads_unbounded; it then overrides
      // every listed field for the whole verdict. For example, grants with {a} and with no list
      // give no read narrowing.
      if (grant.read_fields) {
        reads.insert(grant.read_fields->begin(), grant.read_fields->end());
      } else {
        reads_unbounded = true;
      }
    }
    // One writeFields list serves every write action: insert, update and remove all share it.
    if (grant.action_set.has_write()) {
      if (grant.write_fields) {
        writes.insert(grant.write_fields->begin(), grant.write_fields->end());
      } else {
        writes_unbounded = true;
      }
    }
  }
  // The union becomes a restriction only when every read grant lists fields. An empty union,
  // meaning no matching grant gives read, leaves read_fields unset; the refusal itself then comes
  // from ensure, not from the overlay.
  if (!reads_unbounded && !reads.empty()) decision_.read_fields = std::move(reads);
  if (!writes_unbounded && !writes.empty()) decision_.write_fields = std::move(writes);
}

void RbacVerdict::ensure(Action action, std::string_view model) const {
  if (!allows(action)) fail(kActionRefused, {model, action_name(action)});
}

NameSet RbacVerdict::overlay_read(NameSet static_set) const {
  if (!speaks_) return static_set;
  return overlay_fields(std::move(static_set), decision_.read_fields);
}

NameSet RbacVerdict::overlay_write(NameSet static_set) const {
  if (!speaks_) return static_set;
  return overlay_fields(std::move(static_set), decision_.write_fields);
}

// Does not check speaks_; when the policy is silent grants_ is empty and the result is nullopt.
// Nullopt also results when no grant gives the action, so the caller must check the action itself
// separately.
std::optional<JsonValue> RbacVerdict::row_condition(Action action) const {
  JsonValue restrictions = JsonValue::array();
  for (const Grant* grant : grants_) {
    if (!grant->has(action)) continue;
    std::optional<JsonValue> restriction = grant_row_restriction(*grant, ctx_);
    // A grant without a restriction already sees every row.
    if (!restriction) return std::nullopt;
    restrictions.push_back(std::move(*restriction));
  }
  if (restrictions.empty()) return std::nullopt;
  if (restrictions.size() == 1) return std::move(restrictions[0]);
  // Several restrictions are joined with "$or". For example, an owner-only grant plus a condition
  // grant gives {"$or":[{"createdBy":id},{"status":"open"}]}.
  return JsonValue{{"$or", std::move(restrictions)}};
}

// Returns the distinct condition keys of the grants giving the action, in first-seen order; the
// owner field of owner-only grants is not included.
std::vector<std::string> RbacVerdict::probe_fields(Action action) const {
  std::vector<std::string> fields;
  for (const Grant* grant : grants_) {
    if (!grant->has(action) || !grant->condition) continue;
    for (const auto& [key, ignored] : grant->condition->get_ref<const JsonObject&>()) {
      if (std::find(fields.begin(), fields.end(), key) == fields.end()) fields.push_back(key);
    }
  }
  return fields;
}

// False when no grant gives the action, or when any grant giving it lacks ownerOnly.
bool RbacVerdict::owner_only(Action action) const {
  bool any = false;
  for (const Grant* grant : grants_) {
    if (!grant->has(action)) continue;
    if (!grant->owner_only) return false;
    any = true;
  }
  return any;
}

void RbacVerdict::ensure_on_document(Action action, std::string_view model, const JsonValue& document) const {
  if (!speaks_) return;
  // The action check comes first. After that, at least one grant with the action must admit the
  // document; otherwise the call fails with the rows message.
  ensure(action, model);
  const bool admitted = std::any_of(grants_.begin(), grants_.end(), [&](const Grant* grant) {
    return grant->has(action) && admits(*grant, *ctx_, document);
  });
  if (!admitted) fail(kRowsRefused, {model, action_name(action)});
}

std::optional<ModelDecision> decide(const RbacPolicy& policy, const std::vector<std::string>& exempt,
                                    const Context* ctx, std::string_view model) {
  RbacVerdict verdict(&policy, exempt, ctx, model);
  // Nullopt means the policy has no say, which differs from a decision with no actions.
  if (!verdict.speaks()) return std::nullopt;
  return verdict.decision();
}

std::optional<JsonValue> grant_row_restriction(const Grant& grant, const Context* ctx) {
  // A grant that is not owner-only passes its condition through unchanged; nullopt means every
  // row.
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
  // An owner-only grant with a condition needs both parts, combined in an "$and" with the owner
  // part first.
  return JsonValue{{"$and", JsonValue::array({std::move(owner_part), *grant.condition})}};
}

void ensure_read(const Registry& registry, const Schema& schema, const Context* ctx) {
  verdict_for(registry, schema, ctx).ensure(Action::Read, schema.name);
}

void ensure_write(const Registry& registry, const Schema& schema, const Context* ctx, WriteAction action) {
  verdict_for(registry, schema, ctx).ensure(as_action(action), schema.name);
}

void ensure_write_on_doc(const Registry& registry, const Schema& schema, const Context* ctx, WriteAction action,
                         const JsonValue& document) {
  verdict_for(registry, schema, ctx).ensure_on_document(as_action(action), schema.name, document);
}

bool owner_only_write(const Registry& registry, const Schema& schema, const Context* ctx, WriteAction action) {
  return verdict_for(registry, schema, ctx).owner_only(as_action(action));
}

std::optional<JsonValue> row_condition(const Registry& registry, const Schema& schema, const Context* ctx,
                                       std::string_view action) {
  const std::optional<Action> wanted = action_from_name(action);
  // An unknown action name yields no row condition, the same result as an unrestricted grant.
  if (!wanted) return std::nullopt;
  return verdict_for(registry, schema, ctx).row_condition(*wanted);
}

std::optional<JsonValue> merge_row_condition(const Registry& registry, const Schema& schema, const Context* ctx,
                                             std::string_view action, std::optional<JsonValue> condition) {
  return and_row_condition(std::move(condition), row_condition(registry, schema, ctx, action));
}

std::optional<JsonValue> and_row_condition(std::optional<JsonValue> condition, std::optional<JsonValue> row) {
  if (condition && condition->is_object() && !condition->empty()) {
    if (!row) return condition;
    // For example, condition {"a":1} with row {"createdBy":"u"} gives
    // {"$and":[{"a":1},{"createdBy":"u"}]}.
    return JsonValue{{"$and", JsonValue::array({std::move(*condition), std::move(*row)})}};
  }
  return row;
}

std::vector<std::string> probe_condition_fields(const Registry& registry, const Schema& schema, const Context* ctx,
                                                std::string_view action) {
  const std::optional<Action> wanted = action_from_name(action);
  if (!wanted) return {};
  return verdict_for(registry, schema, ctx).probe_fields(*wanted);
}

NameSet overlay_readable_fields(const Registry& registry, std::string_view model, const Context* ctx,
                                NameSet static_set) {
  // Works by model name, so models without a schema still get the policy's overlay.
  return verdict_for(registry, model, ctx).overlay_read(std::move(static_set));
}

NameSet overlay_writable_fields(const Registry& registry, std::string_view model, const Context* ctx,
                                NameSet static_set) {
  return verdict_for(registry, model, ctx).overlay_write(std::move(static_set));
}

bool is_field_readable_overlay(const Registry& registry, const Schema& schema, const Context* ctx,
                               std::string_view path) {
  // The static check must pass first. Then, when the policy speaks with bounded reads, the root of
  // the path given by root_of must be among the read fields.
  if (!is_field_readable(registry.role_rules(), schema, ctx, path)) return false;
  const RbacVerdict verdict = verdict_for(registry, schema, ctx);
  const std::optional<FieldSet>& fields = verdict.decision().read_fields;
  return !verdict.speaks() || !fields || fields->contains(root_of(path));
}

JsonValue filter_writable_data_overlay(const Registry& registry, const Schema& schema, const Context* ctx,
                                       const JsonValue& data) {
  NameSet writable =
      verdict_for(registry, schema, ctx).overlay_write(get_writable_fields(registry.role_rules(), schema, ctx));
  // An unset combined set means no limit, so the data comes back unchanged.
  if (!writable) return data;
  return filter_data_by_set(data, *writable);
}

}  // namespace velmora
