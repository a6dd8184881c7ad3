#include "command/query.hpp"

#include <algorithm>
#include <iterator>
#include <set>
#include <utility>

#include "access/access.hpp"
#include "access/read.hpp"
#include "command/cmd.hpp"
#include "command/count.hpp"
#include "error.hpp"
#include "pipeline/arguments.hpp"
#include "pipeline/build.hpp"
#include "pipeline/caller_names.hpp"
#include "pipeline/parse.hpp"
#include "pipeline/projection.hpp"
#include "pipeline/util.hpp"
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
void narrow_condition(Ast& query, JsonValue& params, const ReadAccess& view) {
  JsonObject& values = params.get_ref<JsonObject&>();
  if (const std::optional<std::string> name = arg_param_name(query.params, "condition")) {
    std::optional<JsonValue> condition;
    if (auto it = values.find(*name); it != values.end()) condition = std::move(it->second);
    condition = view.narrow(std::move(condition));
    if (condition) {
      values.insert_or_assign(*name, std::move(*condition));
    } else {
      values.erase(*name);
    }
    return;
  }
  std::optional<JsonValue> narrowed = view.narrow(std::nullopt);
  if (!narrowed || !narrowed->is_object() || narrowed->empty()) return;
  values.insert_or_assign(std::string(kOwnerParam), std::move(*narrowed));
  query.params.insert_or_assign("condition", reference_to(kOwnerParam));
}

// A host pipeline runs as the host wrote it, after the caller's access
// condition, and sees only the fields the caller may read: its stages could
// otherwise copy a hidden value under another name. The final projection is
// narrowed the same way, so a backend that keeps only the last projection
// returns no hidden field either.
void guard_passthrough(JsonArray& stages, std::optional<JsonValue>& projection, const ReadAccess& view,
                       const Access& access) {
  if (access.context() == nullptr) return;
  const Schema& schema = view.schema();
  // Another collection's documents would reach the caller past that model's
  // own rules, which nothing here can apply to a stage the host wrote. The
  // system and the exempt roles read every model anyway.
  if (access.judged()) {
    if (const std::string* op = foreign_read_stage(stages)) fail(kForeignReadStage, {*op});
  }
  JsonArray head;
  if (std::optional<JsonValue> narrowed = view.narrow(std::nullopt)) {
    head.push_back(stage("$match", std::move(*narrowed)));
  }
  // Pass-through plans carry no post-processing that would re-check each
  // document, so a field counts only where it is readable on every row kept.
  // Members the schema does not declare are cut too when the policy lists
  // what the caller may read.
  auto visible = [&](std::string_view name) { return view.field_on_every_row(name); };
  const bool hides = view.policy_narrows() || std::any_of(schema.fields.begin(), schema.fields.end(),
                                                          [&](const auto& f) { return !visible(f.first); });
  if (hides) {
    JsonValue keep = JsonValue::object();
    keep["_id"] = kProjected;
    for (const auto& [name, field] : schema.fields) {
      if (visible(name)) keep[name] = kProjected;
    }
    if (projection) {
      std::erase_if(projection->get_ref<JsonObject&>(),
                    [&](const auto& m) { return m.first != "_id" && !visible(m.first); });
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

void check_readable_relations(const Relations& relations, const Schema& schema, const Access& access) {
  if (access.context() == nullptr) return;
  const ReadAccess& view = access.read(schema);
  for (const auto& [name, rel] : relations) {
    const RelationDef* def = schema.relation(name);
    // Unknown relations are reported by the pipeline builder.
    if (def == nullptr || def->model.empty()) continue;
    if (!view.member_visible(name)) fail(kNoReadPermission);
    const Schema& target = access.registry().get(def->model);
    const ReadAccess& related = access.read(target);
    if (!related.statically_readable()) fail(kNoReadPermission);
    related.ensure_readable();
    check_readable_relations(rel.relations, target, access);
  }
}

QueryPlan plan_query(std::string_view gql, JsonValue params, const Registry& registry, const Context* ctx) {
  if (!params.is_object()) params = JsonValue::object();
  Ast query = parse_gql(gql);
  const Access access(registry, ctx);
  return plan_query_ast_mut(query, params, access);
}

QueryPlan plan_query_one(std::string_view gql, JsonValue params, const Registry& registry, const Context* ctx) {
  if (!params.is_object()) params = JsonValue::object();
  Ast query = parse_gql(gql);
  if (!query.params.contains("limit") && !has_pipeline(query, params)) {
    query.params.insert_or_assign("limit", reference_to(kOneLimitParam));
    params[std::string(kOneLimitParam)] = uint64_t{1};
  }
  const Access access(registry, ctx);
  return plan_query_ast_mut(query, params, access);
}

void admit_query(const Access& access, const Schema& schema, const Ast& query, const JsonValue& params) {
  check_argument_names(query, params);
  access.read(schema).ensure_readable();
  require_readable_arguments(access, schema, query, params);
}

QueryPlan plan_query_ast_mut(Ast& query, JsonValue& params, const Access& access) {
  const PreparedQuery prepared = prepare_query_ast(query, params, access);
  return build_plan(query, prepared.post, prepared.inject, params, access);
}

PreparedQuery prepare_query_ast(Ast& query, JsonValue& params, const Access& access, bool inject) {
  if (!params.is_object()) params = JsonValue::object();
  access.registry().ensure_context(access.context());
  admit_query(access, access.registry().get(query.model), query, params);
  return prepare_admitted_query(query, params, access, inject);
}

QueryPlan plan_admitted_query(Ast& query, JsonValue& params, const Access& access) {
  const PreparedQuery prepared = prepare_admitted_query(query, params, access, true);
  return build_plan(query, prepared.post, prepared.inject, params, access);
}

PreparedQuery prepare_admitted_query(Ast& query, JsonValue& params, const Access& access, bool inject) {
  if (!params.is_object()) params = JsonValue::object();
  const Registry& registry = access.registry();
  registry.ensure_context(access.context());
  const Schema& schema = registry.get(query.model);

  PreparedQuery prepared;
  prepared.pipe = has_pipeline(query, params);
  // A pass-through pipeline gets the access condition as a stage of its own
  // (build_plan), ahead of the host's stages.
  if (prepared.pipe) return prepared;
  if (access.context() != nullptr) narrow_condition(query, params, access.read(schema));
  if (!inject) return prepared;
  // A grouped query returns groups, not documents: nothing is computed on
  // them, and fields injected into its selection would not be group keys.
  if (resolve_arg(query.params, "group", params) != nullptr) {
    prepared.post = query;
    return prepared;
  }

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
                     const Access& access, std::span<const std::string> join_keys) {
  const Registry& registry = access.registry();
  registry.ensure_context(access.context());
  const Schema& schema = registry.get(query.model);
  check_readable_relations(query.relations, schema, access);
  const bool pipe = has_pipeline(query, params);
  JsonArray stages = build_pipeline(query, params, access);
  const bool grouped =
      std::any_of(stages.begin(), stages.end(), [](const JsonValue& s) { return holds(s, "$group"); });

  std::optional<JsonValue> projection;
  if (pipe) {
    projection = build_pipeline_projection(query, schema);
    guard_passthrough(stages, projection, access.read(schema), access);
  } else if (!grouped) {
    projection = build_projection(query, schema, access);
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
