#include "dialect/select/aggregate.hpp"

#include <algorithm>
#include <array>
#include <set>

#include "dialect/filter.hpp"
#include "dialect/select.hpp"
#include "dialect/select/find.hpp"
#include "error.hpp"
#include "schema/registry.hpp"
#include "text.hpp"

namespace velmora {
namespace {

constexpr std::string_view kStageUnsupported = "SQL 后端暂不支持的聚合阶段 {}：拒绝静默忽略后返回未聚合的原始行";
constexpr std::string_view kStageRefused = "SQL 后端暂不支持的聚合阶段 {}";
constexpr std::string_view kUnwindPath = "SQL 后端不支持的 $unwind 路径 {}（非 one 关系 $lookup 产物）";
constexpr std::string_view kUnwindDropsEmpty =
    "SQL 后端仅支持保留空关系的 $unwind（preserveNullAndEmptyArrays: true），路径 {}：拒绝返回多出的文档";
constexpr std::string_view kAddFields =
    "SQL 后端暂不支持的聚合阶段 $addFields：拒绝静默忽略后返回未聚合的原始行";
constexpr std::string_view kLookupUnmatched = "$lookup 关系 {} 无法匹配 schema，跳过 JOIN";
constexpr std::string_view kAggTarget = "计算列 \"{}\" 的聚合关系 \"{}\" 目标不可定位: {}";
constexpr std::string_view kAggNeedsField = "计算列 \"{}\" 的 {} 必须引用关系字段";
constexpr std::string_view kAggFieldUnmapped = "计算列 \"{}\" 的聚合字段 {} 无法映射到关系 {} 的标量列";
constexpr std::string_view kAggOperator = "计算列 \"{}\" 的 agg 算子 {} 不在白名单（$count/$sum/$avg/$min/$max）";
constexpr std::string_view kGroupPending =
    "SQL 后端暂不支持含 $group 的聚合管道（分组翻译尚未接入）：拒绝静默返回未分组的原始行";
constexpr std::string_view kRelPredPending =
    "SQL 后端暂不支持关系聚合谓词 $lookup {}（关系聚合谓词翻译尚未接入）：拒绝静默丢弃该关系过滤条件";
constexpr std::string_view kRelPredKeyPending =
    "SQL 后端暂不支持关系聚合谓词代理字段 \"{}\"（关系聚合谓词翻译尚未接入）：拒绝静默丢弃该过滤条件";
constexpr std::string_view kAfterPaging =
    "SQL 后端无法翻译位于 $skip/$limit 之后的 {} 阶段：SQL 先过滤、排序再分页，拒绝返回与管道不同的文档";
constexpr std::string_view kSubStage =
    "SQL 后端暂不支持 $lookup 关系 {} 子管道中的阶段 {}：拒绝静默忽略后返回不同的关联文档";
constexpr std::string_view kJsonJoinKey =
    "$lookup 关系 {} 以数组或对象字段连接（{} = {}）：SQL 后端无法按元素匹配，拒绝返回不同的关联文档";
constexpr std::string_view kDuplicateAlias = "SQL 结果列别名 {} 重复：拒绝生成相互覆盖的列";

// The stage kinds, in the order a stage with several keys is classified by.
constexpr std::array<std::string_view, 11> kStageKeys = {"$group", "$match", "$lookup", "$sort", "$skip", "$limit",
                                                         "$project", "$facet", "$replaceRoot", "$unwind",
                                                         "$addFields"};

// The stages of a lookup's sub-pipeline; nullptr when there are none.
const JsonValue* sub_pipeline(const JsonValue& lookup) {
  const JsonValue* stages = member(lookup, "pipeline");
  return stages != nullptr && stages->is_array() ? stages : nullptr;
}

std::string_view stage_kind(const JsonValue& stage) {
  for (auto key : kStageKeys) {
    if (member(stage, key) != nullptr) return key;
  }
  return "";
}

std::string_view first_key(const JsonValue& stage) {
  if (!stage.is_object() || stage.empty()) return "?";
  return stage.get_ref<const JsonObject&>().begin()->first;
}

std::string text_or_empty(const JsonValue& value, std::string_view key) {
  const std::string* text = text_member(value, key);
  return text != nullptr ? *text : std::string();
}

// A relation whose rows are matched by element (an array key) or by a whole
// document has no equality join.
void check_join_keys(std::string_view as, const Schema& parent, std::string_view local, const Schema& target,
                     std::string_view foreign) {
  if (is_json_field(parent, local) || is_json_field(target, foreign)) fail(kJsonJoinKey, {as, local, foreign});
}

// The $unwind of a one-relation the join already yields as one object per
// parent. Anything else would change the number of documents.
void check_unwind(const JsonValue& value, const std::vector<Join>& joins, std::optional<size_t> parent) {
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

struct SortKey {
  std::string key;
  bool descending;
  KeyOrder order;
};

struct Scan {
  std::vector<const JsonValue*> filters;
  std::vector<SortKey> sort;  // the keys of the last $sort first
  Paging paging;
  bool paged = false;
  const JsonValue* projection = nullptr;
  std::vector<Join> joins;
  std::vector<ComputeAgg> aggs;
};

void scan_sort(Scan& scan, const JsonValue& value, const Schema& schema, const JoinSet& set,
               std::vector<std::string>& warnings, JsonArray& unsupported) {
  if (!value.is_object()) return;
  std::vector<SortKey> keys;
  const Level root{schema, "t", std::nullopt};
  for (const auto& [key, direction] : value.get_ref<const JsonObject&>()) {
    const bool descending = sort_descending(direction);
    // Only the relations joined so far exist when this stage runs.
    std::optional<KeyOrder> order = set.classify(root, key, descending, scan.joins.size());
    if (!order) {
      report_unsortable(key, warnings, unsupported);
      continue;
    }
    keys.push_back(SortKey{key, descending, std::move(*order)});
  }
  // A later $sort orders the documents anew: its keys come first.
  for (auto& old : scan.sort) {
    if (std::none_of(keys.begin(), keys.end(), [&](const SortKey& k) { return k.key == old.key; })) {
      keys.push_back(std::move(old));
    }
  }
  scan.sort = std::move(keys);
}

void scan_lookup(Scan& scan, const JsonValue& value, const Schema& schema, const Registry& registry,
                 std::vector<std::string>& warnings) {
  const std::string as = text_or_empty(value, "as");
  if (as.starts_with("__rp")) fail(kRelPredPending, {as});
  if (auto agg = resolve_compute_agg(schema, as, value)) {
    scan.aggs.push_back(std::move(*agg));
    return;
  }
  collect_lookup(schema, registry, value, std::nullopt, {}, {}, scan.joins, warnings);
}

void scan_add_fields(const Scan& scan, const JsonValue& value) {
  if (!value.is_object()) fail(kAddFields);
  for (const auto& [key, expression] : value.get_ref<const JsonObject&>()) {
    // The aggregate columns are in the select list already.
    if (std::none_of(scan.aggs.begin(), scan.aggs.end(), [&](const ComputeAgg& a) { return a.column == key; })) {
      fail(kAddFields);
    }
  }
}

Scan scan_stages(Backend backend, const JsonValue& pipeline, const Schema& schema, const Registry& registry,
                 std::vector<std::string>& warnings, JsonArray& unsupported) {
  Scan scan;
  const JoinSet set(backend, scan.joins, warnings);
  for (const auto& stage : pipeline) {
    const std::string_view kind = stage_kind(stage);
    if (kind.empty()) fail(kStageUnsupported, {first_key(stage)});
    const JsonValue& value = *member(stage, kind);
    if (scan.paged && (kind == "$match" || kind == "$sort")) fail(kAfterPaging, {kind});
    if (kind == "$group") fail(kGroupPending);
    if (kind == "$match") {
      scan.filters.push_back(&value);
    } else if (kind == "$lookup") {
      scan_lookup(scan, value, schema, registry, warnings);
    } else if (kind == "$sort") {
      scan_sort(scan, value, schema, set, warnings, unsupported);
    } else if (kind == "$skip") {
      scan.paging.add_skip(paging_count(kind, value));
      scan.paged = true;
    } else if (kind == "$limit") {
      scan.paging.add_limit(paging_count(kind, value));
      scan.paged = true;
    } else if (kind == "$project") {
      check_projection_supported(schema, &value, schema_columns(schema));
      scan.projection = &value;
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

// ---- Assembly -------------------------------------------------------------------

// An inclusion projection names what the documents keep: a relation or an
// aggregate column it leaves out is neither joined nor selected.
bool kept(const JsonValue* projection, std::string_view name) {
  if (projection == nullptr || !projection->is_object()) return true;
  bool inclusion = false;
  for (const auto& [key, value] : projection->get_ref<const JsonObject&>()) {
    if (!projection_includes(value)) continue;
    // A path under the relation keeps the relation too.
    if (key == name || (key.starts_with(name) && key.size() > name.size() && key[name.size()] == '.')) return true;
    inclusion = true;
  }
  return !inclusion;
}

std::string agg_expression(Backend backend, const ComputeAgg& agg, const Schema& target) {
  if (agg.op == "$count") return "COUNT(*)";
  if (agg.op != "$sum" && agg.op != "$avg" && agg.op != "$min" && agg.op != "$max") {
    fail(kAggOperator, {agg.column, agg.op});
  }
  if (!agg.field) fail(kAggNeedsField, {agg.column, agg.op});
  const std::optional<std::string> column = plain_column(target, *agg.field);
  if (!column) fail(kAggFieldUnmapped, {agg.column, *agg.field, agg.relation});
  const std::string x = concat({"c.", quote_ident(backend, *column)});
  if (agg.op == "$avg") return concat({"AVG(CAST(", x, " AS ", dialect(backend).float_type, "))"});
  const std::string_view fn = agg.op == "$sum" ? "SUM" : agg.op == "$min" ? "MIN" : "MAX";
  return concat({fn, "(", x, ")"});
}

Fragment agg_join(Backend backend, const Registry& registry, const Schema& schema, const ComputeAgg& agg, size_t k,
                  size_t& counter, std::vector<std::string>& warnings) {
  const Schema* target = nullptr;
  try {
    target = &registry.get(agg.model);
  } catch (const CoreError& err) {
    fail(kAggTarget, {agg.column, agg.relation, err.message()});
  }
  check_join_keys(agg.relation, schema, agg.local_field, *target, agg.foreign_field);
  const std::string fk = quote_ident(backend, agg.foreign_field);
  const std::string alias = concat({"a", std::to_string(k)});
  Fragment sub{concat({"SELECT c.", fk, " AS ", quote_ident(backend, "fk"), ", ", agg_expression(backend, agg, *target),
                       " AS ", quote_ident(backend, "v"), " FROM ", tname(backend, *target), " c"}),
               {}};
  if (agg.extra) {
    Ctx ctx(backend, "c", stored_columns(*target), counter, &warnings);
    WhereClause where = Ctx::root(ctx, *agg.extra);
    if (!where.empty()) sub.append(Fragment{concat({" WHERE ", where.sql}), std::move(where.params)});
  }
  sub.text += concat({" GROUP BY c.", fk});
  Fragment out{" LEFT JOIN (", {}};
  out.append(std::move(sub));
  out.text += concat({") ", alias, " ON ", alias, ".", quote_ident(backend, "fk"), " = t.",
                      quote_ident(backend, agg.local_field)});
  return out;
}

// Relation-aggregate predicates are not translated yet: a filter that names
// one is refused rather than read as a column.
std::optional<WhereClause> refuse_predicate(std::string_view key, const JsonValue&, size_t&,
                                            std::vector<std::string>*) {
  if (key.starts_with("__rp")) fail(kRelPredKeyPending, {key});
  return std::nullopt;
}

Fragment where_clause(Backend backend, const Schema& schema, const std::vector<const JsonValue*>& filters,
                      size_t& counter, std::vector<std::string>& warnings) {
  Fragment out;
  for (const JsonValue* filter : filters) {
    Ctx ctx(backend, "t", stored_columns(schema), counter, &warnings, refuse_predicate);
    WhereClause clause = Ctx::root(ctx, *filter);
    if (clause.empty()) continue;
    out.text += out.text.empty() ? " WHERE " : " AND ";
    out.append(Fragment{std::move(clause.sql), std::move(clause.params)});
  }
  return out;
}

class Assembly {
 public:
  Assembly(Backend backend, const CommandTarget& target, const Registry& registry, Scan& scan,
           std::vector<std::string>& warnings, JsonArray& unsupported)
      : backend_(backend),
        target_(target),
        schema_(target.schema),
        registry_(registry),
        scan_(scan),
        warnings_(warnings),
        unsupported_(unsupported),
        set_(backend, scan.joins, warnings) {}

  SqlStmt build();

 private:
  void mark_kept();
  void select_list();
  // The root sort keys, then "_id" so that equal keys and pages come out
  // alike on every run; with children the relations' own orders follow.
  Fragment order_by(bool with_children);
  bool ordered() const { return !scan_.sort.empty() || paged() || has_joins(); }
  bool paged() const { return scan_.paging.skip > 0 || scan_.paging.limit.has_value(); }
  // A relation of the root joined under this name.
  bool joins_as(std::string_view name) const {
    return std::any_of(scan_.joins.begin(), scan_.joins.end(),
                       [&](const Join& j) { return !j.parent && j.as == name; });
  }
  bool has_joins() const { return std::find(joined_.begin(), joined_.end(), true) != joined_.end(); }
  Fragment limit_offset();

  Backend backend_;
  const CommandTarget& target_;
  const Schema& schema_;
  const Registry& registry_;
  Scan& scan_;
  std::vector<std::string>& warnings_;
  JsonArray& unsupported_;
  JoinSet set_;
  std::vector<bool> joined_;
  std::vector<bool> aggregated_;
  std::vector<std::string> items_;
  RowShape shape_;
  size_t counter_ = 0;
};

void Assembly::mark_kept() {
  for (const Join& join : scan_.joins) {
    joined_.push_back(join.parent ? static_cast<bool>(joined_[*join.parent]) : kept(scan_.projection, join.as));
  }
  for (const ComputeAgg& agg : scan_.aggs) aggregated_.push_back(kept(scan_.projection, agg.column));
}

void Assembly::select_list() {
  items_.push_back(concat({"t.", quote_ident(backend_, "_id")}));
  shape_.columns.push_back(RowCol::scalar("_id", {"_id"}));
  const bool projected = scan_.projection != nullptr && scan_.projection->is_object();
  for (const auto& f : projection_fields(schema_, projected ? scan_.projection : nullptr)) {
    // Relations come from joins; computed columns are no columns of the
    // table (the aggregate ones are selected below).
    const std::string_view head = std::string_view(f).substr(0, f.find('.'));
    if (f == "_id" || schema_.relation(head) != nullptr || schema_.compute(head) != nullptr || joins_as(head)) {
      continue;
    }
    select_field(backend_, schema_, f, items_, shape_.columns);
  }
  for (size_t i = 0; i < scan_.joins.size(); ++i) {
    if (joined_[i]) set_.select_columns(i, items_, shape_.columns);
  }
  for (size_t k = 0; k < scan_.aggs.size(); ++k) {
    if (!aggregated_[k]) continue;
    const ComputeAgg& agg = scan_.aggs[k];
    const std::string value = concat({"a", std::to_string(k), ".", quote_ident(backend_, "v")});
    const std::string expression = agg.op == "$count" ? concat({"COALESCE(", value, ", 0)"}) : value;
    items_.push_back(concat({expression, " AS ", quote_ident(backend_, agg.column)}));
    RowCol col = RowCol::scalar(agg.column, split_path(agg.column));
    // The pipeline writes the column into every document, null included.
    col.always = true;
    shape_.columns.push_back(std::move(col));
  }
  if (std::none_of(items_.begin(), items_.end(),
                   [](const std::string& item) { return item.find("__present") != std::string::npos; })) {
    items_.push_back("t.__present AS __present");
  }
  shape_.present = "__present";
  std::set<std::string_view> aliases{"__present"};
  for (const RowCol& col : shape_.columns) {
    if (!aliases.insert(col.alias).second) fail(kDuplicateAlias, {col.alias});
  }
}

Fragment Assembly::order_by(bool with_children) {
  Fragment out;
  if (!ordered()) return out;
  const Level root{schema_, "t", std::nullopt};
  bool by_id = false;
  auto next = [&out] { out.text += out.text.empty() ? " ORDER BY " : ", "; };
  for (const SortKey& key : scan_.sort) {
    next();
    out.append(set_.order_items(root, key.order, key.descending, counter_));
    by_id = by_id || key.key == "_id";
  }
  if (!by_id) {
    next();
    // "_id" is never null: no null placement needed.
    out.text += concat({"t.", quote_ident(backend_, "_id"), " ASC"});
  }
  if (!with_children) return out;
  for (size_t i = 0; i < scan_.joins.size(); ++i) {
    if (!joined_[i]) continue;
    Fragment items = set_.child_order(i, counter_, unsupported_);
    next();
    out.append(std::move(items));
  }
  return out;
}

Fragment Assembly::limit_offset() {
  auto [text, params] = limit_offset_sql(backend_, scan_.paging.limit, scan_.paging.skip, counter_);
  return Fragment{std::move(text), std::move(params)};
}

SqlStmt Assembly::build() {
  mark_kept();
  select_list();
  Fragment from{concat({" FROM ", target_.table, " t"}), {}};
  // Joins repeat a document once per related row: the page is taken from
  // the documents first, then their relations are joined.
  const bool page_first = paged() && has_joins();
  if (page_first) {
    Fragment page{concat({" FROM (SELECT t.* FROM ", target_.table, " t"}), {}};
    page.append(where_clause(backend_, schema_, scan_.filters, counter_, warnings_));
    page.append(order_by(false));
    page.append(limit_offset());
    page.text += ") t";
    from = std::move(page);
  }
  for (size_t i = 0; i < scan_.joins.size(); ++i) {
    if (!joined_[i]) continue;
    const std::optional<size_t> parent = scan_.joins[i].parent;
    from.append(set_.join_clause(i, parent ? JoinSet::alias_of(*parent) : "t", counter_));
  }
  for (size_t k = 0; k < scan_.aggs.size(); ++k) {
    if (aggregated_[k]) from.append(agg_join(backend_, registry_, schema_, scan_.aggs[k], k, counter_, warnings_));
  }
  if (!page_first) {
    from.append(where_clause(backend_, schema_, scan_.filters, counter_, warnings_));
    from.append(order_by(true));
    from.append(limit_offset());
  } else {
    from.append(order_by(true));
  }

  SqlStmt stmt;
  stmt.text = "SELECT ";
  for (size_t i = 0; i < items_.size(); ++i) {
    if (i > 0) stmt.text += ", ";
    stmt.text += items_[i];
  }
  stmt.text += from.text;
  stmt.params = std::move(from.params);
  stmt.row_shape = std::move(shape_);
  return stmt;
}

}  // namespace

std::optional<JsonValue> lookup_extra_condition(const JsonValue& stages) {
  JsonArray kept_conditions;
  auto keep = [&](const JsonValue& candidate) {
    const JsonValue* expr = member(candidate, "$expr");
    if (expr == nullptr || json_text(*expr).find("$$") == std::string::npos) {
      kept_conditions.push_back(candidate);
      return;
    }
    // The correlation is the ON clause's; whatever sits beside it stays.
    JsonValue rest = candidate;
    rest.erase("$expr");
    if (!rest.empty()) kept_conditions.push_back(std::move(rest));
  };
  if (!stages.is_array()) return std::nullopt;
  for (const auto& stage : stages) {
    const JsonValue* match = member(stage, "$match");
    if (match == nullptr) continue;
    const JsonValue* all = member(*match, "$and");
    if (all == nullptr || !all->is_array()) {
      keep(*match);
      continue;
    }
    for (const auto& candidate : *all) keep(candidate);
    JsonValue rest = *match;
    rest.erase("$and");
    if (!rest.empty()) keep(rest);
  }
  if (kept_conditions.empty()) return std::nullopt;
  if (kept_conditions.size() == 1) return std::move(kept_conditions.front());
  return JsonValue{{"$and", JsonValue(std::move(kept_conditions))}};
}

std::optional<ComputeAgg> resolve_compute_agg(const Schema& schema, std::string_view as, const JsonValue& lookup) {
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
  if (const JsonValue* stages = sub_pipeline(lookup)) agg.extra = lookup_extra_condition(*stages);
  return agg;
}

void collect_lookup(const Schema& schema, const Registry& registry, const JsonValue& lookup,
                    std::optional<size_t> parent, const std::vector<std::string>& parent_path,
                    const std::vector<bool>& parent_ones, std::vector<Join>& joins,
                    std::vector<std::string>& warnings) {
  const std::string as = text_or_empty(lookup, "as");
  std::optional<Join> found = resolve_join(schema, registry, as, text_or_empty(lookup, "from"));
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
  join.extra = lookup_extra_condition(stages);
  join.target = &registry.get(join.model);
  check_join_keys(join.as, schema, join.local_field, *join.target, join.foreign_field);
  const size_t index = joins.size();
  joins.push_back(std::move(join));

  Paging paging;
  bool paged = false;
  bool skipped = false;
  std::optional<JsonValue> sort;
  for (const auto& stage : stages) {
    const std::string_view kind = stage_kind(stage);
    const Join& self = joins[index];
    if (kind.empty() || kind == "$group" || kind == "$facet" || kind == "$replaceRoot" || kind == "$addFields" ||
        (kind == "$sort" && sort)) {
      fail(kSubStage, {self.as, kind.empty() ? first_key(stage) : kind});
    }
    const JsonValue& value = *member(stage, kind);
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
      const std::vector<std::string> path = self.path;
      const std::vector<bool> ones = self.ones;
      collect_lookup(target, registry, value, index, path, ones, joins, warnings);
    } else if (kind == "$unwind") {
      check_unwind(value, joins, index);
    }
    // $match is the extra condition; a nested $project is not applied: a
    // joined document carries every declared field.
  }
  Join& self = joins[index];
  self.sort = std::move(sort);
  if (skipped) self.skip = paging.skip;
  self.limit = paging.limit;
}

std::vector<SqlStmt> translate_aggregate(Backend backend, const CommandTarget& target, const Registry& registry,
                                         const JsonValue& pipeline, std::vector<std::string>& warnings,
                                         JsonArray& unsupported) {
  Scan scan = scan_stages(backend, pipeline, target.schema, registry, warnings, unsupported);
  std::vector<SqlStmt> stmts;
  stmts.push_back(Assembly(backend, target, registry, scan, warnings, unsupported).build());
  return stmts;
}

}  // namespace velmora
