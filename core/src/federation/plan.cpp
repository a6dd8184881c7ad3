#include "federation/plan.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "access/access.hpp"
#include "command/query.hpp"
#include "datasource.hpp"
#include "error.hpp"
#include "federation/plan/route.hpp"
#include "pipeline/parse.hpp"
#include "pipeline/util.hpp"
#include "schema/registry.hpp"

namespace velmora {
namespace {

constexpr std::string_view kPipelineAcrossSources = "联邦查询不支持用户 $pipeline（无法跨源下推）";
constexpr std::string_view kRootKey = "0";
constexpr uint64_t kFormatVersion = 2;

JsonValue unit_value(std::string_view key, std::string_view source, const std::optional<std::string>& ns,
                     std::string_view model, QueryPlan&& plan, uint64_t row_limit) {
  JsonValue out = std::move(plan).to_value();
  JsonObject& unit = out.get_ref<JsonObject&>();
  unit.erase("collection");
  unit.erase("postprocess");
  unit.insert_or_assign("key", key);
  unit.insert_or_assign("model", model);
  unit.insert_or_assign("namespace", ns ? JsonValue(*ns) : JsonValue());
  unit.insert_or_assign("rowLimit", row_limit);
  unit.insert_or_assign("source", source);
  return out;
}

JsonValue edge_value(EdgeSpec&& edge) {
  JsonValue out = JsonValue::object();
  out["cardinality"] = std::move(edge.cardinality);
  out["foreign"] = std::move(edge.foreign);
  out["key"] = std::move(edge.key);
  out["local"] = std::move(edge.local);
  out["parent"] = std::move(edge.parent);
  out["path"] = std::move(edge.path);
  out["rel"] = std::move(edge.rel);
  // Only where it applies, so that every other edge keeps its plain form.
  if (edge.local_array) out["localArray"] = true;
  return out;
}

// The stored fields a unit's documents are joined on: the local fields of
// the edges whose parents they are, and, for a unit other than the root, its
// own foreign field.
std::vector<std::string> join_keys(const std::vector<EdgeSpec>& edges, const std::vector<std::string>& at,
                                   const EdgeSpec* own) {
  std::vector<std::string> keys;
  if (own != nullptr) keys.push_back(own->foreign);
  for (const EdgeSpec& edge : edges) {
    if (edge.path == at) keys.push_back(edge.local);
  }
  return keys;
}

// The number of rows at which a unit's result may be incomplete: the row cap
// (a host may stop fetching there), or the limit text2query forces on every
// query when the relation asked for none of its own (its own one is reported
// as a degradation).
uint64_t unit_row_limit(const Ast& unit, const JsonValue& params, const Registry& registry, uint64_t cap) {
  const JsonValue* asked = resolve_arg(unit.params, "limit", params);
  if (asked != nullptr && asked->is_number()) return cap;
  const std::optional<JsonValue> forced = force_t2q_limit(registry, nullptr);
  if (!forced || !forced->is_number_integer()) return cap;
  return std::min(cap, forced->get<uint64_t>());
}

}  // namespace

JsonValue plan_federated(std::string_view gql, JsonValue params, const Context* ctx, const JsonValue* ds_config,
                         const Registry& registry) {
  const DataSourceConfig config = DataSourceConfig::from_json(ds_config);
  const uint64_t cap = registry.text2query() ? kMaxT2qRowsPerSource : kMaxRowsPerSource;
  if (!params.is_object()) params = JsonValue::object();
  // Each unit reads the host's parameters as given: the root's owner and row
  // conditions are merged into the root's own copy, and a relation that
  // names the root's condition parameter must not inherit them.
  const JsonValue host_params = params;
  Ast tree = parse_gql(gql);

  const Access access(registry, ctx);
  const PreparedQuery prepared = prepare_query_ast(tree, params, access);
  const Schema& root = registry.get(tree.model);
  route::refuse_cross_source_group_keys(tree, params, config, registry);
  // Relations that move into units of their own are checked here, while the
  // tree still holds them.
  check_readable_relations(tree.relations, root, access);

  // A root that selects nothing reads whole documents, its join keys among
  // them: naming them would narrow the documents to the keys.
  const bool whole_root = prepared.post.fields.empty() && prepared.post.relations.empty() && !prepared.pipe;
  Routing routing;
  route::walk(tree.model, config, tree.fields, tree.relations, {}, 0, host_params, registry, routing);
  if (whole_root) tree.fields.clear();
  route::detect_cross_source_sort(tree, params, routing);
  if (prepared.pipe && !routing.edges.empty()) fail(kPipelineAcrossSources);
  // Parents are joined before their children.
  std::stable_sort(routing.edges.begin(), routing.edges.end(),
                   [](const EdgeSpec& a, const EdgeSpec& b) { return a.path.size() < b.path.size(); });

  QueryPlan root_plan = build_plan(tree, prepared.post, prepared.inject, params, access,
                                   join_keys(routing.edges, {}, nullptr));
  JsonValue postprocess = root_plan.postprocess ? std::move(*root_plan.postprocess) : JsonValue();
  const Loc root_loc = loc_of(root);
  JsonArray sources;
  sources.push_back(unit_value(kRootKey, root_loc.source, root_loc.ns, root.name, std::move(root_plan), cap));

  std::stable_sort(routing.units.begin(), routing.units.end(),
                   [](const UnitSpec& a, const UnitSpec& b) { return a.depth < b.depth; });
  for (UnitSpec& unit : routing.units) {
    const auto own = std::find_if(routing.edges.begin(), routing.edges.end(),
                                  [&](const EdgeSpec& e) { return e.key == unit.key; });
    std::vector<std::string> at = own->path;
    at.push_back(own->rel);
    JsonValue unit_params = host_params;
    const uint64_t row_limit = unit_row_limit(unit.ast, unit_params, registry, cap);
    // A unit's documents are related documents: the host computes no
    // asynchronous column for them, so nothing is injected for one (an
    // injected relation could not even be routed to its own source).
    const PreparedQuery unit_prepared = prepare_query_ast(unit.ast, unit_params, access, false);
    QueryPlan plan = build_plan(unit.ast, unit_prepared.post, unit_prepared.inject, unit_params, access,
                                join_keys(routing.edges, at, &*own));
    sources.push_back(unit_value(unit.key, unit.source, unit.ns, unit.model, std::move(plan), row_limit));
  }

  JsonArray edges;
  edges.reserve(routing.edges.size());
  for (EdgeSpec& edge : routing.edges) edges.push_back(edge_value(std::move(edge)));
  JsonValue join = JsonValue::object();
  join["edges"] = std::move(edges);
  join["type"] = "hash";

  JsonValue out = JsonValue::object();
  out["degraded"] = std::move(routing.degraded);
  out["join"] = std::move(join);
  out["kind"] = "federated";
  out["maxRowsPerSource"] = cap;
  out["postprocess"] = std::move(postprocess);
  out["root"] = root.name;
  out["sources"] = std::move(sources);
  out["v"] = kFormatVersion;
  return out;
}

}  // namespace velmora
