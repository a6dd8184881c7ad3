/*
 * Walks the pipeline stages before the first "$group" and records in a Scan what one SQL statement
 * over the root table (alias t) can express: filters, joins, relation-aggregate predicates,
 * computed aggregates, sort keys, paging and the projection. scan_stages runs first. scan_where
 * later renders each recorded "$match" with only the predicates and field states that existed at
 * that stage. Scan.fields tracks paths a "$project", "$lookup" or "$addFields" has dropped or
 * rewritten, and any filter, sort or join key on such a path fails. collect_lookup flattens nested
 * lookups into one joins list linked by parent index, and lookup_extra_condition strips each
 * sub-pipeline's correlation, which the JOIN's ON already states.
 */
#include "dialect/select/stage_scan.hpp"

#include <algorithm>
#include <array>
#include <span>

#include "dialect/column.hpp"
#include "dialect/filter.hpp"
#include "dialect/target.hpp"
#include "error.hpp"
#include "schema/registry.hpp"
#include "sort_keys.hpp"
#include "text.hpp"

namespace velmora {
namespace {

// Message templates for fail and the warnings list, one argument per "{}" slot.
constexpr std::string_view kStageUnsupported = "SQL 后端暂不支持的聚合阶段 {}：拒绝静默忽略后返回未聚合的原始行";
constexpr std::string_view kStageRefused = "SQL 后端暂不支持的聚合阶段 {}";
constexpr std::string_view kUnwindPath = "SQL 后端不支持的 $unwind 路径 {}（非 one 关系 $lookup 产物）";
constexpr std::string_view kUnwindDropsEmpty =
    "SQL 后端仅支持保留空关系的 $unwind（preserveNullAndEmptyArrays: true），路径 {}：拒绝返回多出的文档";
constexpr std::string_view kAddFields =
    "SQL 后端暂不支持的聚合阶段 $addFields：拒绝静默忽略后返回未聚合的原始行";
constexpr std::string_view kLookupUnmatched = "$lookup 关系 {} 无法匹配 schema，跳过 JOIN";
constexpr std::string_view kPagedBeforeGroup =
    "SQL 后端无法翻译位于 $group 之前的 $skip/$limit：分组前截取的行无法在同一条 SQL 中表达，拒绝返回与管道不同的分组";
constexpr std::string_view kSubStage =
    "SQL 后端暂不支持 $lookup 关系 {} 子管道中的阶段 {}：拒绝静默忽略后返回不同的关联文档";

constexpr std::string_view kMatchReshaped =
    "SQL 后端无法翻译 $match 中的字段 \"{}\"：之前的阶段已去掉或改写它，存储列不是管道此处的值，拒绝按存储列过滤";
constexpr std::string_view kSortReshaped =
    "SQL 后端无法翻译 $sort 字段 \"{}\"：之前的阶段已去掉或改写它，存储列不是管道此处的值，拒绝按存储列排序";
constexpr std::string_view kComputedMember =
    "SQL 后端无法翻译 $project 的计算成员 \"{}\"：SQL 只按存储列选择字段，拒绝返回缺少该成员的文档";
constexpr std::string_view kLookupKeyReshaped =
    "SQL 后端无法翻译 $lookup {}：之前的阶段已去掉或改写本地字段 \"{}\"，连接条件不再是存储列";

constexpr std::string_view kExprInRelation =
    "SQL 后端无法翻译 $lookup 关系 {} 子管道中的 $expr {}：只有父子关联条件由 JOIN 表达，拒绝静默丢弃该条件";

// The stage kinds, in the order a stage with several keys is classified by.
constexpr std::array<std::string_view, 11> kStageKeys = {"$group", "$match", "$lookup", "$sort", "$skip", "$limit",
                                                         "$project", "$facet", "$replaceRoot", "$unwind",
                                                         "$addFields"};

// The stages of a lookup's sub-pipeline; nullptr when there are none.
const JsonValue* sub_pipeline(const JsonValue& lookup) {
  // A "pipeline" that is not an array is treated as no sub-pipeline at all.
  const JsonValue* stages = member(lookup, "pipeline");
  return stages != nullptr && stages->is_array() ? stages : nullptr;
}

// {"$eq": ["$<foreign>", "$$<v>"]} where "let", when given, binds v to the
// local field (or to it with null for a missing value): what the join's ON
// states.
bool is_correlation(const JsonValue& expr, const JsonValue& lookup, std::string_view local,
                    std::string_view foreign) {
  const JsonValue* eq = member(expr, "$eq");
  if (expr.size() != 1 || eq == nullptr || !eq->is_array() || eq->size() != 2) return false;
  const JsonValue& left = (*eq)[0];
  const JsonValue& right = (*eq)[1];
  if (!left.is_string() || left.get_ref<const std::string&>() != concat({"$", foreign})) return false;
  if (!right.is_string() || !right.get_ref<const std::string&>().starts_with("$$")) return false;
  const JsonValue* let = member(lookup, "let");
  if (let == nullptr) return true;
  const JsonValue* bound_to = member(*let, std::string_view(right.get_ref<const std::string&>()).substr(2));
  if (bound_to == nullptr) return false;
  const JsonValue field = concat({"$", local});
  if (strict_equal(*bound_to, field)) return true;
  const JsonValue* if_null = member(*bound_to, "$ifNull");
  return bound_to->size() == 1 && if_null != nullptr &&
         strict_equal(*if_null, JsonValue::array({field, JsonValue(nullptr)}));
}

// Whether a key or a text anywhere in the value holds "$$": a variable, as
// the parent's values are bound in a lookup.
bool names_variable(const JsonValue& value) {
  switch (value.type()) {
    case JsonValue::value_t::string:
      return value.get_ref<const std::string&>().find("$$") != std::string::npos;
    case JsonValue::value_t::array:
      return std::any_of(value.begin(), value.end(), [](const JsonValue& item) { return names_variable(item); });
    case JsonValue::value_t::object:
      for (const auto& [key, item] : value.get_ref<const JsonObject&>()) {
        if (key.find("$$") != std::string::npos || names_variable(item)) return true;
      }
      return false;
    default:
      return false;
  }
}

// The members of an object other than `key`, copied without it.
JsonValue without(const JsonValue& object, std::string_view key) {
  // A copy that excludes `key`, so the caller's stage is never changed.
  JsonValue out = JsonValue::object();
  for (const auto& [name, value] : object.get_ref<const JsonObject&>()) {
    if (name != key) out.get_ref<JsonObject&>().try_emplace(name, value);
  }
  return out;
}

// "" means the stage kind is unknown, and scan_stages and collect_lookup fail on it.
std::string_view stage_kind(const JsonValue& stage) {
  // A stage is nearly always one key: then the kind is that key or none,
  // with no look-up of every kind.
  if (stage.is_object() && stage.size() == 1) {
    const std::string& only = stage.get_ref<const JsonObject&>().begin()->first;
    for (auto key : kStageKeys) {
      if (only == key) return key;
    }
    return "";
  }
  for (auto key : kStageKeys) {
    if (member(stage, key) != nullptr) return key;
  }
  return "";
}

// Used only to name a stage in messages; "?" stands for a non-object or empty stage.
std::string_view first_key(const JsonValue& stage) {
  if (!stage.is_object() || stage.empty()) return "?";
  return stage.get_ref<const JsonObject&>().begin()->first;
}

std::string text_or_empty(const JsonValue& value, std::string_view key) {
  const std::string* text = text_member(value, key);
  return text != nullptr ? *text : std::string();
}

// The $unwind of a one-relation the join already yields as one object per
// parent. Anything else would change the number of documents.
void check_unwind(const JsonValue& value, const std::vector<Join>& joins, std::optional<size_t> parent) {
  // For example, path "$author" is checked as "author". It must name a one-relation joined at the
  // same level: parent nullopt at top level, or the enclosing join's index.
  // preserveNullAndEmptyArrays must be literally true, and a missing path fails as unjoined.
  const std::string* path = text_member(value, "path");
  const std::string given = path != nullptr ? *path : std::string();
  std::string_view name = given;
  if (name.starts_with('$')) name.remove_prefix(1);
  const bool joined = path != nullptr && std::any_of(joins.begin(), joins.end(), [&](const Join& j) {
                        return j.parent == parent && j.one && j.as == name;
                      });
  if (!joined) fail(kUnwindPath, {given});
  const JsonValue* keep = member(value, "preserveNullAndEmptyArrays");
  if (keep == nullptr || !keep->is_boolean() || !keep->get<bool>()) fail(kUnwindDropsEmpty, {given});
}

void scan_sort(Scan& scan, const JsonValue& value, const Schema& schema, const JoinSet& set,
               std::vector<std::string>& warnings, JsonArray& unsupported) {
  std::vector<SortKey> keys;
  const Level root{schema, "t", std::nullopt};
  for (const auto& [key, descending] : sort_keys(value)) {
    const FieldState state = scan.fields.state(key);
    // Joined paths are allowed through, since classify can order by a joined relation.
    if (state == FieldState::Removed || state == FieldState::Rewritten) fail(kSortReshaped, {key});
    // Only the relations joined so far exist when this stage runs.
    std::optional<KeyOrder> order = set.classify(root, key, descending, scan.joins.size());
    if (!order) {
      // A key that can't be classified is reported and skipped; the remaining keys still sort.
      report_unsortable(std::string(key), warnings, unsupported);
      continue;
    }
    keys.push_back(SortKey{std::string(key), descending, std::move(*order)});
  }
  // A later $sort orders the documents anew: its keys come first.
  for (auto& old : scan.sort) {
    if (std::none_of(keys.begin(), keys.end(), [&](const SortKey& k) { return k.key == old.key; })) {
      keys.push_back(std::move(old));
    }
  }
  scan.sort = std::move(keys);
}

// A join reads its local field's column: the field must still hold it.
void check_local_field(const Scan& scan, std::string_view as, std::string_view local) {
  // A Joined or Rewritten local field fails as well as a Removed one: only the stored column can
  // join.
  if (scan.fields.state(local) != FieldState::Stored) fail(kLookupKeyReshaped, {as, local});
}

void scan_lookup(Backend backend, Scan& scan, const JsonValue& value, const Schema& schema, const Registry& registry,
                 std::vector<std::string>& warnings) {
  const std::string as = text_or_empty(value, "as");
  bool joined = false;
  // The "as" picks the branch: "__rp" is a relation-aggregate predicate, "_<column>" of a computed
  // aggregate adds a ComputeAgg, and anything else is tried as a join. An unmatched join only
  // warns, and then no local key is checked.
  if (as.starts_with("__rp")) {
    scan.predicates.push_back(relation_agg::parse(value, schema, registry, backend));
    check_local_field(scan, as, scan.predicates.back().local_field);
  } else if (auto agg = resolve_compute_agg(schema, as, value)) {
    check_local_field(scan, as, agg->local_field);
    scan.aggs.push_back(std::move(*agg));
  } else {
    const size_t before = scan.joins.size();
    collect_lookup(schema, registry, value, std::nullopt, {}, {}, scan.joins, warnings);
    joined = scan.joins.size() > before;
    if (joined) check_local_field(scan, as, scan.joins[before].local_field);
  }
  // The documents carry the stage's output under its name from here on.
  scan.fields.write(as, joined);
}

// The first member that computes its value (a rename, an expression): it
// has no column.
const std::string* computed_member(const JsonValue& projection) {
  // Members are checked in key order and the first computing one is returned, for the message or
  // as a marker.
  if (!projection.is_object()) return nullptr;
  for (const auto& [key, value] : projection.get_ref<const JsonObject&>()) {
    if (projection_computes(value)) return &key;
  }
  return nullptr;
}

void check_members(const JsonValue& projection) {
  if (const std::string* key = computed_member(projection)) fail(kComputedMember, {*key});
}

void scan_add_fields(Scan& scan, const JsonValue& value) {
  // Only keys naming an existing ComputeAgg column are accepted, since that value is already
  // selected. Each key is then Rewritten for the stages after it.
  if (!value.is_object()) fail(kAddFields);
  for (const auto& [key, expression] : value.get_ref<const JsonObject&>()) {
    // The aggregate columns are in the select list already.
    if (std::none_of(scan.aggs.begin(), scan.aggs.end(), [&](const ComputeAgg& a) { return a.column == key; })) {
      fail(kAddFields);
    }
    scan.fields.write(key, false);
  }
}

}  // namespace

// Stops at the first "$group", recording its index in group_at; without a group the whole pipeline
// is scanned. A stage with no known kind fails instead of being skipped.
Scan scan_stages(Backend backend, const JsonValue& pipeline, const CommandTarget& target, const Registry& registry,
                 std::vector<std::string>& warnings, JsonArray& unsupported) {
  const Schema& schema = target.schema;
  Scan scan;
  const JoinSet set(backend, target, scan.joins, warnings);
  for (size_t index = 0; index < pipeline.size(); ++index) {
    const JsonValue& stage = pipeline[index];
    const std::string_view kind = stage_kind(stage);
    if (kind.empty()) fail(kStageUnsupported, {first_key(stage)});
    const JsonValue& value = *member(stage, kind);
    // SQL applies WHERE and ORDER BY before OFFSET/LIMIT, so a filter or sort after a page can't
    // be expressed.
    if (scan.paged && (kind == "$match" || kind == "$sort")) fail(kAfterPaging, {kind});
    if (kind == "$group") {
      // An order before the group changes none of its rows; a page would.
      if (scan.paged) fail(kPagedBeforeGroup);
      scan.group_at = index;
      return scan;
    }
    if (kind == "$match") {
      // Records how many predicates and field steps exist at this point, so scan_where reads this
      // filter as the pipeline saw it here.
      scan.filters.push_back(ScanFilter{&value, scan.predicates.size(), scan.fields.mark()});
    } else if (kind == "$lookup") {
      scan_lookup(backend, scan, value, schema, registry, warnings);
    } else if (kind == "$sort") {
      scan_sort(scan, value, schema, set, warnings, unsupported);
    } else if (kind == "$skip") {
      scan.paging.add_skip(paging_count(kind, value));
      scan.paged = true;
    } else if (kind == "$limit") {
      scan.paging.add_limit(paging_count(kind, value));
      scan.paged = true;
    } else if (kind == "$project") {
      // The last projection is the one scan.projection keeps, but every projection is added to
      // fields.
      check_projection_supported(schema, &value, schema_columns(schema));
      check_members(value);
      scan.projection = &value;
      scan.fields.project(value);
    } else if (kind == "$facet" || kind == "$replaceRoot") {
      fail(kStageRefused, {kind});
    } else if (kind == "$unwind") {
      check_unwind(value, scan.joins, std::nullopt);
    } else {
      scan_add_fields(scan, value);
    }
  }
  return scan;
}

// Each filter becomes its own clause, with the first prefixed " WHERE " and the others " AND ".
Fragment scan_where(Backend backend, const CommandTarget& target, const Scan& scan,
                    std::vector<std::string>& warnings) {
  const Schema& schema = target.schema;
  Fragment out;
  for (const ScanFilter& filter : scan.filters) {
    // Only the predicates parsed before this "$match" can be referenced; a later "__rp" key fails
    // in the resolver as having no lookup.
    const std::span<const relation_agg::SqlRelPredicate> visible(scan.predicates.data(), filter.predicates);
    // A field the stages before the filter dropped or rewrote has no column
    // holding its value there.
    ColumnMapping columns = [stored = stored_columns(schema), &scan, at = filter.fields_at](std::string_view key) {
      const FieldState state = scan.fields.state(key, at);
      if (state == FieldState::Removed || state == FieldState::Rewritten) fail(kMatchReshaped, {key});
      return stored(key);
    };
    Ctx ctx(backend, "t", std::move(columns), &warnings, relation_agg::pred_resolver(backend, target, visible));
    Fragment clause = Ctx::root(ctx, *filter.value);
    // A filter that translates to nothing adds no keyword.
    if (clause.empty()) continue;
    out += out.empty() ? " WHERE " : " AND ";
    out += std::move(clause);
  }
  return out;
}

std::optional<JsonValue> lookup_extra_condition(const JsonValue& lookup, std::string_view as,
                                                std::string_view local, std::string_view foreign) {
  const JsonValue* stages = sub_pipeline(lookup);
  if (stages == nullptr) return std::nullopt;
  return lookup_extra_condition(lookup, *stages, as, local, foreign);
}

// For example, {"$and": [{"$expr": <correlation>}, {"status": "a"}], "x": 1} keeps {"status": "a"}
// then {"x": 1}. One kept condition comes back as it is, several inside "$and", and none as
// nullopt.
std::optional<JsonValue> lookup_extra_condition(const JsonValue& lookup, const JsonValue& stages, std::string_view as,
                                                std::string_view local, std::string_view foreign) {
  JsonArray kept_conditions;
  auto keep = [&](const JsonValue& candidate) {
    const JsonValue* expr = member(candidate, "$expr");
    // A non-correlating "$expr" is kept as a row condition unless it refers to a lookup variable.
    if (expr == nullptr || !is_correlation(*expr, lookup, local, foreign)) {
      if (expr != nullptr && names_variable(*expr)) fail(kExprInRelation, {as, json_text(*expr)});
      kept_conditions.push_back(candidate);
      return;
    }
    // The correlation is the ON clause's; whatever sits beside it stays.
    JsonValue rest = without(candidate, "$expr");
    if (!rest.empty()) kept_conditions.push_back(std::move(rest));
  };
  for (const auto& stage : stages) {
    const JsonValue* match = member(stage, "$match");
    if (match == nullptr) continue;
    const JsonValue* all = member(*match, "$and");
    if (all == nullptr || !all->is_array()) {
      keep(*match);
      continue;
    }
    for (const auto& candidate : *all) keep(candidate);
    JsonValue rest = without(*match, "$and");
    if (!rest.empty()) keep(rest);
  }
  if (kept_conditions.empty()) return std::nullopt;
  if (kept_conditions.size() == 1) return std::move(kept_conditions.front());
  return JsonValue{{"$and", JsonValue(std::move(kept_conditions))}};
}

std::optional<ComputeAgg> resolve_compute_agg(const Schema& schema, std::string_view as, const JsonValue& lookup) {
  // For example, "as" "_total" reads compute "total". An agg of {"$sum": "orders.amount"} gives op
  // "$sum", relation "orders" and field "amount", and a path with no dot leaves field unset. Only
  // the agg's first member is read, and a missing compute or relation gives nullopt.
  if (as.size() <= 1 || !as.starts_with('_')) return std::nullopt;
  const std::string_view column = as.substr(1);
  const ComputeDef* compute = schema.compute(column);
  if (compute == nullptr || !compute->agg || !compute->agg->is_object() || compute->agg->empty()) return std::nullopt;
  const auto& [op, path_value] = *compute->agg->get_ref<const JsonObject&>().begin();
  const std::string path = path_value.is_string() ? path_value.get<std::string>() : std::string();
  const size_t dot = path.find('.');
  const std::string relation = path.substr(0, dot);
  const RelationDef* rel = schema.relation(relation);
  if (rel == nullptr) return std::nullopt;
  ComputeAgg agg;
  agg.column = std::string(column);
  agg.op = op;
  agg.relation = relation;
  if (dot != std::string::npos) agg.field = path.substr(dot + 1);
  agg.model = rel->model;
  agg.local_field = rel->local_field;
  agg.foreign_field = rel->foreign_field;
  agg.extra = lookup_extra_condition(lookup, as, agg.local_field, agg.foreign_field);
  return agg;
}

void collect_lookup(const Schema& schema, const Registry& registry, const JsonValue& lookup,
                    std::optional<size_t> parent, const std::vector<std::string>& parent_path,
                    const std::vector<bool>& parent_ones, std::vector<Join>& joins,
                    std::vector<std::string>& warnings) {
  const std::string as = text_or_empty(lookup, "as");
  std::optional<Join> found = resolve_join(schema, registry, as, text_or_empty(lookup, "from"));
  // An unmatched lookup only warns and adds no join.
  if (!found) {
    warnings.push_back(format_message(kLookupUnmatched, {as}));
    return;
  }
  Join join = std::move(*found);
  join.parent = parent;
  // The documents carry the relation under the stage's "as".
  join.path = parent_path;
  join.path.push_back(join.as);
  join.ones = parent_ones;
  join.ones.push_back(join.one);
  const JsonValue no_stages = JsonValue::array();
  const JsonValue* given = sub_pipeline(lookup);
  const JsonValue& stages = given != nullptr ? *given : no_stages;
  join.extra = lookup_extra_condition(lookup, join.as, join.local_field, join.foreign_field);
  join.target = &registry.get(join.model);
  check_join_keys(join.as, schema, join.local_field, *join.target, join.foreign_field);
  check_row_key(*join.target);
  join.local_column = column_name(schema, join.local_field);
  join.foreign_column = column_name(*join.target, join.foreign_field);
  // The index is taken before recursion because nested joins are appended after this one.
  const size_t index = joins.size();
  joins.push_back(std::move(join));

  Paging paging;
  bool paged = false;
  bool skipped = false;
  std::optional<JsonValue> sort;
  for (const auto& stage : stages) {
    const std::string_view kind = stage_kind(stage);
    // Re-read on each stage: the recursive collect_lookup pushes onto joins, which can move its
    // elements.
    const Join& self = joins[index];
    // The sub-pipeline allows one "$sort" and none of these kinds.
    if (kind.empty() || kind == "$group" || kind == "$facet" || kind == "$replaceRoot" || kind == "$addFields" ||
        (kind == "$sort" && sort)) {
      fail(kSubStage, {self.as, kind.empty() ? first_key(stage) : kind});
    }
    const JsonValue& value = *member(stage, kind);
    // A filter or sort after paging is refused, as in scan_stages.
    if (paged && (kind == "$match" || kind == "$sort")) fail(kAfterPaging, {kind});
    if (kind == "$sort") {
      sort = value;
    } else if (kind == "$skip") {
      paging.add_skip(paging_count(kind, value));
      paged = skipped = true;
    } else if (kind == "$limit") {
      paging.add_limit(paging_count(kind, value));
      paged = true;
    } else if (kind == "$lookup") {
      const Schema& target = *self.target;
      // Copied before the call, because the reference `self` can be invalidated while it appends.
      const std::vector<std::string> path = self.path;
      const std::vector<bool> ones = self.ones;
      collect_lookup(target, registry, value, index, path, ones, joins, warnings);
    } else if (kind == "$unwind") {
      check_unwind(value, joins, index);
    } else if (kind == "$project" && computed_member(value) == nullptr) {
      // One that computes a member is not applied: every declared field
      // comes, and post-processing keeps what was asked for.
      joins[index].fields.project(value);
    }
    // $match is the extra condition.
  }
  // Taken anew after the loop for the same reason.
  Join& self = joins[index];
  self.sort = std::move(sort);
  // skip is set only when a "$skip" appeared; limit is always taken from the paging.
  if (skipped) self.skip = paging.skip;
  self.limit = paging.limit;
}

}  // namespace velmora
