/*
 * Plans removals and the archiving of removed documents. plan_remove checks the context and
 * refuses a blank condition before anything else, then checks the condition and takes the caller's
 * remove rights. A condition with relation predicates becomes a pre-command aggregate that
 * collects ids, followed by a find and a delete on those ids. Any other condition either sends the
 * host a findOne probe or has the filter pinned by the existing-document decision. When the model
 * has an archive model, the removal also carries a find so the host can fetch the documents, and
 * plan_archive_docs then builds their insert into the archive.
 */
#include "command/remove.hpp"

#include <string>
#include <utility>

#include "access/access.hpp"
#include "command/cmd.hpp"
#include "command/existing.hpp"
#include "command/stamps.hpp"
#include "error.hpp"
#include "pipeline/relation_filter.hpp"
#include "schema/registry.hpp"

namespace velmora {
namespace {

// Raised when the relation-filter planner returns nothing for a condition that is meant to hold a
// relation predicate, so that condition is never dropped silently.
constexpr std::string_view kNoRelationPlan = "内部错误：关系谓词规划返回 None（拒绝静默）";

// The archive is looked up by the model's name plus the archive suffix; null means the model has
// none, and then the removal names no archive collection.
const Schema* archive_of(const Registry& registry, const Schema& schema) {
  return registry.find(schema.name + std::string(kArchiveSuffix));
}

// With always_find, a find on the same filter is produced even when there is no archive; the
// relation-predicate path asks for this.
JsonValue removal(const Schema* archive, const Schema& schema, const JsonValue& filter, bool always_find) {
  JsonValue out = JsonValue::object();
  out["archiveCollection"] = archive != nullptr ? JsonValue(archive->collection) : JsonValue();
  out["findCommand"] = archive != nullptr || always_find ? cmd_find(schema, filter, std::nullopt) : JsonValue();
  out["deleteCommand"] = cmd_delete_many(schema, filter);
  return out;
}

}  // namespace

// {"$and": [], "$or": []} counts as blank. {"$or": [], "x": 1} does not, because x's value is not
// an empty array. A truthy scalar such as 1 is not blank either.
bool is_blank_condition(const JsonValue& condition) {
  if (!is_truthy(condition)) return true;
  if (condition.is_array()) return condition.empty();
  if (!condition.is_object()) return false;
  for (const auto& [key, value] : condition.get_ref<const JsonObject&>()) {
    if (!value.is_array() || !value.empty()) return false;
  }
  return true;
}

RelPredMutation rel_pred_mutation(const Schema& schema, relation_filter::RelationFilterPlan plan,
                                  std::optional<JsonValue> rows) {
  JsonArray stages = std::move(plan.stages);
  JsonValue match = std::move(plan.match);
  // With rows, both the relation match and the caller's row condition must hold, so the ids
  // collected belong only to documents the caller may change.
  if (rows) match = JsonValue{{"$and", JsonArray{std::move(match), std::move(*rows)}}};
  stages.push_back(JsonValue{{"$match", std::move(match)}});
  // Only "_id" is projected; the returned condition holds the placeholder that the host fills with
  // those ids.
  stages.push_back(JsonValue{{"$project", JsonValue{{"_id", 1}}}});
  return RelPredMutation{cmd_aggregate(schema, std::move(stages)),
                         JsonValue{{"_id", JsonValue{{"$in", std::string(kRelPredIds)}}}}};
}

RelPredMutation plan_rel_pred_mutation(const Schema& schema, const Access& access, const JsonValue& condition,
                                       std::optional<JsonValue> rows) {
  std::optional<relation_filter::RelationFilterPlan> plan = relation_filter::plan(schema, access, condition);
  // Failing here stops a relation condition from being planned as a mutation with no pre-command.
  if (!plan) fail(kNoRelationPlan);
  return rel_pred_mutation(schema, std::move(*plan), std::move(rows));
}

JsonValue plan_remove(const Registry& registry, std::string_view model, const JsonValue& condition,
                      const Context* ctx, const Probe& probe) {
  registry.ensure_context(ctx);
  const Schema& schema = registry.get(model);
  // Before the shape checks: {"$or": []} is a removal of everything, and
  // is refused as one.
  if (is_blank_condition(condition)) fail(kNoBatchWritePermission);
  const Access access(registry, ctx);
  check_write_condition(access, schema, condition);
  const WriteAccess& remove = access.write(schema, WriteAction::Remove);
  const Schema* archive = archive_of(registry, schema);

  // Relation predicates wherever they stand, and paths through a relation,
  // which must not reach the filter as plain fields.
  if (std::optional<relation_filter::RelationFilterPlan> plan = relation_filter::plan(schema, access, condition)) {
    // The ids come from the pre-command, which a findOne probe cannot stand
    // for: the caller's rows go into it instead, so that only documents the
    // caller may remove are collected.
    remove.ensure_may_change(kNoRemovePermission);
    RelPredMutation rel = rel_pred_mutation(schema, std::move(*plan), remove.changeable_rows());
    JsonValue out = removal(archive, schema, rel.condition, true);
    out["preCommand"] = std::move(rel.pre_command);
    return out;
  }

  // The decision either asks for a probe, which the host runs before calling again, or returns
  // pins that narrow the filter to documents the caller may remove.
  ExistingWrite decision = remove.on_existing(condition, kNoRemovePermission, probe);
  if (decision.needs_probe) {
    return JsonValue{{"needsProbe", cmd_find_one(schema, condition, std::move(decision.projection))}};
  }
  // always_find is false on this path, so the find appears only when there is an archive to fill.
  return removal(archive, schema, pinned_filter(condition, std::move(decision.pins)), false);
}

JsonValue plan_archive_docs(const Registry& registry, std::string_view model, JsonArray docs, int64_t now) {
  const Schema& archive = registry.get(std::string(model) + std::string(kArchiveSuffix));
  for (JsonValue& doc : docs) {
    // A non-object document is replaced by an empty object so that it can still carry the deletion
    // stamp.
    if (!doc.is_object()) doc = JsonValue::object();
    // time_value keeps the host's integer: a now of 1700 is stored as unsigned 1700, and a
    // negative now stays signed.
    doc[std::string(kDeletedAt)] = time_value(now);
  }
  JsonValue command = cmd_insert_many(archive, std::move(docs));
  // Archiving a document again replaces its earlier copy.
  if (command.is_object()) command["upsertById"] = true;
  return JsonValue{{"command", std::move(command)}};
}

}  // namespace velmora
