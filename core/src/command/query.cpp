#include "command/query.hpp"

#include <algorithm>
#include <iterator>
#include <set>
#include <utility>

#include "command/cmd.hpp"
#include "command/count.hpp"
#include "error.hpp"
#include "pipeline/build.hpp"
#include "pipeline/parse.hpp"
#include "pipeline/projection.hpp"
#include "pipeline/util.hpp"
#include "rbac.hpp"
#include "schema/registry.hpp"
#include "schema/validate.hpp"

namespace velmora {
namespace {

constexpr std::string_view kForeignReadStage =
    "聚合阶段 {}（读取其他集合）被拒绝：直通 pipeline 不能绕过其他模型的访问控制（仅系统调用与豁免角色可读取其他集合）";

std::string_view mode_name(PlanMode mode) {
  switch (mode) {
    case PlanMode::Find:
      return "find";
    case PlanMode::TwoPhase:
      return "two_phase";
    case PlanMode::Aggregate:
      break;
  }
  return "aggregate";
}

bool holds(const JsonValue& stage, std::string_view key) { return stage_value(stage, key) != nullptr; }

bool is_order_stage(const JsonValue& stage) {
  return holds(stage, "$sort") || holds(stage, "$skip") || holds(stage, "$limit");
}

// Lookups whose output starts with "__rp" evaluate relation filters on the
// root documents themselves: they do not make a plan follow relations.
bool is_relation_lookup(const JsonValue& stage) {
  const JsonValue* lookup = stage_value(stage, "$lookup");
  if (lookup == nullptr) return false;
  const std::string* as = text_member(*lookup, "as");
  return as == nullptr || !as->starts_with("__rp");
}

const JsonValue* first_stage(const JsonArray& stages, std::string_view key) {
  auto it = std::find_if(stages.begin(), stages.end(), [&](const JsonValue& s) { return holds(s, key); });
  return it == stages.end() ? nullptr : &*it;
}

// The owner and row conditions join the query's own condition. A query
// without one gets a condition of the planner's own when anything results.
void narrow_condition(Ast& query, JsonValue& params, const Registry& registry, const Schema& schema,
                      const Context* ctx) {
  JsonObject& values = params.get_ref<JsonObject&>();
  if (const std::optional<std::string> name = arg_param_name(query.params, "condition")) {
    std::optional<JsonValue> condition;
    if (auto it = values.find(*name); it != values.end()) condition = std::move(it->second);
    condition = merge_read_access(registry, schema, ctx, std::move(condition));
    if (condition) {
      values.insert_or_assign(*name, std::move(*condition));
    } else {
      values.erase(*name);
    }
    return;
  }
  std::optional<JsonValue> access = merge_read_access(registry, schema, ctx, std::nullopt);
  if (!access || !access->is_object() || access->empty()) return;
  values.insert_or_assign(std::string(kOwnerParam), std::move(*access));
  query.params.insert_or_assign("condition", reference_to(kOwnerParam));
}

// The stored fields a pass-through caller may see. Pass-through plans carry
// no post-processing that would re-check each document, so a field that a
// "creator" rule opens counts only when every document is the caller's own
// (the owner condition is applied).
NameSet passthrough_visible_fields(const Registry& registry, const Schema& schema, const Context& ctx) {
  const RoleRules& rules = registry.role_rules();
  const JsonValue owned = kept_rows_owner(rules, schema, &ctx);
  std::set<std::string, std::less<>> readable;
  for (const auto& [name, field] : schema.fields) {
    if (!field.read || evaluate(rules, &ctx, field.read, &owned)) readable.insert(name);
  }
  return overlay_readable_fields(registry, schema.name, &ctx, std::move(readable));
}

// A host pipeline runs as the host wrote it, after the caller's access
// condition, and sees only the fields the caller may read: its stages could
// otherwise copy a hidden value under another name. The final projection is
// narrowed the same way, so a backend that keeps only the last projection
// returns no hidden field either.
void guard_passthrough(JsonArray& stages, std::optional<JsonValue>& projection, const Registry& registry,
                       const Schema& schema, const Context* ctx) {
  if (ctx == nullptr) return;
  // Another collection's documents would reach the caller past that model's
  // own rules, which nothing here can apply to a stage the host wrote. The
  // system and the exempt roles read every model anyway.
  if (!ctx->internal() && !is_exempt(registry.role_rules(), *ctx)) {
    if (const std::string* op = foreign_read_stage(stages)) fail(kForeignReadStage, {*op});
  }
  JsonArray head;
  if (std::optional<JsonValue> access = merge_read_access(registry, schema, ctx, std::nullopt)) {
    head.push_back(stage("$match", std::move(*access)));
  }
  const NameSet visible = passthrough_visible_fields(registry, schema, *ctx);
  const bool hides = visible && std::any_of(schema.fields.begin(), schema.fields.end(), [&](const auto& f) {
                       return f.first != "_id" && !visible->contains(f.first);
                     });
  if (hides) {
    JsonValue keep = JsonValue::object();
    keep["_id"] = kProjected;
    for (const auto& [name, field] : schema.fields) {
      if (visible->contains(name)) keep[name] = kProjected;
    }
    if (projection) {
      std::erase_if(projection->get_ref<JsonObject&>(),
                    [&](const auto& m) { return m.first != "_id" && !visible->contains(m.first); });
    } else {
      projection = keep;
    }
    head.push_back(stage("$project", std::move(keep)));
  }
  stages.insert(stages.begin(), std::make_move_iterator(head.begin()), std::make_move_iterator(head.end()));
}

// Phase 1 pages the root documents and returns their ids; phase 2 follows
// the relations of exactly those documents.
void two_phase(QueryPlan& plan, JsonArray& stages, size_t first_lookup, std::optional<JsonValue> projection,
               const Schema& schema) {
  JsonArray phase1;
  for (size_t i = 0; i < first_lookup; ++i) {
    // Relation-aggregate lookups come after paging: the order stages before
    // them are taken once, below.
    if (!is_order_stage(stages[i])) phase1.push_back(std::move(stages[i]));
  }
  for (std::string_view key : {"$sort", "$skip", "$limit"}) {
    if (const JsonValue* order = first_stage(stages, key)) phase1.push_back(*order);
  }
  phase1.push_back(stage("$project", JsonValue{{"_id", kProjected}}));

  JsonArray phase2;
  phase2.push_back(stage("$match", JsonValue{{"_id", JsonValue{{"$in", std::string(kPhase1Ids)}}}}));
  for (size_t i = first_lookup; i < stages.size(); ++i) {
    if (!is_order_stage(stages[i])) phase2.push_back(std::move(stages[i]));
  }
  if (projection) phase2.push_back(stage("$project", std::move(*projection)));

  if (const JsonValue* sort = first_stage(stages, "$sort")) plan.sort = *sort;
  plan.mode = PlanMode::TwoPhase;
  plan.commands.push_back(cmd_aggregate(schema, std::move(phase1)));
  plan.commands.push_back(cmd_aggregate(schema, std::move(phase2)));
}

}  // namespace

std::string reference_to(std::string_view param) {
  std::string out(1, '@');
  out.append(param);
  return out;
}

JsonValue QueryPlan::to_value() && {
  JsonValue out = JsonValue::object();
  out["collection"] = std::move(collection);
  out["commands"] = std::move(commands);
  out["mode"] = mode_name(mode);
  out["postprocess"] = postprocess ? std::move(*postprocess) : JsonValue();
  out["sort"] = sort ? std::move(*sort) : JsonValue();
  return out;
}

bool has_pipeline(const Ast& query, const JsonValue& params) {
  const JsonValue* pipeline = resolve_arg(query.params, "pipeline", params);
  return pipeline != nullptr && pipeline->is_array();
}

std::optional<JsonValue> merge_read_access(const Registry& registry, const Schema& schema, const Context* ctx,
                                           std::optional<JsonValue> condition) {
  return merge_row_condition(registry, schema, ctx, "read",
                             merge_owner_condition(registry.role_rules(), schema, ctx, std::move(condition)));
}

void check_readable_relations(const Relations& relations, const Schema& schema, const Registry& registry,
                              const Context* ctx) {
  if (ctx == nullptr) return;
  const RoleRules& rules = registry.role_rules();
  for (const auto& [name, rel] : relations) {
    const RelationDef* def = schema.relation(name);
    // Unknown relations are reported by the pipeline builder.
    if (def == nullptr || def->model.empty()) continue;
    if (!is_relation_readable(rules, schema, ctx, name)) fail(kNoReadPermission);
    const Schema& target = registry.get(def->model);
    if (!can_read_schema(rules, target, ctx)) fail(kNoReadPermission);
    ensure_read(registry, target, ctx);
    check_readable_relations(rel.relations, target, registry, ctx);
  }
}

QueryPlan plan_query(std::string_view gql, JsonValue params, const Registry& registry, const Context* ctx) {
  if (!params.is_object()) params = JsonValue::object();
  Ast query = parse_gql(gql);
  return plan_query_ast_mut(query, params, registry, ctx);
}

QueryPlan plan_query_one(std::string_view gql, JsonValue params, const Registry& registry, const Context* ctx) {
  if (!params.is_object()) params = JsonValue::object();
  Ast query = parse_gql(gql);
  if (!query.params.contains("limit") && !has_pipeline(query, params)) {
    query.params.insert_or_assign("limit", reference_to(kOneLimitParam));
    params[std::string(kOneLimitParam)] = uint64_t{1};
  }
  return plan_query_ast_mut(query, params, registry, ctx);
}

QueryPlan plan_query_ast_mut(Ast& query, JsonValue& params, const Registry& registry, const Context* ctx) {
  const PreparedQuery prepared = prepare_query_ast(query, params, registry, ctx);
  return build_plan(query, prepared.post, prepared.inject, params, registry, ctx);
}

PreparedQuery prepare_query_ast(Ast& query, JsonValue& params, const Registry& registry, const Context* ctx,
                                bool inject) {
  if (!params.is_object()) params = JsonValue::object();
  registry.ensure_context(ctx);
  const Schema& schema = registry.get(query.model);
  if (ctx != nullptr && !can_read_schema(registry.role_rules(), schema, ctx)) fail(kNoReadPermission);
  ensure_read(registry, schema, ctx);

  PreparedQuery prepared;
  prepared.pipe = has_pipeline(query, params);
  // A pass-through pipeline gets the access condition as a stage of its own
  // (build_plan), ahead of the host's stages.
  if (prepared.pipe) return prepared;
  if (ctx != nullptr) narrow_condition(query, params, registry, schema, ctx);
  if (!inject) return prepared;

  // A root that selects nothing returns whole documents, which already hold
  // every field a dependency names: appending fields would narrow them to a
  // projection, and post-processing must still see the root as whole.
  const bool whole = query.fields.empty() && query.relations.empty();
  if (whole) prepared.post = query;
  prepared.inject = merge_depends_into_ast(query.relations, schema);
  if (!whole) {
    prepared.inject.fields = collect_field_deps(query.fields, schema);
    prepared.post = query;
    flatten_object_fields_impl(prepared.post.fields, prepared.post.relations, schema);
  }
  return prepared;
}

QueryPlan build_plan(Ast& query, const Ast& post, const InjectInfo& inject, const JsonValue& params,
                     const Registry& registry, const Context* ctx, std::span<const std::string> join_keys) {
  registry.ensure_context(ctx);
  const Schema& schema = registry.get(query.model);
  check_readable_relations(query.relations, schema, registry, ctx);
  const bool pipe = has_pipeline(query, params);
  JsonArray stages = build_pipeline(query, params, registry, ctx);
  const bool grouped =
      std::any_of(stages.begin(), stages.end(), [](const JsonValue& s) { return holds(s, "$group"); });

  std::optional<JsonValue> projection;
  if (pipe) {
    projection = build_pipeline_projection(query, schema);
    guard_passthrough(stages, projection, registry, schema, ctx);
  } else if (!grouped) {
    projection = build_projection(query, schema, ctx, registry);
    if (projection) {
      for (const std::string& key : join_keys) projection->get_ref<JsonObject&>().try_emplace(key, kProjected);
    }
  }

  QueryPlan plan;
  plan.collection = schema.collection;
  if (!pipe && !grouped) {
    JsonValue postprocess = JsonValue::object();
    postprocess["ast"] = post.to_value();
    postprocess["inject"] = inject.empty() ? JsonValue() : inject.to_value();
    plan.postprocess = std::move(postprocess);
  }

  if (!pipe && stages.size() == 1 && holds(stages.front(), "$match")) {
    JsonValue filter = std::move(stages.front().get_ref<JsonObject&>().front().second);
    plan.mode = PlanMode::Find;
    plan.commands.push_back(cmd_find(schema, std::move(filter), std::move(projection)));
    return plan;
  }

  const auto lookup = std::find_if(stages.begin(), stages.end(), is_relation_lookup);
  const bool paged = !pipe && std::any_of(stages.begin(), stages.end(), [](const JsonValue& s) {
    return holds(s, "$skip") || holds(s, "$limit");
  });
  if (lookup != stages.end() && !grouped && paged && !sorts_by_relation(first_stage(stages, "$sort"))) {
    two_phase(plan, stages, static_cast<size_t>(lookup - stages.begin()), std::move(projection), schema);
    return plan;
  }

  if (projection) stages.push_back(stage("$project", std::move(*projection)));
  validate_pipeline_stages(stages);
  plan.mode = PlanMode::Aggregate;
  plan.commands.push_back(cmd_aggregate(schema, std::move(stages)));
  return plan;
}

}  // namespace velmora
