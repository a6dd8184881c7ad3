/*
 * Plans batch inserts and batch updates. plan_insert_many checks the insert right and gives a
 * fresh host id to each document lacking a truthy _id, when the schema takes ids. It then builds
 * the insert command and returns pruned copies of the documents. plan_update_many rejects blank
 * conditions, checks the condition and the update right, then narrows the filter to the caller's
 * changeable rows.
 */
#include "command/mutate/many.hpp"

#include <optional>
#include <utility>

#include "access/access.hpp"
#include "access/read.hpp"
#include "access/write.hpp"
#include "command/cmd.hpp"
#include "command/existing.hpp"
#include "command/id_cursor.hpp"
#include "command/remove.hpp"
#include "command/stamps.hpp"
#include "command/update.hpp"
#include "command/write.hpp"
#include "computes/defaults.hpp"
#include "error.hpp"
#include "pipeline/relation_filter.hpp"
#include "schema/registry.hpp"

namespace velmora {
namespace {

// Whether an update writes a field of the row restriction.
bool touches(const JsonValue& update, const std::vector<std::string>& fields) {
  // Each top-level member is an operator such as $set, and operators whose operand is not an
  // object are skipped. A $rename also counts when its target name is a restricted field.
  for (const auto& [op, members] : update.get_ref<const JsonObject&>()) {
    if (!members.is_object()) continue;
    for (const auto& [key, value] : members.get_ref<const JsonObject&>()) {
      for (const std::string& field : fields) {
        if (root_of(key) == field) return true;
        if (op == "$rename" && value.is_string() && root_of(value.get_ref<const std::string&>()) == field) {
          return true;
        }
      }
    }
  }
  return false;
}

}  // namespace

JsonValue plan_insert_many(const Registry& registry, std::string_view model, JsonArray docs, int64_t now,
                           const std::vector<std::string>& new_ids, const Context* ctx, FnRegistry* fns) {
  registry.ensure_context(ctx);
  // An empty batch returns before the schema lookup, with a null command and no returns.
  if (docs.empty()) return JsonValue{{"command", nullptr}, {"returns", JsonArray{}}};
  const Schema& schema = registry.get(model);
  const Access access(registry, ctx);
  const WriteAccess& insert = access.write(schema, WriteAction::Insert);
  insert.ensure_allowed(kNoWritePermission);
  const bool takes_ids = !schema.id_prefix.empty() && !schema.id_is_autoincrement();
  IdCursor ids(new_ids);
  JsonArray returns;
  returns.reserve(docs.size());
  for (JsonValue& doc : docs) {
    const JsonValue* own = member(doc, "_id");
    // ids.next() runs only for documents lacking a truthy _id, so the host must supply at least
    // that many ids, in document order; too few makes the call fail.
    const std::string_view id = takes_ids && (own == nullptr || !is_truthy(*own)) ? ids.next() : std::string_view();
    doc = build_insert_doc(insert, std::move(doc), now, id);
    insert.ensure_on_document(doc);
    // returns gets a copy, so the defaults, computes and pruning applied below change only the
    // caller's copies and never the stored documents.
    returns.push_back(doc);
  }
  const ReadAccess& read = access.read(schema);
  for (JsonValue& doc : returns) {
    doc = apply_defaults_and_computes(std::move(doc), schema, fns);
    read.prune_document(doc);
  }
  return JsonValue{{"command", cmd_insert_many(schema, std::move(docs))}, {"returns", std::move(returns)}};
}

JsonValue plan_update_many(const Registry& registry, std::string_view model, JsonValue condition, JsonValue data,
                           int64_t now, const Context* ctx) {
  registry.ensure_context(ctx);
  const Schema& schema = registry.get(model);
  // Before the shape checks: {"$and": []} is an update of everything.
  if (is_blank_condition(condition)) fail(kNoBatchWritePermission);
  const Access access(registry, ctx);
  check_write_condition(access, schema, condition);
  const WriteAccess& update = access.write(schema, WriteAction::Update);
  update.ensure_allowed(kNoBatchWritePermission);

  JsonValue document;
  if (has_raw_operators(data)) {
    document = build_raw_update(update, std::move(data), now);
  } else {
    JsonValue fields = build_set_data(update, std::move(data));
    if (schema.timestamps) fields[std::string(kUpdatedAt)] = time_value(now);
    document = JsonValue{{"$set", std::move(fields)}};
  }

  // No probe stands for a batch: the rows the caller may change (its own
  // where only "creator" admits it, a grant's) narrow the filter instead,
  // and no document may leave them through the update.
  std::optional<JsonValue> rows = update.changeable_rows();
  if (rows) {
    std::vector<std::string> restricted = update.probe_fields();
    restricted.emplace_back(kOwnerField);
    // The row check runs only when the update writes a probed field or the owner field.
    if (touches(document, restricted)) update.ensure_update_keeps_rows(JsonValue::object(), document);
  }
  // With a relation predicate, rows goes into the rewritten condition and its pre-command instead
  // of the $and below.
  if (std::optional<relation_filter::RelationFilterPlan> plan = relation_filter::plan(schema, access, condition)) {
    RelPredMutation rel = rel_pred_mutation(schema, std::move(*plan), std::move(rows));
    return JsonValue{{"command", cmd_update_many(schema, std::move(rel.condition), std::move(document))},
                     {"preCommand", std::move(rel.pre_command)}};
  }
  JsonValue filter = rows ? JsonValue{{"$and", JsonArray{std::move(condition), std::move(*rows)}}}
                          : std::move(condition);
  return JsonValue{{"command", cmd_update_many(schema, std::move(filter), std::move(document))}};
}

}  // namespace velmora
