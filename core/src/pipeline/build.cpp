/*
 * Assembles the aggregation pipeline for a root model. build_for_schema resolves the root
 * arguments once and takes exactly one path. An array pipeline argument takes the pass-through
 * path, which applies condition, sort, skip and limit onto the host's stages. A group argument
 * hands the tree to the grouped planner. Otherwise stages are emitted in this order: match (with
 * any relation-filter lookups), relation lookups, sort, skip and limit, then relation-aggregate
 * columns. pipeline_diagnosis runs tokenizing, parsing, the argument-name check and the
 * readability check before building, and returns each intermediate form.
 */
#include "pipeline/build.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <string>

#include "access/access.hpp"
#include "command/cmd.hpp"
#include "error.hpp"
#include "pipeline/arguments.hpp"
#include "pipeline/caller_names.hpp"
#include "pipeline/group.hpp"
#include "pipeline/lookup.hpp"
#include "pipeline/parse.hpp"
#include "pipeline/projection.hpp"
#include "pipeline/relation_filter.hpp"
#include "pipeline/token.hpp"
#include "pipeline/util.hpp"
#include "schema/registry.hpp"
#include "schema/validate.hpp"
#include "sort_keys.hpp"

namespace velmora {
namespace {

constexpr std::string_view kPassthroughFeature = "$pipeline 直通";
constexpr std::string_view kPassthroughRelation =
    "`$pipeline` 直通模式不支持关系字段 [{}]（自定义 pipeline 与关系下推不能并用）";
constexpr std::string_view kPassthroughRelationPredicate =
    "`$pipeline` 直通模式不支持关系聚合谓词 \"{}\"（拒绝静默忽略该条件）";
constexpr std::string_view kPassthroughGrouping =
    "`$pipeline` 直通模式不支持 {} 参数（分组请写在自定义 pipeline 内；拒绝静默忽略该参数）";
constexpr std::string_view kGroupWithRelationFilter =
    "$group 查询暂不支持关系聚合谓词（§9.6 属 $condition 段，与分组终结路径暂未互通）";
constexpr std::string_view kHavingWithoutGroup = "$having 需要与 $group 同时使用（无 $group 时没有分组结果可过滤）";

// The root arguments, resolved against the parameters; present means
// resolved and not null.
struct RootArgs {
  const JsonValue* condition;
  const JsonValue* group;
  const JsonValue* having;
  const JsonValue* sort;
  const JsonValue* skip;
  const JsonValue* pipeline;
  // Held by value because force_t2q_limit returns its own value, while the other members point at
  // resolved arguments.
  std::optional<JsonValue> limit;

  RootArgs(const Ast& ast, const JsonValue& params, const Registry& registry)
      : condition(resolve_arg(ast.params, "condition", params)),
        group(resolve_arg(ast.params, "group", params)),
        having(resolve_arg(ast.params, "having", params)),
        sort(resolve_arg(ast.params, "sort", params)),
        skip(resolve_arg(ast.params, "skip", params)),
        pipeline(resolve_arg(ast.params, "pipeline", params)),
        limit(force_t2q_limit(registry, resolve_arg(ast.params, "limit", params))) {}

  // Gives limit the same null-when-absent pointer form the other arguments have, for planners that
  // take pointers.
  const JsonValue* limit_ptr() const { return limit ? &*limit : nullptr; }
};

JsonArray passthrough(Ast& ast, const Schema& schema, const RootArgs& args, const Registry& registry) {
  forbid_t2q(registry, kPassthroughFeature);
  if (args.group != nullptr) fail(kPassthroughGrouping, {"group"});
  if (args.having != nullptr) fail(kPassthroughGrouping, {"having"});
  // Flattening first turns object-field sub-selections into field paths, so only the entries left
  // are checked against declared relations, which would need lookups this path never adds.
  flatten_object_fields_impl(ast.fields, ast.relations, schema);
  for (const auto& relation : ast.relations) {
    if (schema.relation(relation.name) != nullptr) fail(kPassthroughRelation, {relation.name});
  }
  // get_ref assumes an array; build_for_schema enters this path only after checking is_array.
  JsonArray out = args.pipeline->get_ref<const JsonArray&>();
  if (args.condition != nullptr) {
    validate_condition(*args.condition);
    // A condition naming a relation predicate is refused, since no lookup stages exist here to
    // feed it.
    if (const std::string* key = relation_predicate_key(schema, *args.condition)) {
      fail(kPassthroughRelationPredicate, {*key});
    }
    override_or_append(out, "$match", *args.condition);
  }
  if (args.sort != nullptr) {
    // Checked as every sort argument is; the host's own stages go to the
    // database as written.
    sort_keys(*args.sort);
    override_or_append(out, "$sort", *args.sort);
  }
  if (args.skip != nullptr) override_or_append(out, "$skip", *args.skip);
  if (args.limit) override_or_append(out, "$limit", *args.limit);
  return out;
}

// The computed columns the tree selects: a field names the column or a path
// below it.
std::set<std::string, std::less<>> selected_computes(const Ast& ast, const Schema& schema) {
  std::set<std::string, std::less<>> selected;
  for (const auto& entry : schema.computes) {
    const std::string& name = entry.first;  // named: older compilers cannot capture a structured binding
    // A column is selected when any field is the column itself or a path below it, as names_column
    // decides.
    if (std::any_of(ast.fields.begin(), ast.fields.end(), [&](const auto& f) { return names_column(f, name); })) {
      selected.insert(name);
    }
  }
  return selected;
}

JsonArray build_for_schema(Ast& ast, const Schema& schema, const JsonValue& params, const Access& access) {
  const Registry& registry = access.registry();
  const RootArgs args(ast, params, registry);
  // A pipeline argument that is not an array takes no further part in planning.
  if (args.pipeline != nullptr && args.pipeline->is_array()) return passthrough(ast, schema, args, registry);

  const bool t2q = registry.text2query();
  std::optional<relation_filter::RelationFilterPlan> filter_plan;
  if (args.condition != nullptr) {
    // The condition's shape is validated before the relation filter is planned from it.
    validate_condition_shape(schema, *args.condition, t2q);
    validate_condition(*args.condition);
    filter_plan = relation_filter::plan(schema, access, *args.condition);
  }

  if (args.group != nullptr) {
    // The grouped planner receives the raw condition, so a relation predicate in it is refused
    // here rather than left without its lookups.
    if (filter_plan) fail(kGroupWithRelationFilter);
    const group::GroupArgs group_args{args.condition, args.having, args.sort, args.skip, args.limit_ptr()};
    return group::grouped_pipeline(schema, *args.group, ast, group_args, access);
  }

  if (args.having != nullptr) fail(kHavingWithoutGroup);
  if (args.sort != nullptr) {
    validate_sort_shape(schema, *args.sort, t2q);
    refuse_sort_on_agg_columns(schema, *args.sort);
  }
  // Only the regular path flattens; the grouped planner receives the tree as parsed.
  flatten_object_fields_impl(ast.fields, ast.relations, schema);

  JsonArray out;
  if (filter_plan) {
    for (auto& lookup : filter_plan->stages) out.push_back(std::move(lookup));
    out.push_back(stage("$match", std::move(filter_plan->match)));
    // The lookups' outputs only decide the match: a query for whole
    // documents must not return them.
    JsonValue drop = JsonValue::object();
    // Each predicate's lookup writes under its `as` name; setting that name to 0 removes it, e.g.
    // {"x": 0} for a predicate stored as "x".
    for (const auto& predicate : filter_plan->predicates) drop[predicate.as] = uint64_t{0};
    out.push_back(stage("$project", std::move(drop)));
  } else if (args.condition != nullptr) {
    out.push_back(stage("$match", *args.condition));
  }
  // Lookups follow the match so they join only the documents the condition kept.
  root_lookup_stages(ast.relations, schema, params, out, access);
  append_order(out, args.sort, args.skip, args.limit_ptr());
  // Aggregate columns come after paging, so they are computed only for the documents returned.
  for (auto& agg : build_agg_stages(schema, access, selected_computes(ast, schema))) {
    out.push_back(std::move(agg));
  }
  return out;
}

}  // namespace

void root_lookup_stages(const Relations& relations, const Schema& schema, const JsonValue& params,
                        JsonArray& pipeline, const Access& access) {
  for (const auto& relation : relations) {
    const RelationDef* def = schema.relation(relation.name);
    if (def == nullptr) fail(kRelationNotDefined, {relation.name, schema.name});
    const Schema& target = access.registry().get(def->model);
    pipeline.push_back(build_lookup(relation.name, relation.rel, params, *def, target, schema, 0, 0, access));
    // A to-one relation is unwound from the lookup's array output; other relation types stay
    // arrays.
    if (def->type == "one") pipeline.push_back(unwind_stage(relation.name));
  }
}

JsonArray build_pipeline(Ast& ast, const JsonValue& params, const Access& access) {
  return build_for_schema(ast, access.registry().get(ast.model), params, access);
}

JsonValue pipeline_diagnosis(std::string_view gql, const JsonValue& params, const Registry& registry,
                             const Context* ctx) {
  const std::vector<Token> tokens = tokenize(gql);
  Ast ast = parse(tokens);
  JsonValue out = JsonValue::object();
  // Serialised before build_for_schema flattens the tree, so "ast" shows the tree as parsed.
  out["ast"] = ast.to_value();
  const Schema& schema = registry.get(ast.model);
  const Access access(registry, ctx);
  // Both checks run before any pipeline is built, so a misspelt or unreadable argument stops the
  // diagnosis first.
  check_argument_names(ast, params);
  require_readable_arguments(access, schema, ast, params);
  out["pipeline"] = build_for_schema(ast, schema, params, access);
  // Built from the tree as rewritten by build_for_schema.
  std::optional<JsonValue> projection = build_projection(ast, schema, access);
  out["projection"] = projection ? std::move(*projection) : JsonValue();
  JsonValue token_values = JsonValue::array();
  token_values.get_ref<JsonArray&>().reserve(tokens.size());
  for (const auto& token : tokens) token_values.push_back(token_to_value(token));
  out["tokens"] = std::move(token_values);
  return out;
}

}  // namespace velmora
