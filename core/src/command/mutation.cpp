/*
 * Turns one nested document into ordered single-model write steps. MutationPlanner walks the tree
 * depth first: node() splits relation members from the node's own fields, keeps the writable ones,
 * writes the parent link, emits an upsert or insert step, and then plans each relation through
 * child(). A step's number is the size of steps_ when it is emitted, so a child's placeholder
 * names its parent's index. Ids for new documents come from one IdCursor in visit order. A
 * relation the caller may not read adds a notice to degraded_ instead of failing the mutation.
 */
#include "command/mutation.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "access/access.hpp"
#include "access/read.hpp"
#include "access/write.hpp"
#include "command/cmd.hpp"
#include "command/id_cursor.hpp"
#include "command/mutate/upsert.hpp"
#include "command/update.hpp"
#include "command/write.hpp"
#include "error.hpp"
#include "schema/registry.hpp"

namespace velmora {
namespace {

constexpr std::string_view kNotAnObject = "mutation 数据必须是对象";
constexpr std::string_view kRelationType =
    "关系 \"{}\" 的 rel_type \"{}\" 不被支持（仅支持 one / many；D2：绝不静默跳过）";
constexpr std::string_view kLinkNotById =
    "关系 \"{}\" 以 localField \"{}\" 关联：嵌套写入只能以父文档的 _id 填写子文档的关联字段（拒绝写入错误的关联）";
constexpr std::string_view kSkippedMessage = "模型 {} 的关系 \"{}\" 不可读（read 权限不通过），其写入数据已跳过";
constexpr std::string_view kSkippedHint = "授予该关系 read 权限；如需该情形显式报错，请在应用层先校验权限";
constexpr std::string_view kPlaceholder = "{{step.{}._id}}";

// How a child hangs on its parent: the child-side field holds the parent's
// placeholder; a to-one child is found again by it.
struct Link {
  const std::string& field;
  const std::string& placeholder;
  bool to_one;
};

class MutationPlanner {
 public:
  MutationPlanner(const Registry& registry, const Context* ctx, int64_t now, const std::vector<std::string>& ids)
      : registry_(registry), access_(registry, ctx), now_(now), ids_(ids) {}

  void node(std::string_view model, JsonValue data, const Link* link);

  // Rvalue-qualified: the collected arrays are moved out, so the planner is spent afterwards.
  JsonValue result() && {
    return JsonValue{{"degraded", std::move(degraded_)}, {"steps", std::move(steps_)}};
  }

 private:
  void skipped(const Schema& schema, std::string_view relation);
  JsonValue upsert(const Schema& schema, JsonValue own, JsonValue filter);
  JsonValue inserted(const Schema& schema, JsonValue own);
  void child(const RelationDef& relation, std::string_view name, JsonValue value, const std::string& placeholder);
  std::optional<std::string_view> id_if_needed(const Schema& schema, const JsonValue& own);

  const Registry& registry_;
  // One Access for the whole tree, so every node is judged against the same caller.
  const Access access_;
  int64_t now_;
  // Built from the host's id list; id_if_needed draws from it in the order nodes are visited.
  IdCursor ids_;
  JsonArray steps_;
  JsonArray degraded_;
};

// Null values and blank strings do not count, so {"email": " "} yields no condition for a unique
// email index.
bool present(const JsonValue* value) {
  if (value == nullptr || value->is_null()) return false;
  return !value->is_string() || has_trim_str(*value);
}

// {"_id": ...} when the data names its id, then one condition for each
// unique index whose every key the data holds.
JsonArray upsert_conditions(const Schema& schema, const JsonValue& own) {
  JsonArray out;
  if (const JsonValue* id = member(own, "_id"); id != nullptr && has_trim_str(*id)) {
    out.push_back(JsonValue{{"_id", *id}});
  }
  for (const JsonValue& index : schema.indexes) {
    const JsonValue* options = member(index, "options");
    const JsonValue* unique = options != nullptr ? member(*options, "unique") : nullptr;
    const JsonValue* keys = member(index, "keys");
    // Only unique indexes with a non-empty key object count. A compound index needs every key
    // present: with keys {a, b} and data {a: 1}, the whole condition is dropped.
    if (unique == nullptr || !is_truthy(*unique) || keys == nullptr || !keys->is_object() || keys->empty()) continue;
    JsonValue condition = JsonValue::object();
    for (const auto& [key, order] : keys->get_ref<const JsonObject&>()) {
      const JsonValue* value = member(own, key);
      if (!present(value)) {
        condition = JsonValue();
        break;
      }
      condition[key] = *value;
    }
    if (!condition.is_null()) out.push_back(std::move(condition));
  }
  return out;
}

std::optional<std::string_view> MutationPlanner::id_if_needed(const Schema& schema, const JsonValue& own) {
  const JsonValue* id = member(own, "_id");
  // No id is drawn when the data names a truthy id or the schema's ids are unprefixed or
  // autoincrement, so the cursor advances only for documents that need one.
  if ((id != nullptr && is_truthy(*id)) || schema.id_prefix.empty() || schema.id_is_autoincrement()) {
    return std::nullopt;
  }
  return ids_.next();
}

void MutationPlanner::skipped(const Schema& schema, std::string_view relation) {
  degraded_.push_back(JsonValue{{"code", "relationSkipped"},
                                {"hint", std::string(kSkippedHint)},
                                {"layer", "mutation"},
                                {"message", format_message(kSkippedMessage, {schema.name, relation})}});
}

JsonValue MutationPlanner::upsert(const Schema& schema, JsonValue own, JsonValue filter) {
  // upsert_access checks both rights again for this model; the owner fallback is null, so a nested
  // upsert never takes its own id as owner.
  const WriteAccess& update = upsert_access(access_, schema);
  std::optional<std::string_view> id = id_if_needed(schema, own);
  JsonValue document = build_upsert_update(update, std::move(own), id, now_, nullptr);
  return cmd_find_one_and_update(schema, std::move(filter), std::move(document), upsert_options(true));
}

JsonValue MutationPlanner::inserted(const Schema& schema, JsonValue own) {
  const WriteAccess& insert = access_.write(schema, WriteAction::Insert);
  std::optional<std::string_view> id = id_if_needed(schema, own);
  JsonValue doc = build_insert_doc(insert, std::move(own), now_, id.value_or(std::string_view()));
  // The check runs on the built document, after defaults and the id are in place.
  insert.ensure_on_document(doc);
  return cmd_insert_one(schema, std::move(doc));
}

void MutationPlanner::node(std::string_view model, JsonValue data, const Link* link) {
  const Schema& schema = registry_.get(model);
  const WriteAccess& insert = access_.write(schema, WriteAction::Insert);
  // The insert right is required of every node, including one that becomes an upsert, where
  // upsert_access also requires update.
  insert.ensure_allowed(kNoWritePermission);
  if (!data.is_object()) fail(kNotAnObject);

  // Relation members apart from the node's own fields; an unreadable one is
  // dropped whole, with everything below it.
  std::vector<std::pair<std::string, JsonValue>> relations;
  JsonObject& object = data.get_ref<JsonObject&>();
  // erase returns the next iterator, so only members that are not relations advance with ++it.
  for (auto it = object.begin(); it != object.end();) {
    if (schema.relation(it->first) == nullptr) {
      ++it;
      continue;
    }
    // Readability is judged on the parent's schema, per relation name.
    if (access_.read(schema).relation_readable(it->first)) {
      relations.emplace_back(it->first, std::move(it->second));
    } else {
      skipped(schema, it->first);
    }
    it = object.erase(it);
  }
  JsonValue own = insert.keep_writable(std::move(data));
  // The link is the planner's: it names the parent just written, whatever
  // the caller may set of the child or gave for that field.
  if (link != nullptr) own[link->field] = link->placeholder;

  // Taken before push_back, so N is this node's own step index: the third step emitted gets step
  // 2.
  const std::string placeholder = format_message(kPlaceholder, {std::to_string(steps_.size())});
  JsonValue command;
  if (link != nullptr && link->to_one) {
    // Found again by its parent: a repeated mutation changes the same child.
    command = upsert(schema, std::move(own), JsonValue{{link->field, link->placeholder}});
  } else if (JsonArray conditions = upsert_conditions(schema, own); !conditions.empty()) {
    command = upsert(schema, std::move(own), JsonValue{{"$or", std::move(conditions)}});
  } else {
    command = inserted(schema, std::move(own));
  }
  steps_.push_back(JsonValue{{"command", std::move(command)}, {"model", schema.name}});

  // Children are planned only after this step is pushed, so their steps follow it and their
  // placeholders point back to it.
  for (auto& [name, value] : relations) child(*schema.relation(name), name, std::move(value), placeholder);
}

void MutationPlanner::child(const RelationDef& relation, std::string_view name, JsonValue value,
                            const std::string& placeholder) {
  // A null relation value writes nothing and is not reported.
  if (value.is_null()) return;
  if (relation.type != "many" && relation.type != "one") fail(kRelationType, {name, relation.type});
  // The placeholder carries only the parent's id, so a link through any other parent field is
  // refused.
  if (relation.local_field != "_id") fail(kLinkNotById, {name, relation.local_field});
  if (relation.type == "one") {
    const Link link{relation.foreign_field, placeholder, true};
    // A to-one value that is not an object becomes an empty document, still written with the link.
    node(relation.model, value.is_object() ? std::move(value) : JsonValue::object(), &link);
    return;
  }
  const Link link{relation.foreign_field, placeholder, false};
  JsonArray items;
  // A single value under a to-many relation is treated as a one-item list; null items are skipped
  // and non-objects become empty documents.
  if (value.is_array()) {
    items = std::move(value.get_ref<JsonArray&>());
  } else {
    items.push_back(std::move(value));
  }
  for (JsonValue& item : items) {
    if (item.is_null()) continue;
    node(relation.model, item.is_object() ? std::move(item) : JsonValue::object(), &link);
  }
}

}  // namespace

JsonValue plan_mutation(const Registry& registry, std::string_view model, JsonValue data, int64_t now,
                        const std::vector<std::string>& new_ids, const Context* ctx) {
  registry.ensure_context(ctx);
  MutationPlanner planner(registry, ctx, now, new_ids);
  // The root has no link and becomes step 0.
  planner.node(model, std::move(data), nullptr);
  return std::move(planner).result();
}

}  // namespace velmora
