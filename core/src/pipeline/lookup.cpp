/*
 * Builds the $lookup stages that join related documents into a query: one per selected relation,
 * nested as deep as the limits allow, and one per selected relation-aggregate column. build_lookup
 * recurses through nested relations, passing depth and paged depth to check_lookup_depth at each
 * level; each lookup binds the local field to a let variable, matches it against the foreign
 * field, adds the relation's condition and the caller's row conditions, then orders, nests and
 * projects. build_agg_stages joins each aggregate column's related rows into a temporary array and
 * computes all columns in one $addFields.
 */
#include "pipeline/lookup.hpp"

#include <algorithm>
#include <optional>
#include <string_view>

#include "access/access.hpp"
#include "access/read.hpp"
#include "error.hpp"
#include "pipeline/projection.hpp"
#include "pipeline/util.hpp"
#include "schema/registry.hpp"
#include "schema/validate.hpp"
#include "sort_keys.hpp"

namespace velmora {
namespace {

// Placed before the text2query depth message through its first placeholder.
constexpr std::string_view kT2qPrefix = "ERR_TEXT2QUERY:";
constexpr std::string_view kT2qTooDeep = "{}text2query 档关系嵌套超限（深度 {} ≥ {} / 分页深度 {} ≥ {}）";
constexpr std::string_view kTooDeep = "关系嵌套超限（深度 {} ≥ {} / 分页深度 {} ≥ {}）——拒绝静默降级";
constexpr std::string_view kLookupRelationPredicate =
    "关系 \"{}\" 的条件含关系聚合谓词 \"{}\"：关系查找内不支持关系过滤（拒绝静默忽略该条件）";
constexpr std::string_view kAggInvalid = "计算列 \"{}\" 的 agg 定义非法（须为 {\"$op\": \"<关系路径>\"}）";
constexpr std::string_view kAggUnknownRelation = "计算列 \"{}\" 的 agg 引用的关系 \"{}\" 未在 schema 中定义";
constexpr std::string_view kAggOperator = "计算列 \"{}\" 的 agg 算子 {} 不在白名单（$count/$sum/$avg/$min/$max）";
constexpr std::string_view kSortOnAggColumn =
    "$sort 键 \"{}\" 是关系聚合计算列：该列在排序与分页之后才计算，按它排序不会生效（拒绝静默忽略该排序）";

// Every aggregate-column lookup binds this same variable name; each lookup has its own let scope.
constexpr std::string_view kAggVar = "aggv";

// prefix + name (operator+ on a literal trips a false -Wrestrict in GCC 12).
std::string prefixed(std::string_view prefix, std::string_view name) {
  std::string out;
  out.reserve(prefix.size() + name.size());
  out.append(prefix).append(name);
  return out;
}

// Builds a JSON array of the arguments in order: array_of(x, y) is [x, y].
template <class... Items>
JsonValue array_of(Items&&... items) {
  JsonArray out;
  out.reserve(sizeof...(Items));
  (out.emplace_back(std::forward<Items>(items)), ...);
  return JsonValue(std::move(out));
}

}  // namespace

// Passes when depth is below the limit for the registry's mode and, for a paged lookup only,
// paged_depth is below kMaxPagedLookupDepth; an unpaged lookup ignores paged_depth. Otherwise it
// fails with all four numbers, with the prefix in text2query mode.
void check_lookup_depth(const Registry& registry, int depth, int paged_depth, bool paged) {
  const int max_depth = registry.text2query() ? kMaxT2qLookupDepth : kMaxLookupDepth;
  if (depth < max_depth && !(paged && paged_depth >= kMaxPagedLookupDepth)) return;
  const std::string d = std::to_string(depth);
  const std::string max_d = std::to_string(max_depth);
  const std::string p = std::to_string(paged_depth);
  const std::string max_p = std::to_string(kMaxPagedLookupDepth);
  if (registry.text2query()) fail(kT2qTooDeep, {kT2qPrefix, d, max_d, p, max_p});
  fail(kTooDeep, {d, max_d, p, max_p});
}

// Paged means a skip, or a limit that clamp_t2q_limit leaves in place; build_lookup decides paged
// the same way.
bool relation_paged(const RelAst& rel, const JsonValue& params, const Registry& registry) {
  if (resolve_arg(rel.params, "skip", params) != nullptr) return true;
  return clamp_t2q_limit(registry, resolve_arg(rel.params, "limit", params)).has_value();
}

void check_relation_condition(std::string_view name, const Schema& target, const JsonValue& condition, bool t2q) {
  // Generic checks come first, then the shape of the condition against the related schema.
  validate_condition(condition);
  validate_condition_shape(target, condition, t2q);
  // Inside a lookup a relation key would be read as a plain field and
  // silently match nothing.
  if (const std::string* key = relation_predicate_key(target, condition)) {
    fail(kLookupRelationPredicate, {name, *key});
  }
}

namespace {

// Whether any sort key is dotted; this decides where build_lookup places its ordering stages.
bool has_dotted_key(const JsonValue* sort) {
  if (sort == nullptr) return false;
  const std::vector<std::string_view> keys = sort_key_names(*sort);
  return std::any_of(keys.begin(), keys.end(), [](std::string_view key) { return key.find('.') != key.npos; });
}

// The projection inside a lookup: the selected fields (any name), the nested
// relation arrays and the inputs of the selected function columns. As at the
// root, a whole field wins over its sub-paths and a relation dependency
// projects the relation's name.
JsonValue lookup_projection(const std::vector<std::string>& fields, const Relations& relations,
                            const Schema& target) {
  JsonValue out = JsonValue::object();
  JsonObject& projection = out.get_ref<JsonObject&>();
  // Appended, then sorted once: see build_projection.
  projection.append_unordered("_id", kProjected);
  // dotted_roots holds the heads of selected dotted paths, such as "addr" for "addr.city", and is
  // handed to drop_covered_paths after the first reordering.
  NameSetOf dotted_roots;
  for (const auto& field : fields) {
    projection.append_unordered(field, kProjected);
    if (const size_t dot = field.find('.'); dot != std::string::npos) dotted_roots.emplace(field.substr(0, dot));
  }
  projection.restore_order(JsonObject::Keep::First);
  drop_covered_paths(projection, dotted_roots);
  // Nested relation arrays are projected by name so that their lookup output survives the
  // $project.
  for (const auto& relation : relations) projection.append_unordered(relation.name, kProjected);
  projection.restore_order(JsonObject::Keep::First);
  for (const auto& field : fields) {
    const ComputeDef* compute = target.compute(field);
    if (compute == nullptr || !compute->is_fn) continue;
    for (const auto& dep : compute->depends) {
      const std::optional<std::string_view> projected = dependency_projection_name(dep);
      // try_emplace leaves an entry already present; a dependency named like the root of a
      // selected dotted path is skipped, so that root is not added beside its own sub-path.
      if (projected && !dotted_roots.contains(*projected)) projection.try_emplace(std::string(*projected), kProjected);
    }
  }
  return out;
}

JsonValue agg_expression(const std::string& column, const std::string& op, const std::string& as,
                         const std::string& field) {
  // arr is the joined array, or [] when the field is missing, so $size still gives a number.
  const JsonValue arr = stage("$ifNull", array_of("$" + as, JsonValue::array()));
  const std::string fp = "$" + as + "." + field;
  if (op == "$count") return stage("$size", arr);
  if (op == "$sum") {
    // Example: no related rows give null rather than 0; otherwise $sum adds the field across the
    // joined rows.
    JsonValue empty = stage("$eq", array_of(stage("$size", arr), uint64_t{0}));
    return stage("$cond", array_of(std::move(empty), nullptr, stage("$sum", fp)));
  }
  // These apply to the field path over the joined array, such as "$_total.price".
  if (op == "$avg" || op == "$min" || op == "$max") return stage(op, fp);
  fail(kAggOperator, {column, op});
}

}  // namespace

// Binds the local field for the join: an array field stays an array, or [] when the value is not
// one; a scalar field becomes its value, or null when missing.
JsonValue rel_let_expr(std::string_view field, bool is_array) {
  const std::string f = prefixed("$", field);
  if (is_array) return stage("$cond", array_of(stage("$isArray", f), f, JsonValue::array()));
  return stage("$ifNull", array_of(f, nullptr));
}

// Example: rel_match_expr("_id", "rel_owner", false) is {"$expr": {"$eq": ["$_id",
// "$$rel_owner"]}}; an array local field uses $in, matching a foreign value listed in the array.
JsonValue rel_match_expr(std::string_view foreign, std::string_view var, bool is_array) {
  JsonValue operands = array_of(prefixed("$", foreign), prefixed("$$", var));
  return stage("$expr", stage(is_array ? "$in" : "$eq", std::move(operands)));
}

bool is_array_local_field(const Schema& schema, std::string_view field) {
  // A field not in the schema counts as not an array.
  const FieldDef* def = schema.field(field);
  return def != nullptr && def->type == "array";
}

JsonValue lookup_stage(const Schema& target, std::string_view var, JsonValue let, JsonArray pipeline,
                       std::string_view as) {
  JsonValue body = JsonValue::object();
  body["as"] = as;
  body["from"] = target.collection;
  body["let"] = stage(var, std::move(let));
  body["pipeline"] = std::move(pipeline);
  return stage("$lookup", std::move(body));
}

JsonValue unwind_stage(std::string_view relation) {
  JsonValue body = JsonValue::object();
  body["path"] = prefixed("$", relation);
  // Parent documents with no match are kept, so a to-one relation becomes the related document or
  // is absent.
  body["preserveNullAndEmptyArrays"] = true;
  return stage("$unwind", std::move(body));
}

JsonValue match_all(JsonArray list) {
  // One condition is used as it is; two or more are joined by $and.
  if (list.size() == 1) return std::move(list.front());
  return stage("$and", std::move(list));
}

// Refuses any sort key that names_column matches to a relation-aggregate column of the schema.
void refuse_sort_on_agg_columns(const Schema& schema, const JsonValue& sort) {
  if (schema.computes.empty()) return;
  for (std::string_view key : sort_key_names(sort)) {
    for (const auto& [name, compute] : schema.computes) {
      if (is_relation_agg(compute) && names_column(key, name)) fail(kSortOnAggColumn, {key});
    }
  }
}

JsonValue build_lookup(std::string_view name, const RelAst& rel, const JsonValue& params, const RelationDef& def,
                       const Schema& target, const Schema& source, int depth, int paged_depth,
                       const Access& access) {
  const Registry& registry = access.registry();
  const std::string var = "rel_" + def.local_field;
  const JsonValue* condition = resolve_arg(rel.params, "condition", params);
  const JsonValue* sort = resolve_arg(rel.params, "sort", params);
  const JsonValue* skip = resolve_arg(rel.params, "skip", params);
  const std::optional<JsonValue> limit = clamp_t2q_limit(registry, resolve_arg(rel.params, "limit", params));
  const JsonValue* limit_ptr = limit ? &*limit : nullptr;

  // Paged is decided as in relation_paged, and the depth is checked before any stage is built.
  const bool paged = skip != nullptr || limit_ptr != nullptr;
  check_lookup_depth(registry, depth, paged_depth, paged);

  const bool t2q = registry.text2query();
  const bool is_array = is_array_local_field(source, def.local_field);
  JsonArray matches;
  // The join match comes first, then the relation's own condition, then the caller's row
  // conditions, all combined by match_all into one $match.
  matches.push_back(rel_match_expr(def.foreign_field, var, is_array));
  if (condition != nullptr) {
    check_relation_condition(name, target, *condition, t2q);
    matches.push_back(*condition);
  }
  access.read(target).push_row_conditions(matches);

  JsonArray sub;
  sub.push_back(stage("$match", match_all(std::move(matches))));

  if (sort != nullptr) {
    validate_sort_shape(target, *sort, t2q);
    refuse_sort_on_agg_columns(target, *sort);
  }
  // Without a dotted key, ordering and paging run before the nested lookups, so these join only
  // the kept rows; a dotted key may read into a nested relation's document, which exists only
  // after its lookup, so the order then comes after.
  const bool dotted = has_dotted_key(sort);
  if (!dotted) append_order(sub, sort, skip, limit_ptr);

  // Object fields selected with a sub-selection are dotted paths here too.
  const std::vector<std::string>* fields = &rel.fields;
  const Relations* relations = &rel.relations;
  std::vector<std::string> flat_fields;
  Relations flat_relations;
  // Flattening works on copies, so rel itself is left unchanged.
  if (selects_object_field(rel.relations, target)) {
    flat_fields = rel.fields;
    flat_relations = rel.relations;
    flatten_object_fields_impl(flat_fields, flat_relations, target);
    fields = &flat_fields;
    relations = &flat_relations;
  }

  for (const auto& nested : *relations) {
    const RelationDef* nested_def = target.relation(nested.name);
    if (nested_def == nullptr) fail(kRelationNotDefined, {nested.name, target.name});
    const Schema& nested_target = registry.get(nested_def->model);
    sub.push_back(build_lookup(nested.name, nested.rel, params, *nested_def, nested_target, target, depth + 1,
                               paged ? paged_depth + 1 : paged_depth, access));
    // A one relation is unwound to a single document or absence; a many relation stays an array.
    if (nested_def->type == "one") sub.push_back(unwind_stage(nested.name));
  }
  if (dotted) append_order(sub, sort, skip, limit_ptr);

  // With no selected fields no $project is added, so the related documents keep every field.
  if (!fields->empty()) {
    JsonValue projection = lookup_projection(*fields, *relations, target);
    if (access.context() != nullptr) project_owner(projection.get_ref<JsonObject&>(), access.read(target));
    sub.push_back(stage("$project", std::move(projection)));
  }

  return lookup_stage(target, var, rel_let_expr(def.local_field, is_array), std::move(sub), name);
}

// Nothing is emitted for an empty selection. Example: column total with agg {"$sum":
// "items.price"} adds a lookup of related items into "_total", then total is null when "_total" is
// empty, else the sum of "$_total.price"; all columns land in one $addFields at the end.
JsonArray build_agg_stages(const Schema& schema, const Access& access,
                           const std::set<std::string, std::less<>>& selected) {
  JsonArray stages;
  if (selected.empty()) return stages;
  const Registry& registry = access.registry();
  const ReadAccess& view = access.read(schema);
  JsonValue columns = JsonValue::object();
  for (const auto& [column, compute] : schema.computes) {
    if (!selected.contains(column) || !compute.agg) continue;
    // A selected column the caller cannot read is left out without an error.
    if (!view.compute_readable(column)) continue;

    const JsonValue& agg = *compute.agg;
    if (!agg.is_object() || agg.empty()) fail(kAggInvalid, {column});
    const auto& [op, path_value] = *agg.get_ref<const JsonObject&>().begin();
    const std::string path = path_value.is_string() ? path_value.get<std::string>() : std::string();
    const size_t dot = path.find('.');
    const std::string rel = path.substr(0, dot);
    // A path without a dot names only the relation, as a $count needs; the field is then empty.
    const std::optional<std::string> field =
        dot == std::string::npos ? std::nullopt : std::optional<std::string>(path.substr(dot + 1));
    const RelationDef* def = schema.relation(rel);
    if (def == nullptr) fail(kAggUnknownRelation, {column, rel});
    const Schema& target = registry.get(def->model);
    const ReadAccess& related = access.read(target);

    if (access.context() != nullptr) {
      // The aggregate runs over every related row the lookup keeps: a field
      // that "creator" opens to this caller counts only when the lookup
      // keeps the caller's own rows alone.
      const bool field_ok = !field || related.field_on_every_row(*field);
      // Any failing check refuses the whole query rather than dropping just the column.
      if (!field_ok || !view.member_visible(rel) || !related.statically_readable()) fail(kNoReadPermission);
      related.ensure_readable();
    }

    const std::string as = "_" + column;
    const bool is_array = is_array_local_field(schema, def->local_field);
    JsonArray matches;
    matches.push_back(rel_match_expr(def->foreign_field, kAggVar, is_array));
    // The lookup keeps only related rows the caller may read, so the aggregate runs over those
    // rows alone.
    related.push_row_conditions(matches);
    JsonArray sub;
    sub.push_back(stage("$match", match_all(std::move(matches))));
    stages.push_back(lookup_stage(target, kAggVar, rel_let_expr(def->local_field, is_array), std::move(sub), as));
    columns[column] = agg_expression(column, op, as, field.value_or(""));
  }
  if (!columns.empty()) stages.push_back(stage("$addFields", std::move(columns)));
  return stages;
}

}  // namespace velmora
