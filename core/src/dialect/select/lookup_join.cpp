/*
 * Builds the SQL pieces for relations joined into an aggregate's SELECT. resolve_join turns a
 * "$lookup" into a Join from the schema's relation definitions. JoinSet then renders each join by
 * index: join_clause combines source (the related table, or a ROW_NUMBER window over it when the
 * lookup pages) with the ON condition from on. child_order and window_order give the relation's
 * own row order, and select_columns adds the related columns with their row metadata. classify and
 * order_items turn a sort key into ORDER BY items, reaching into a joined relation through a
 * correlated subquery.
 */
#include "dialect/select/lookup_join.hpp"

#include "dialect/column.hpp"
#include "dialect/filter.hpp"
#include "dialect/json_expr.hpp"
#include "dialect/row.hpp"
#include "dialect/target.hpp"
#include "error.hpp"
#include "schema/registry.hpp"
#include "sort_keys.hpp"
#include "text.hpp"

namespace velmora {
namespace {

constexpr std::string_view kWindowSort =
    "$lookup 关系 {} 的子 $sort 字段 {} 无法映射到本层标量列，窗口函数下推不支持";
constexpr std::string_view kSortUnmapped =
    "$sort 字段 {} 无法映射到有效列（未知字段 / object·array 字段 / 无对应 $lookup），未下推排序";
constexpr std::string_view kSortUnmappedReason = "$sort 字段无法映射到有效列，需 Host 侧兜底排序";

constexpr std::string_view kJsonJoinKey =
    "$lookup 关系 {} 以数组或对象字段连接（{} = {}）：SQL 后端无法按元素匹配，拒绝返回不同的关联文档";

constexpr std::string_view kRowNumber = "__rn";

// The keys of a lookup's own sort, in the order they apply.
std::vector<SortTerm> join_sort(const std::optional<JsonValue>& sort) {
  return sort ? sort_keys(*sort) : std::vector<SortTerm>{};
}

}  // namespace

void check_join_keys(std::string_view as, const Schema& parent, std::string_view local, const Schema& target,
                     std::string_view foreign) {
  if (is_json_field(parent, local) || is_json_field(target, foreign)) fail(kJsonJoinKey, {as, local, foreign});
}

ColumnMapping stored_columns(const Schema& schema) {
  return [&schema](std::string_view key) -> std::optional<ColumnRef> {
    // Only the first path segment is tested. Example: with a relation "author", "author.name" maps
    // to nothing, so a filter on it is refused.
    const std::string_view head = key.substr(0, key.find('.'));
    if (schema.relation(head) != nullptr || schema.compute(head) != nullptr) return std::nullopt;
    return field_column_ref(schema, key);
  };
}

std::optional<Join> resolve_join(const Schema& schema, const Registry& registry, std::string_view as,
                                 std::string_view from) {
  // The lookup's `as` is tried as a relation name first. Failing that, `from` is compared with
  // each relation's model and then with the collection of that model's registered schema.
  const RelationDef* found = schema.relation(as);
  std::string_view name = as;
  if (found == nullptr) {
    // Relations are walked in byte order of their names: the first match wins.
    for (const auto& [rel_name, rel] : schema.relations) {
      bool matches = rel.model == from;
      if (!matches) {
        const Schema* target = registry.find(rel.model);
        matches = target != nullptr && target->collection == from;
      }
      if (matches) {
        found = &rel;
        name = rel_name;
        break;
      }
    }
  }
  if (found == nullptr) return std::nullopt;
  Join join;
  // `relation` holds the matched relation's name, while `as` keeps the lookup's output name; the
  // two differ when the match came through `from`.
  join.relation = std::string(name);
  join.as = std::string(as);
  join.model = found->model;
  join.local_field = found->local_field;
  join.foreign_field = found->foreign_field;
  join.one = found->type == "one";
  return join;
}

std::string JoinSet::alias_of(size_t i) { return concat({"r", std::to_string(i)}); }

std::optional<KeyOrder> JoinSet::classify(const Level& level, std::string_view key, bool descending,
                                          size_t visible) const {
  const size_t dot = key.find('.');
  const std::string_view head = key.substr(0, dot);
  if (dot != std::string_view::npos) {
    // A dotted key orders through the first join whose parent is this level and whose "as" is the
    // key's head. Only joins below `visible` count. The rest of the key must be a plain column of
    // the related schema, or the key is unorderable.
    for (size_t j = 0; j < visible && j < joins_.size(); ++j) {
      const Join& join = joins_[j];
      if (join.parent != level.join || join.as != head) continue;
      std::optional<std::string> column = plain_column(*join.target, key.substr(dot + 1));
      if (!column) return std::nullopt;
      return KeyOrder{{}, j, std::move(*column)};
    }
  }
  // A relation that is not joined here, or a column the host computes, is
  // no column of this table.
  if (level.schema.relation(head) != nullptr || level.schema.compute(head) != nullptr) return std::nullopt;
  const ColumnRef ref = field_column_ref(level.schema, key);
  const std::string column = concat({level.alias, ".", quote_ident(backend_, ref.column)});
  // A whole JSON column cannot be ordered, a JSON path is ordered by its extracted items, and a
  // plain column must also pass plain_column.
  switch (ref.kind) {
    case ColumnRef::Kind::Json:
      return std::nullopt;
    case ColumnRef::Kind::JsonPath:
      return KeyOrder{json_order_items(backend_, column, ref.segments, descending), std::nullopt, ""};
    case ColumnRef::Kind::Plain:
      break;
  }
  if (!plain_column(level.schema, key)) return std::nullopt;
  return KeyOrder{{order_item(backend_, column, descending)}, std::nullopt, ""};
}

Fragment JoinSet::order_items(const Level& level, const KeyOrder& order, bool descending) const {
  if (!order.through) return Fragment(join_texts(order.items, ", "));
  // The subquery's own ORDER BY already picks the value, and the outer item then sorts by it in
  // the same direction.
  Fragment value = through_join(*order.through, level.alias, order.column, descending);
  value.text = order_item(backend_, value.text, descending);
  return value;
}

// The first value of the column among the relation's rows in the sort's
// direction: an array sorts by its smallest element ascending and by its
// largest descending, and a document without related rows with the nulls.
Fragment JoinSet::through_join(size_t j, std::string_view parent_alias, std::string_view column,
                               bool descending) const {
  // Uses alias "s{j}" so the subquery never collides with the outer join's "r{j}".
  const std::string alias = concat({"s", std::to_string(j)});
  const std::string value = concat({alias, ".", quote_ident(backend_, column)});
  Fragment out(concat({"(SELECT ", value, " FROM "}));
  out += source(j);
  out += concat({" ", alias, " WHERE "});
  out += on(j, alias, parent_alias);
  out += concat({" ORDER BY ", order_item(backend_, value, descending), " LIMIT 1)"});
  return out;
}

Fragment JoinSet::window_order(size_t i) const {
  const Join& join = joins_[i];
  // Alias "c" is the inner table alias that source gives the windowed SELECT.
  const Level level{*join.target, "c", i};
  Fragment out;
  bool by_id = false;
  for (const auto& [key, descending] : join_sort(join.sort)) {
    std::optional<KeyOrder> order = classify(level, key, descending, joins_.size());
    // Unlike child_order, an unmappable key fails here, because the row numbers that page the
    // relation must be computed in SQL.
    if (!order) fail(kWindowSort, {join.as, key});
    if (!out.empty()) out += ", ";
    out += order_items(level, *order, descending);
    by_id = by_id || key == "_id";
  }
  // Ties keep one order, so a page of related rows is the same on every run.
  if (!by_id) {
    if (!out.empty()) out += ", ";
    out += concat({"c.", quote_ident(backend_, join.target->id_column()), " ASC"});
  }
  return out;
}

Fragment JoinSet::source(size_t i) const {
  const Join& join = joins_[i];
  const std::string table = related_table(backend_, target_, *join.target);
  if (!join.windowed()) return Fragment(table);
  const std::string rn = quote_ident(backend_, kRowNumber);
  // Numbering restarts for each foreign-key value, so each parent's related rows are counted
  // separately in the lookup's order.
  Fragment inner(concat({"SELECT c.*, ROW_NUMBER() OVER (PARTITION BY c.", quote_ident(backend_, join.foreign_column),
                         " ORDER BY "}));
  inner += window_order(i);
  inner += concat({") AS ", rn, " FROM ", table, " c"});
  // Filtering inside the window means rows the condition drops take no number and cannot fill a
  // page.
  if (join.extra) {
    Ctx ctx(backend_, "c", stored_columns(*join.target), &warnings_);
    Fragment where = Ctx::root(ctx, *join.extra);
    if (!where.empty()) {
      inner += " WHERE ";
      inner += std::move(where);
    }
  }
  const int64_t skip = join.skip.value_or(0);
  std::vector<std::string> bounds;
  // Example: skip 2 and limit 3 give "rn > 2 AND rn <= 5". A skip below 1 adds no lower bound.
  if (skip >= 1) bounds.push_back(concat({"w.", rn, " > ", std::to_string(skip)}));
  if (join.limit) {
    // A limit close to INT64_MAX would overflow when added to the skip, so the upper bound is
    // clamped to INT64_MAX.
    const int64_t last = *join.limit > INT64_MAX - skip ? INT64_MAX : skip + *join.limit;
    bounds.push_back(concat({"w.", rn, " <= ", std::to_string(last)}));
  }
  // Without bounds the window still stands as a derived table.
  if (bounds.empty()) return fill("({})", {std::move(inner)});
  return fill("(SELECT * FROM ({}) w WHERE {})", {std::move(inner), join_texts(bounds, " AND ")});
}

Fragment JoinSet::on(size_t i, std::string_view alias, std::string_view parent_alias, std::string_view gate) const {
  const Join& join = joins_[i];
  std::string key = concat({parent_alias, ".", quote_ident(backend_, join.local_column)});
  // Outside the gate the key is null: the index lookup finds nothing at
  // once, where a separate condition would be tested on every related row.
  if (!gate.empty()) key = concat({"CASE WHEN ", gate, " THEN ", key, " END"});
  Fragment out(concat({alias, ".", quote_ident(backend_, join.foreign_column), " = ", key}));
  // A window applies the condition before numbering the rows.
  if (join.extra && !join.windowed()) {
    Ctx ctx(backend_, std::string(alias), stored_columns(*join.target), &warnings_);
    Fragment where = Ctx::root(ctx, *join.extra);
    if (!where.empty()) {
      out += " AND ";
      out += std::move(where);
    }
  }
  return out;
}

Fragment JoinSet::join_clause(size_t i, std::string_view parent_alias, std::string_view gate) const {
  const std::string alias = alias_of(i);
  Fragment out(" LEFT JOIN ");
  out += source(i);
  out += concat({" ", alias, " ON "});
  out += on(i, alias, parent_alias, gate);
  return out;
}

Fragment JoinSet::child_order(size_t i, JsonArray& unsupported) const {
  const Join& join = joins_[i];
  const std::string alias = alias_of(i);
  // The row number already carries the lookup's sort and its "_id" tie-break.
  if (join.windowed()) return Fragment(concat({alias, ".", quote_ident(backend_, kRowNumber), " ASC"}));
  const Level level{*join.target, alias, i};
  Fragment out;
  for (const auto& [key, descending] : join_sort(join.sort)) {
    std::optional<KeyOrder> order = classify(level, key, descending, joins_.size());
    if (!order) {
      // The warning names the full path from the root, such as "books.title". The key is then
      // skipped while later keys still apply.
      std::string field = join_texts(join.path, ".");
      field += concat({".", key});
      report_unsortable(field, warnings_, unsupported);
      continue;
    }
    if (!out.empty()) out += ", ";
    out += order_items(level, *order, descending);
  }
  // "_id" ascending always closes the order, so rows tied on every sort key keep one order.
  if (!out.empty()) out += ", ";
  out += concat({alias, ".", quote_ident(backend_, join.target->id_column()), " ASC"});
  return out;
}

void JoinSet::select_columns(size_t i, std::vector<Fragment>& items, std::vector<RowCol>& columns) const {
  const Join& join = joins_[i];
  const std::string alias = alias_of(i);
  auto add = [&](const std::string& f, bool json) {
    // The join index in the alias, as in "books_1_title", keeps apart two joins that share an "as"
    // at different levels.
    std::string column_alias = concat({join.as, "_", std::to_string(i), "_", f});
    items.emplace_back(concat({alias, ".", quote_ident(backend_, column_name(*join.target, f)), " AS ",
                               quote_ident(backend_, column_alias)}));
    RowCol col = RowCol::scalar(std::move(column_alias), join.path);
    col.path.push_back(f);
    col.ones = join.ones;
    col.is_array = true;
    col.one = join.ones.front();
    col.json = json;
    // A JSON field is never marked boolean, even when it holds a boolean.
    col.bool_ = !json && field_is_bool(*join.target, f);
    columns.push_back(std::move(col));
  };
  // Every table has "_id": it tells related rows apart when joins multiply them.
  add("_id", false);
  for (const auto& [name, field] : join.target->fields) {
    // A field the lookup's projection leaves out would only be fetched to
    // be dropped; one it keeps part of comes whole, as at the root.
    if (name != "_id" && join.fields.state(name) != FieldState::Removed) {
      add(name, field.type == "array" || field.type == "object");
    }
  }
  // The related row's key list tells its null fields from missing ones.
  if (join.target->keeps_presence()) {
    std::string column_alias = concat({join.as, "_", std::to_string(i), "_", row_fold::kPresenceSegment});
    // Reads the table's "__present" column under an alias ending in the presence segment, so the
    // row fold can find it.
    items.emplace_back(concat({alias, ".__present AS ", quote_ident(backend_, column_alias)}));
    RowCol col = RowCol::scalar(std::move(column_alias), join.path);
    col.path.emplace_back(row_fold::kPresenceSegment);
    col.ones = join.ones;
    col.is_array = true;
    col.one = join.ones.front();
    columns.push_back(std::move(col));
  }
}

void report_unsortable(const std::string& field, std::vector<std::string>& warnings, JsonArray& unsupported) {
  // The key is reported twice: as a warning text, and as a structured "sortField" entry for the
  // caller's list of unsupported parts.
  warnings.push_back(format_message(kSortUnmapped, {field}));
  unsupported.push_back(JsonValue{{"code", "sortField"}, {"field", field}, {"reason", kSortUnmappedReason}});
}

}  // namespace velmora
