/*
 * Post-processes query results one document at a time and runs the synchronous computed columns. A
 * NodeProcessor is prepared once per query node. Its constructor flattens the selection, groups
 * dotted paths by their top field, plans defaults from the selection and the compute inputs,
 * builds a child processor for each visible relation, and plans which members survive pruning. run
 * then applies defaults, computes, relation children and pruning in that order. So computes see
 * defaulted inputs, and pruning removes inputs that were only needed by them.
 */
#include "computes/run/sync.hpp"

#include <algorithm>
#include <map>

#include "access/access.hpp"
#include "access/read.hpp"
#include "computes/defaults.hpp"
#include "error.hpp"
#include "pipeline/util.hpp"
#include "schema/registry.hpp"

namespace velmora {

struct NodeProcessor::Child {
  std::string name;
  // When the relation's member is null, a to-one relation gets null and any other relation gets an
  // empty array.
  bool to_one = false;
  // When false, process_relations erases _id from each related document after its own processing.
  bool keep_id = false;
  std::optional<std::string> error;  // the target model is not registered
  std::unique_ptr<NodeProcessor> node;
};

namespace {

bool missing_or_null(const JsonValue& object, std::string_view name) {
  const JsonValue* value = member(object, name);
  return value == nullptr || value->is_null();
}

template <class Names>
bool contains(const Names& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

template <class Pred>
void erase_members(JsonObject& object, Pred drop) {
  object.erase(std::remove_if(object.begin(), object.end(), [&](const auto& m) { return drop(m.first); }),
               object.end());
}

// Keeps in `object` only the members that `rests` name. A rest without a dot
// keeps its member whole; a longer rest keeps the member named by its first
// part and narrows it by the remainder when it is an object (a member also
// named whole stays whole). `rests` is sorted: a selection may name
// thousands of paths below one field, each member is looked up in them.
void keep_paths(JsonObject& object, const std::vector<std::string_view>& rests) {
  // The rests below one head are adjacent in byte order (all begin with
  // "head."), and so sorted themselves once the head is cut off.
  std::vector<std::pair<std::string_view, std::vector<std::string_view>>> deeper;
  // Example: rests [a, b.c, b.d] give deeper [(b, [c, d])]. Members other than a and b are then
  // erased, a stays whole, and b is narrowed to c and d.
  for (std::string_view rest : rests) {
    const size_t dot = rest.find('.');
    if (dot == std::string_view::npos) continue;
    const std::string_view head = rest.substr(0, dot);
    if (deeper.empty() || deeper.back().first != head) deeper.push_back({head, {}});
    deeper.back().second.push_back(rest.substr(dot + 1));
  }
  const auto head_less = [](const auto& d, std::string_view key) { return d.first < key; };
  // Heads can come out of byte order: "a-x.y" sorts before "a.b" because '-' precedes '.', yet
  // head "a" precedes "a-x". is_head's lower_bound needs this sort.
  std::sort(deeper.begin(), deeper.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  const auto named = [&](std::string_view key) { return std::binary_search(rests.begin(), rests.end(), key); };
  const auto is_head = [&](std::string_view key) {
    const auto it = std::lower_bound(deeper.begin(), deeper.end(), key, head_less);
    return it != deeper.end() && it->first == key;
  };
  erase_members(object, [&](std::string_view key) { return !named(key) && !is_head(key); });
  for (const auto& [head, sub] : deeper) {
    // A head that is also named whole keeps its member whole, so its narrowing is skipped.
    if (named(head)) continue;
    auto it = object.find(head);
    if (it != object.end() && it->second.is_object()) keep_paths(it->second.get_ref<JsonObject&>(), sub);
  }
}

}  // namespace

void call_sync_entries(JsonValue& document, const Cache& cache, FnRegistry* fns) {
  if (cache.sync.empty()) return;
  // With no registry, the first synchronous column is reported as unregistered before any function
  // runs.
  if (fns == nullptr) fail(kFnNotRegistered, {cache.sync.front().name});
  for (const ComputeEntry& entry : cache.sync) {
    JsonValue value = fns->call_sync(entry.fn_ref, document);
    // The function is called even for a non-object document, but its value is stored only on an
    // object.
    if (document.is_object()) document[std::string(entry.name)] = std::move(value);
  }
}

void run_computes(JsonValue& document, const Cache& cache, FnRegistry* fns) {
  call_sync_entries(document, cache, fns);
  if (!document.is_object()) return;
  for (const ComputeEntry& entry : cache.sync) {
    // Compute defaults apply only after every function has run, so a column whose function gave
    // null gets its default. A null default is not written.
    if (!missing_or_null(document, entry.name)) continue;
    auto it = cache.compute_defaults.find(entry.name);
    if (it != cache.compute_defaults.end() && !it->second.is_null()) document[std::string(entry.name)] = it->second;
  }
}

NodeProcessor::NodeProcessor(std::vector<std::string> fields, Relations relations, const Schema& schema,
                             const Access& access)
    : schema_(schema), ctx_(access.context()), view_(access.read(schema)), cache_(ensure_cache(schema)),
      whole_(fields.empty() && relations.empty()), requested_(std::move(fields)) {
  // Object fields selected with a sub-selection become dotted paths.
  flatten_object_fields_impl(requested_, relations, schema);
  // Found by top through an index: a selection may name thousands of them.
  std::map<std::string_view, size_t, std::less<>> group_of;
  // Example: requested [a.b, a.c, d] gives one group a with rests [b, c]; d has no dot and forms
  // none. group_of keeps groups in first-seen order. Groups view the strings in requested_, which
  // nothing below modifies.
  for (const std::string& path : requested_) {
    const size_t dot = path.find('.');
    if (dot == std::string::npos) continue;
    const std::string_view top = std::string_view(path).substr(0, dot);
    const auto [slot, added] = group_of.try_emplace(top, groups_.size());
    if (added) groups_.push_back(Group{top, {}});
    groups_[slot->second].rests.push_back(std::string_view(path).substr(dot + 1));
  }
  for (Group& group : groups_) std::sort(group.rests.begin(), group.rests.end());
  // Runs after grouping because it also adds a default for each group's top.
  plan_defaults();

  std::vector<std::string> child_names;
  child_names.reserve(relations.size());
  for (auto& [name, rel] : relations) {
    child_names.push_back(name);
    const RelationDef* def = schema.relation(name);
    // Relations unknown to the schema or hidden from the caller get no Child. child_names still
    // records them, so plan_pruning decides whether their members survive.
    if (def == nullptr || relation_hidden(name)) continue;
    Child child{name, def->type == "one", false, std::nullopt, nullptr};
    if (const Schema* target = access.registry().find(def->model)) {
      const bool selects_id = contains(rel.fields, "_id");
      // selects_id is read before rel.fields is moved into the child processor.
      child.node = std::make_unique<NodeProcessor>(std::move(rel.fields), std::move(rel.relations), *target, access);
      // A whole selection keeps every member, "_id" included.
      child.keep_id = selects_id || child.node->whole();
    } else {
      // Reported when a document reaches the relation, as a lookup would.
      child.error = format_message(kSchemaNotRegistered, {def->model});
    }
    children_.push_back(std::move(child));
  }
  plan_pruning(child_names);
}

NodeProcessor::~NodeProcessor() = default;

void NodeProcessor::plan_defaults() {
  // What post-processing needs: the selection, then the inputs of the
  // synchronous columns. A whole selection needs every declared field.
  std::vector<std::string_view> needed(requested_.begin(), requested_.end());
  // A whole node brings every member, so each declared field may need its default.
  if (whole()) {
    for (const auto& [name, field] : schema_.fields) needed.push_back(name);
  }
  // Inputs of synchronous columns need defaults too, even when the caller did not select them.
  for (const ComputeEntry& entry : cache_.sync) {
    for (const std::string& dep : entry.depends) {
      if (!contains(needed, dep)) needed.push_back(dep);
    }
  }
  auto add_default = [&](std::string_view name) {
    auto it = cache_.field_defaults.find(name);
    if (it != cache_.field_defaults.end()) defaults_.emplace_back(it->first, it->second);
  };
  for (std::string_view name : needed) add_default(name);
  for (const Group& group : groups_) add_default(group.top);
  // Example: a needed path profile.lang, where profile is an object field whose fields define
  // lang, yields a nested default (profile, lang, value). fill_defaults applies it only inside an
  // existing profile object.
  for (std::string_view name : needed) {
    const size_t dot = name.find('.');
    if (dot == std::string_view::npos) continue;
    auto field = schema_.fields.find(name.substr(0, dot));
    if (field == schema_.fields.end() || field->second.type != "object" || !field->second.fields) continue;
    const std::string_view rest = name.substr(dot + 1);
    const JsonValue* definition = member(*field->second.fields, rest);
    if (definition == nullptr) continue;
    if (auto value = raw_field_default(*definition)) {
      nested_defaults_.push_back({field->first, std::string(rest), std::move(*value)});
    }
  }
}

// The array a relation-aggregate column is computed from ("_" and the
// column's name) holds whole related documents: it is the planner's own
// scratch value, never the caller's.
bool NodeProcessor::is_scratch(std::string_view top) const {
  // Example: _total is scratch when total is a synchronous aggregate compute that is not a
  // function, and no declared field is named _total.
  if (!top.starts_with('_') || schema_.field(top) != nullptr) return false;
  const ComputeDef* compute = schema_.compute(top.substr(1));
  return compute != nullptr && compute->agg && !compute->is_fn && !compute->is_async;
}

bool NodeProcessor::field_hidden(std::string_view name) const {
  return is_scratch(root_of(name)) || !view_.member_visible(name);
}

bool NodeProcessor::relation_hidden(std::string_view name) const { return !view_.member_visible(name); }

void NodeProcessor::plan_pruning(const std::vector<std::string>& child_names) {
  // A whole node is pruned per document in prune_whole instead.
  if (whole()) return;
  std::set<std::string, std::less<>> hidden;
  for (const std::string& name : requested_) {
    allowed_.insert(name);
    if (field_hidden(name)) hidden.insert(name);
  }
  for (const Group& group : groups_) {
    allowed_.emplace(group.top);
    if (field_hidden(group.top)) hidden.emplace(group.top);
  }
  for (const std::string& name : child_names) {
    allowed_.insert(name);
    if (relation_hidden(name)) hidden.insert(name);
  }
  for (const std::string& name : hidden) {
    // _id stays allowed even when hidden, and is added even when unselected.
    if (name != "_id") allowed_.erase(name);
  }
  allowed_.insert("_id");
  // Owner checks need a caller context; without one, no per-document rule applies.
  if (ctx_ == nullptr) return;
  for (const std::string& name : allowed_) {
    std::vector<const NameList*> lists = view_.document_rules(name);
    if (!lists.empty()) owner_checks_.push_back({name, std::move(lists)});
  }
}

bool NodeProcessor::owner_refuses(const std::vector<const NameList*>& lists, const JsonValue& document) const {
  return !view_.admits(lists, document);
}

void NodeProcessor::fill_defaults(JsonValue& document) const {
  if (!document.is_object()) return;
  for (const auto& [name, value] : defaults_) {
    // The cached default is copied into each document that lacks the member.
    if (missing_or_null(document, name)) document[std::string(name)] = *value;
  }
  for (const NestedDefault& nested : nested_defaults_) {
    auto top = document.find(nested.top);
    // Nested defaults never create the parent object; they fill only inside one that already
    // exists.
    if (top == document.end() || !top->is_object() || !missing_or_null(*top, nested.rest)) continue;
    (*top)[nested.rest] = nested.value;
  }
}

void NodeProcessor::process_relations(JsonValue& document, FnRegistry* fns) const {
  for (const Child& child : children_) {
    // An unregistered target fails at the first document, even one that is not an object.
    if (child.error) throw CoreError(*child.error);
    if (!document.is_object()) continue;
    JsonValue& value = document[child.name];
    if (value.is_null()) {
      value = child.to_one ? JsonValue(nullptr) : JsonValue::array();
    } else if (value.is_object()) {
      child.node->run(value, fns);
      // _id is removed unless the child selected it or reads whole.
      if (!child.keep_id && value.is_object()) value.erase("_id");
    } else if (value.is_array()) {
      for (JsonValue& item : value) {
        child.node->run(item, fns);
        if (!child.keep_id && item.is_object()) item.erase("_id");
      }
    }
  }
}

void NodeProcessor::prune_selected(JsonObject& object, const JsonValue& document) const {
  std::vector<std::string_view> refused;
  for (const OwnerCheck& check : owner_checks_) {
    // Rules are judged before any member is erased, so a rule can depend on members that pruning
    // then removes.
    if (owner_refuses(check.lists, document)) refused.push_back(check.name);
  }
  erase_members(object, [&](std::string_view key) { return !allowed_.contains(key) || contains(refused, key); });
  for (const Group& group : groups_) {
    auto it = object.find(group.top);
    // Each grouped top that survived is narrowed to its selected subpaths.
    if (it != object.end() && it->second.is_object()) keep_paths(it->second.get_ref<JsonObject&>(), group.rests);
  }
}

void NodeProcessor::prune_whole(JsonObject& object, const JsonValue& document) const {
  // Without a context, a whole node keeps every member.
  if (ctx_ == nullptr) return;
  std::vector<std::string> dropped;
  for (const auto& [key, value] : object) {
    if (key == "_id") continue;
    if (field_hidden(key) || owner_refuses(view_.document_rules(key), document)) dropped.push_back(key);
  }
  // Keys are collected first and erased afterwards, so the loop above never iterates a container
  // it is changing.
  if (!dropped.empty()) erase_members(object, [&](std::string_view key) { return contains(dropped, key); });
}

void NodeProcessor::run(JsonValue& document, FnRegistry* fns) const {
  // A null document is left null; no defaults are filled into it.
  if (document.is_null()) return;
  fill_defaults(document);
  // Computes run after defaults and before relations and pruning, so their inputs are present and
  // unselected inputs are removed afterwards.
  run_computes(document, cache_, fns);
  process_relations(document, fns);
  if (!document.is_object()) return;
  JsonObject& object = document.get_ref<JsonObject&>();
  if (whole()) {
    prune_whole(object, document);
  } else {
    prune_selected(object, document);
  }
}

void process_node(JsonValue& document, const Ast& node, const Schema& schema, const Context* ctx,
                  const Registry& registry, FnRegistry* fns) {
  // The processor is planned afresh for this single document.
  const Access access(registry, ctx);
  NodeProcessor(node.fields, node.relations, schema, access).run(document, fns);
}

}  // namespace velmora
