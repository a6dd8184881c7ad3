/*
 * Translates an aggregation pipeline into SQL. translate_aggregate scans the stages first. A
 * pipeline with a $group goes whole to translate_group; any other is built by Assembly as one
 * SELECT. Assembly works out which relation joins and aggregate columns survive later projections.
 * It then writes the select list together with the RowShape that tells the row fold how to rebuild
 * documents. Last come the FROM with relation joins and one LEFT JOIN per kept aggregate, the
 * WHERE, the ORDER BY and the paging. build runs these in a fixed order: mark_kept fills joined_
 * and aggregated_, which select_list, has_joins and the FROM loops all read.
 */
#include "dialect/select/aggregate.hpp"

#include <algorithm>
#include <set>

#include "dialect/column.hpp"
#include "dialect/filter.hpp"
#include "dialect/select.hpp"
#include "dialect/select/branches.hpp"
#include "dialect/select/find.hpp"
#include "dialect/select/group_agg.hpp"
#include "dialect/select/stage_scan.hpp"
#include "dialect/target.hpp"
#include "error.hpp"
#include "schema/registry.hpp"
#include "text.hpp"

namespace velmora {
namespace {

// Message formats passed to fail, with their placeholders filled in order.
constexpr std::string_view kAggTarget = "计算列 \"{}\" 的聚合关系 \"{}\" 目标不可定位: {}";
constexpr std::string_view kAggNeedsField = "计算列 \"{}\" 的 {} 必须引用关系字段";
constexpr std::string_view kAggFieldUnmapped = "计算列 \"{}\" 的聚合字段 {} 无法映射到关系 {} 的标量列";
constexpr std::string_view kAggOperator = "计算列 \"{}\" 的 agg 算子 {} 不在白名单（$count/$sum/$avg/$min/$max）";
constexpr std::string_view kProjectReshaped =
    "SQL 后端无法翻译 $project 字段 \"{}\"：之前的阶段已改写它，存储列不是管道此处的值";
constexpr std::string_view kDuplicateAlias = "SQL 结果列别名 {} 重复：拒绝生成相互覆盖的列";

// $count counts the related rows and needs no field. Each other allowed operator needs a field
// that maps to a plain column of the target, read through the derived table's alias c.
std::string agg_expression(Backend backend, const ComputeAgg& agg, const Schema& target) {
  if (agg.op == "$count") return "COUNT(*)";
  if (agg.op != "$sum" && agg.op != "$avg" && agg.op != "$min" && agg.op != "$max") {
    fail(kAggOperator, {agg.column, agg.op});
  }
  if (!agg.field) fail(kAggNeedsField, {agg.column, agg.op});
  const std::optional<std::string> column = plain_column(target, *agg.field);
  if (!column) fail(kAggFieldUnmapped, {agg.column, *agg.field, agg.relation});
  const std::string x = concat({"c.", quote_ident(backend, *column)});
  // Casting to the dialect's floating type first makes the average be taken over floating values,
  // whatever the column's type.
  if (agg.op == "$avg") return concat({"AVG(CAST(", x, " AS ", dialect(backend).column_types.floating, "))"});
  const std::string_view fn = agg.op == "$sum" ? "SUM" : agg.op == "$min" ? "MIN" : "MAX";
  return concat({fn, "(", x, ")"});
}

// Aggregate k becomes a derived table aliased "a" plus k (k = 2 gives a2), grouped by the foreign
// key and left joined on a2.fk = t.<local column>. A document with no related rows still keeps its
// row, with a null v.
Fragment agg_join(Backend backend, const Registry& registry, const CommandTarget& root, const ComputeAgg& agg,
                  size_t k, std::vector<std::string>& warnings) {
  const Schema& schema = root.schema;
  const Schema* target = nullptr;
  try {
    target = &registry.get(agg.model);
  } catch (const CoreError& err) {
    // Rethrows the registry's error message with the computed column and the relation named.
    fail(kAggTarget, {agg.column, agg.relation, err.message()});
  }
  check_join_keys(agg.relation, schema, agg.local_field, *target, agg.foreign_field);
  check_row_key(*target);
  const std::string fk = quote_ident(backend, column_name(*target, agg.foreign_field));
  const std::string alias = concat({"a", std::to_string(k)});
  Fragment out(concat({" LEFT JOIN (SELECT c.", fk, " AS ", quote_ident(backend, "fk"), ", ",
                        agg_expression(backend, agg, *target), " AS ", quote_ident(backend, "v"), " FROM ",
                        related_table(backend, root, *target), " c"}));
  // The extra filter narrows the related rows before grouping and is read against the target's
  // stored columns under alias c. A filter that yields no SQL adds no WHERE.
  if (agg.extra) {
    Ctx ctx(backend, "c", stored_columns(*target), &warnings);
    Fragment where = Ctx::root(ctx, *agg.extra);
    if (!where.empty()) {
      out += " WHERE ";
      out += std::move(where);
    }
  }
  out += concat({" GROUP BY c.", fk, ") ", alias, " ON ", alias, ".", quote_ident(backend, "fk"), " = t.",
                 quote_ident(backend, column_name(schema, agg.local_field))});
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
        set_(backend, target, scan.joins, warnings) {}

  SqlStmt build();

 private:
  // A relation or an aggregate column that a projection after its stage
  // leaves out is neither joined nor selected.
  bool kept(std::string_view name) const { return scan_.fields.state(name) != FieldState::Removed; }
  void mark_kept();
  void select_list();
  // The root sort keys, then "_id" so that equal keys and pages come out
  // alike on every run; with children the relations' own orders follow.
  Fragment order_by(bool with_children, const Branches& branches);
  // ORDER BY is written only when there is a sort, a page or a surviving join.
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
  std::vector<Fragment> items_;
  RowShape shape_;
};

void Assembly::mark_kept() {
  for (const Join& join : scan_.joins) {
    // A nested join is kept only when its parent is. joined_ is read at the parent's index, so
    // each parent must come before its children in scan_.joins.
    joined_.push_back(join.parent ? static_cast<bool>(joined_[*join.parent]) : kept(join.as));
  }
  for (const ComputeAgg& agg : scan_.aggs) aggregated_.push_back(kept(agg.column));
}

void Assembly::select_list() {
  const std::string id_column(schema_.id_column());
  // _id is always the first item, with the path {"_id"}; the row fold groups rows into documents
  // by this column.
  items_.emplace_back(concat({"t.", quote_ident(backend_, id_column)}));
  shape_.columns.push_back(RowCol::scalar(id_column, {"_id"}));
  const bool projected = scan_.projection != nullptr && scan_.projection->is_object();
  for (const auto& f : projection_fields(schema_, projected ? scan_.projection : nullptr)) {
    // Relations come from joins; computed columns are no columns of the
    // table (the aggregate ones are selected below).
    const std::string_view head = std::string_view(f).substr(0, f.find('.'));
    if (f == "_id" || schema_.relation(head) != nullptr || schema_.compute(head) != nullptr || joins_as(head)) {
      continue;
    }
    // A field a projection dropped (an exclusion too) is missing.
    const FieldState state = scan_.fields.state(f);
    if (state == FieldState::Removed) continue;
    // A field that an earlier stage rewrote no longer matches its stored column, so the statement
    // is refused rather than returning the stored value.
    if (state != FieldState::Stored) fail(kProjectReshaped, {f});
    select_field(backend_, schema_, f, items_, shape_.columns);
  }
  for (size_t i = 0; i < scan_.joins.size(); ++i) {
    if (joined_[i]) set_.select_columns(i, items_, shape_.columns);
  }
  for (size_t k = 0; k < scan_.aggs.size(); ++k) {
    if (!aggregated_[k]) continue;
    const ComputeAgg& agg = scan_.aggs[k];
    const std::string value = concat({"a", std::to_string(k), ".", quote_ident(backend_, "v")});
    // A document with no related rows gets null from the LEFT JOIN. For $count that becomes 0; the
    // other aggregates stay null.
    const std::string expression = agg.op == "$count" ? concat({"COALESCE(", value, ", 0)"}) : value;
    items_.emplace_back(concat({expression, " AS ", quote_ident(backend_, agg.column)}));
    RowCol col = RowCol::scalar(agg.column, split_path(agg.column));
    // The pipeline writes the column into every document, null included.
    col.always = true;
    shape_.columns.push_back(std::move(col));
  }
  std::set<std::string_view> aliases;
  // The stored key list goes out under the present alias, and the fold uses it to restore the
  // nulls the document held. The alias is reserved before the checks below so no column can take
  // it.
  if (schema_.keeps_presence()) {
    items_.emplace_back("t.__present AS __present");
    shape_.present = "__present";
    aliases.insert("__present");
  }
  for (const RowCol& col : shape_.columns) {
    // A repeated alias fails rather than letting one column overwrite another in the row.
    if (!aliases.insert(col.alias).second) fail(kDuplicateAlias, {col.alias});
  }
}

Fragment Assembly::order_by(bool with_children, const Branches& branches) {
  Fragment out;
  if (!ordered()) return out;
  const Level root{schema_, "t", std::nullopt};
  bool by_id = false;
  auto next = [&out] { out += out.empty() ? " ORDER BY " : ", "; };
  for (const SortKey& key : scan_.sort) {
    next();
    out += set_.order_items(root, key.order, key.descending);
    // When the sort already includes _id, no tie-breaker is added.
    by_id = by_id || key.key == "_id";
  }
  if (!by_id) {
    next();
    // "_id" is never null: no null placement needed.
    out += concat({"t.", quote_ident(backend_, schema_.id_column()), " ASC"});
  }
  // The inner paging subquery is ordered by root keys only.
  if (!with_children) return out;
  if (branches.split()) {
    next();
    out += branches.order();
  }
  for (size_t i = 0; i < scan_.joins.size(); ++i) {
    if (!joined_[i]) continue;
    // child_order may record relation orders it cannot express in unsupported_.
    Fragment items = set_.child_order(i, unsupported_);
    next();
    out += std::move(items);
  }
  return out;
}

Fragment Assembly::limit_offset() { return limit_offset_sql(backend_, scan_.paging.limit, scan_.paging.skip); }

SqlStmt Assembly::build() {
  mark_kept();
  select_list();
  const Branches branches(backend_, scan_.joins, joined_);
  Fragment from(concat({" FROM ", target_.table, " t"}));
  // Joins repeat a document once per related row: the page is taken from
  // the documents first, then their relations are joined.
  const bool page_first = paged() && has_joins();
  if (page_first) {
    from = Fragment(concat({" FROM (SELECT t.* FROM ", target_.table, " t"}));
    from += scan_where(backend_, target_, scan_, warnings_);
    from += order_by(false, branches);
    from += limit_offset();
    from += ") t";
  }
  if (branches.split()) from += branches.source();
  for (size_t i = 0; i < scan_.joins.size(); ++i) {
    if (!joined_[i]) continue;
    const std::optional<size_t> parent = scan_.joins[i].parent;
    from += set_.join_clause(i, parent ? JoinSet::alias_of(*parent) : "t", branches.condition(i));
  }
  for (size_t k = 0; k < scan_.aggs.size(); ++k) {
    // The aggregate joins follow the relation joins. Each alias uses k, the aggregate's index in
    // scan_.aggs, matching the aK.v that select_list selects.
    if (aggregated_[k]) from += agg_join(backend_, registry_, target_, scan_.aggs[k], k, warnings_);
  }
  if (!page_first) {
    from += scan_where(backend_, target_, scan_, warnings_);
    from += order_by(true, branches);
    from += limit_offset();
  } else {
    // The root order is written again outside, because the subquery's ORDER BY does not fix the
    // outer result's order.
    from += order_by(true, branches);
  }

  Fragment sql("SELECT ");
  sql += joined(std::move(items_), ", ");
  sql += std::move(from);
  SqlStmt stmt = statement(backend_, std::move(sql));
  // The shape travels with the statement so the result rows can be folded back into documents.
  stmt.row_shape = std::move(shape_);
  return stmt;
}

}  // namespace

std::vector<SqlStmt> translate_aggregate(Backend backend, const CommandTarget& target, const Registry& registry,
                                         const JsonValue& pipeline, std::vector<std::string>& warnings,
                                         JsonArray& unsupported) {
  Scan scan = scan_stages(backend, pipeline, target, registry, warnings, unsupported);
  std::vector<SqlStmt> stmts;
  // A $group stage hands the whole pipeline to translate_group, which yields the only statement.
  if (scan.group_at) {
    stmts.push_back(translate_group(backend, target, scan, pipeline, *scan.group_at, warnings));
    return stmts;
  }
  stmts.push_back(Assembly(backend, target, registry, scan, warnings, unsupported).build());
  return stmts;
}

}  // namespace velmora
