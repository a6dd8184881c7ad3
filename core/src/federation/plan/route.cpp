#include "federation/plan/route.hpp"

#include <algorithm>

#include "error.hpp"
#include "pipeline/lookup.hpp"
#include "pipeline/util.hpp"
#include "schema/registry.hpp"
#include "sort_keys.hpp"

namespace velmora {
namespace {

constexpr std::string_view kBadCardinality = "跨源关系 {}.{} 的 cardinality 非法（须为 one/many，实际 {}）";
constexpr std::string_view kChildPaging = "跨源关系 {}.{} 的 ${} 无法按父下推";
constexpr std::string_view kChildPagingHint = "把该关系的 $sort/$skip/$limit 上移到根查询，或由 Host 在内存 join 后自行分页";
constexpr std::string_view kSortNotPushed = "跨源排序无法下推: {}";
constexpr std::string_view kSortHint = "排序改用本源字段，或由 Host 在内存 join 后自行排序";

constexpr std::string_view kGroupKeyAcrossSources =
    "$group 的 by 键 \"{}\" 经过跨数据源关系 \"{}\"：分组无法连接另一个源的文档（拒绝静默返回空的分组键）";

JsonValue degradation(std::string_view code, std::string message, std::string_view hint) {
  JsonValue entry = JsonValue::object();
  entry["code"] = code;
  entry["hint"] = hint;
  entry["layer"] = "federation";
  entry["message"] = std::move(message);
  return entry;
}

// An SQL source joins across its namespaces with qualified names; MongoDB
// (and a source the configuration does not declare) cannot reach another
// database from one command.
bool stays_in_source(const Loc& parent, const Loc& target, const DataSourceConfig& config) {
  if (parent.source != target.source) return false;
  const auto& sources = config.sources();
  const auto declared = std::find_if(sources.begin(), sources.end(),
                                     [&](const DataSourceConfig::Entry& e) { return e.first == parent.source; });
  if (declared != sources.end() && !declared->second.is_mongo()) return true;
  return parent.ns == target.ns;
}

// A relation's own sort and paging apply to the whole unit, not to the rows
// of each parent.
void note_child_paging(std::string_view model, std::string_view rel, const Params& args, const JsonValue& params,
                       JsonArray& degraded) {
  for (std::string_view arg : {"sort", "skip", "limit"}) {
    if (resolve_arg(args, arg, params) == nullptr) continue;
    degraded.push_back(degradation("crossSourceChildPaging", format_message(kChildPaging, {model, rel, arg}),
                                   kChildPagingHint));
  }
}

}  // namespace

Loc loc_of(const Schema& schema) { return Loc{std::string(schema.source_name()), schema.effective_namespace()}; }

namespace route {

void ensure_field(std::vector<std::string>& fields, std::string_view name) {
  if (name.empty() || name == "_id") return;
  if (std::find(fields.begin(), fields.end(), name) != fields.end()) return;
  fields.emplace_back(name);
}

void walk(std::string_view model, const DataSourceConfig& config, std::vector<std::string>& fields,
          Relations& relations, const std::vector<std::string>& path, int paged_depth, const JsonValue& params,
          const Registry& registry, Routing& routing) {
  const Schema& schema = registry.get(model);
  const Loc here = loc_of(schema);
  for (size_t i = 0; i < relations.size();) {
    // Unknown relations are reported when the query is planned.
    const RelationDef* def = schema.relation(relations[i].name);
    if (def == nullptr) {
      ++i;
      continue;
    }
    const Schema& target = registry.get(def->model);
    Loc there = loc_of(target);
    // A unit plans its relation as a root, so the nesting limits are held
    // here, where every relation still has its depth in the whole query.
    const bool paged = relation_paged(relations[i].rel, params, registry);
    check_lookup_depth(registry, static_cast<int>(path.size()), paged_depth, paged);
    std::vector<std::string> below = path;
    below.push_back(relations[i].name);
    walk(def->model, config, relations[i].rel.fields, relations[i].rel.relations, below,
         paged ? paged_depth + 1 : paged_depth, params, registry, routing);
    if (stays_in_source(here, there, config)) {
      ++i;
      continue;
    }
    if (def->type != "one" && def->type != "many") {
      fail(kBadCardinality, {model, relations[i].name, debug_text(def->type)});
    }

    // The relation's condition is still matched against related documents,
    // as in a lookup, although the unit plans it as a root condition.
    if (const JsonValue* condition = resolve_arg(relations[i].rel.params, "condition", params)) {
      check_relation_condition(relations[i].name, target, *condition, registry.text2query());
    }
    Relation moved = std::move(relations[i]);
    relations.erase(relations.begin() + static_cast<std::ptrdiff_t>(i));
    ensure_field(fields, def->local_field);

    Ast unit{def->model, std::move(moved.rel.fields), std::move(moved.rel.relations), std::move(moved.rel.params)};
    // A relation selected with nothing below it reads whole documents, which
    // carry the foreign field anyway: naming it would narrow them to it.
    if (!unit.fields.empty() || !unit.relations.empty()) ensure_field(unit.fields, def->foreign_field);
    note_child_paging(model, moved.name, unit.params, params, routing.degraded);

    std::string key = std::to_string(routing.units.size() + 1);
    routing.edges.push_back(EdgeSpec{std::string(model), moved.name, def->local_field, def->foreign_field, def->type,
                                     path, key, is_array_local_field(schema, def->local_field)});
    routing.units.push_back(
        UnitSpec{std::move(key), std::move(there.source), def->model, std::move(unit), std::move(there.ns), path.size()});
  }
}

void detect_cross_source_sort(const Ast& tree, const JsonValue& params, Routing& routing) {
  std::vector<std::string_view> crossing;
  for (const EdgeSpec& edge : routing.edges) {
    if (edge.path.empty()) crossing.push_back(edge.rel);
  }
  if (crossing.empty()) return;
  const JsonValue* sort = resolve_arg(tree.params, "sort", params);
  if (sort == nullptr) return;
  for (std::string_view key : sort_key_names(*sort)) {
    const std::string_view head = key.substr(0, key.find('.'));
    if (std::find(crossing.begin(), crossing.end(), head) != crossing.end()) {
      routing.degraded.push_back(degradation("crossSourceSort", format_message(kSortNotPushed, {key}), kSortHint));
    }
  }
}

void refuse_cross_source_group_keys(const Ast& tree, const JsonValue& params, const DataSourceConfig& config,
                                    const Registry& registry) {
  const JsonValue* group = resolve_arg(tree.params, "group", params);
  const JsonValue* by = group != nullptr ? member(*group, "by") : nullptr;
  if (by == nullptr || !by->is_array()) return;
  const Schema& root = registry.get(tree.model);
  for (const JsonValue& key : *by) {
    const std::string* text = key.is_string() ? &key.get_ref<const std::string&>() : nullptr;
    const size_t dot = text != nullptr ? text->find('.') : std::string::npos;
    if (dot == std::string::npos) continue;
    const std::string head = text->substr(0, dot);
    const RelationDef* rel = root.field(head) == nullptr ? root.relation(head) : nullptr;
    const Schema* target = rel != nullptr ? registry.find(rel->model) : nullptr;
    if (target != nullptr && !stays_in_source(loc_of(root), loc_of(*target), config)) {
      fail(kGroupKeyAcrossSources, {*text, head});
    }
  }
}

}  // namespace route
}  // namespace velmora
