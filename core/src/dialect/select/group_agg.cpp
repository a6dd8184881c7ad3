/*
 * Translates a pipeline's $group stage, together with the stages after it, into one grouped
 * SELECT. parse_group turns the stage into keys, flattened out of "_id", and accumulators.
 * GroupSelect maps each of these to an SQL expression in its constructor. build then assembles
 * FROM with only the lookups the keys need, the earlier stages' WHERE, GROUP BY, HAVING from the
 * filters after the group, ORDER BY, paging and a select list whose aliases the row shape folds
 * back into documents. A count after the group wraps the whole statement and counts its rows, and
 * any shape that cannot be rendered exactly fails with a message.
 */
#include "dialect/select/group_agg.hpp"

#include <algorithm>

#include "dialect/column.hpp"
#include "dialect/filter.hpp"
#include "dialect/json_expr.hpp"
#include "dialect/select.hpp"
#include "dialect/select/find.hpp"
#include "dialect/select/group_tail.hpp"
#include "dialect/select/lookup_join.hpp"
#include "dialect/select/stage_scan.hpp"
#include "dialect/target.hpp"
#include "error.hpp"
#include "schema/definition.hpp"
#include "text.hpp"

namespace velmora {
namespace {

// "$field": the field; nullptr for anything else ("$$" names a variable).
const std::string* field_reference(const JsonValue& value) {
  if (!value.is_string()) return nullptr;
  const std::string& text = value.get_ref<const std::string&>();
  // The text is returned with its leading "$"; callers strip it with substr(1). A lone "$" is not
  // a reference.
  return text.size() > 1 && text[0] == '$' && text[1] != '$' ? &text : nullptr;
}

}  // namespace

namespace group_agg {
namespace {

constexpr std::string_view kGroupNotObject = "$group 阶段必须是对象";
constexpr std::string_view kAccOneOperator = "$group 累积器必须恰有一个算子键";
constexpr std::string_view kAccFieldOnly = "$group 累积器仅支持字段引用，收到 {}";
constexpr std::string_view kAccSum = "SQL 后端无法翻译 $group 的 $sum 累积器 {}";
constexpr std::string_view kAccNeedsField = "$group 的 {} 累积器必须带字段引用";
constexpr std::string_view kAccOperator = "SQL 后端不支持的 $group 累积器 {}（白名单 $count/$sum/$avg/$min/$max）";
constexpr std::string_view kIdFieldOnly = "$group._id 仅支持字段引用，收到 {}";
constexpr std::string_view kIdShape = "$group._id 仅支持字段引用 / 字段嵌套对象 / null，收到 {}";

// Turns one accumulator member, {op: operand}, into a name, a kind and a bare field. $sum takes
// the integer 1, a field reference or a pattern that count_field_pattern recognises; $avg, $min
// and $max need a field reference.
GroupAggCol accumulator(const std::string& name, const JsonValue& value) {
  if (!value.is_object() || value.size() != 1) fail(kAccOneOperator);
  const auto& [op, operand] = *value.get_ref<const JsonObject&>().begin();
  const std::string* ref = field_reference(operand);
  if (op == "$sum") {
    // Only the integer 1 counts rows; any other number goes on to the later cases.
    if (operand.is_number_integer() && operand.get<int64_t>() == 1) return {name, AggKind::CountRows, ""};
    if (ref != nullptr) return {name, AggKind::Sum, ref->substr(1)};
    // A string that is not a field reference, such as "$$x" or "abc", is refused and named in the
    // message.
    if (operand.is_string()) fail(kAccFieldOnly, {operand.get_ref<const std::string&>()});
    if (std::optional<std::string> field = count_field_pattern(operand)) {
      return {name, AggKind::CountField, std::move(*field)};
    }
    fail(kAccSum, {json_text(operand)});
  }
  if (op != "$avg" && op != "$min" && op != "$max") fail(kAccOperator, {op});
  // The same refusal for $avg/$min/$max, which comes before the more general need-a-field message.
  if (operand.is_string() && ref == nullptr) fail(kAccFieldOnly, {operand.get_ref<const std::string&>()});
  if (ref == nullptr) fail(kAccNeedsField, {op});
  const AggKind kind = op == "$avg" ? AggKind::Avg : op == "$min" ? AggKind::Min : AggKind::Max;
  return {name, kind, ref->substr(1)};
}

}  // namespace

// Walks "_id" depth first. A string must be a field reference and becomes one key, an object
// pushes each member name onto place and recurses, and anything else fails, including an empty
// object. For example, {y: "$year", m: "$d.month"} gives key y on field year with id_path [y], and
// key m on field d.month with id_path [m]. A bare "$year" gives output "year" with an empty
// id_path.
void flatten_id(const JsonValue& value, const std::string& prefix, std::vector<std::string>& place,
                std::vector<GroupKey>& keys) {
  if (value.is_string()) {
    const std::string* ref = field_reference(value);
    if (ref == nullptr) fail(kIdFieldOnly, {value.get_ref<const std::string&>()});
    std::string field = ref->substr(1);
    keys.push_back(GroupKey{prefix.empty() ? field : prefix, std::move(field), place});
    return;
  }
  if (!value.is_object() || value.empty()) fail(kIdShape, {json_text(value)});
  for (const auto& [key, member_value] : value.get_ref<const JsonObject&>()) {
    place.push_back(key);
    flatten_id(member_value, prefix.empty() ? key : concat({prefix, ".", key}), place, keys);
    place.pop_back();
  }
}

GroupSpec parse_group(const JsonValue& value) {
  if (!value.is_object()) fail(kGroupNotObject);
  GroupSpec spec;
  for (const auto& [key, member_value] : value.get_ref<const JsonObject&>()) {
    if (key == "_id") {
      std::vector<std::string> place;
      // "_id: null" leaves spec.keys empty: one group over all rows.
      if (!member_value.is_null()) flatten_id(member_value, "", place, spec.keys);
    } else {
      // Every member other than "_id" is an accumulator, in the object's member order.
      spec.aggs.push_back(accumulator(key, member_value));
    }
  }
  return spec;
}

// A missing stored kind is treated as numeric. no_sum is 0 for a group with rows and null
// otherwise. For example, a $sum over a text column renders only no_sum, so a group of 3 rows
// gives 0, and a numeric $sum over all-null values falls back to it through COALESCE. $avg casts
// to the dialect's floating type, and $min/$max over booleans use the dialect's templates and keep
// the boolean flag so the fold turns the result back into true/false.
AggSql agg_sql(Backend backend, AggKind kind, const std::string& column, std::optional<JsonKind> stored) {
  if (kind == AggKind::CountRows) return AggSql{"COUNT(*)", false, JsonKind::Number};
  const Dialect& d = dialect(backend);
  // The document database adds and averages numbers only: over a column of
  // text or booleans the sum is 0 and the average null. A sum over values
  // that are all null is 0 too; only a group without rows has none.
  const bool numeric = !stored || *stored == JsonKind::Number;
  const std::string no_sum = "(CASE WHEN COUNT(*) > 0 THEN 0 END)";
  const bool boolean = stored == JsonKind::Boolean;
  switch (kind) {
    case AggKind::CountField:
      return AggSql{concat({"COUNT(", column, ")"}), false, JsonKind::Number};
    case AggKind::Sum:
      return AggSql{numeric ? concat({"COALESCE(SUM(", column, "), ", no_sum, ")"}) : no_sum, false,
                    JsonKind::Number};
    case AggKind::Avg:
      return AggSql{numeric ? concat({"AVG(CAST(", column, " AS ", d.column_types.floating, "))"}) : "NULL", false,
                    JsonKind::Number};
    case AggKind::Min:
      return AggSql{boolean ? format_message(d.min_boolean, {column}) : concat({"MIN(", column, ")"}), boolean,
                    stored};
    case AggKind::Max:
    // CountRows already returned at the top; it is listed here so the switch names every kind.
    case AggKind::CountRows:
      break;
  }
  return AggSql{boolean ? format_message(d.max_boolean, {column}) : concat({"MAX(", column, ")"}), boolean, stored};
}

}  // namespace group_agg

namespace {

using group_agg::AggKind;
using group_agg::GroupAggCol;
using group_agg::GroupKey;
using group_agg::GroupSpec;

constexpr std::string_view kKeyManyRelation = "SQL 后端不支持 $group 的 by 键 \"{}\"（many 关系路径扇出会破坏聚合语义）";
constexpr std::string_view kKeyNotJoined =
    "SQL 后端无法把 $group 的 by 键 \"{}\" 映射到关系 \"{}\"：管道中没有该关系的 $lookup（拒绝绕过关系查找的行条件）";
constexpr std::string_view kKeyRelationUnmapped = "SQL 后端无法把 $group 的 by 键 \"{}\" 映射到关系 \"{}\" 的标量列";
constexpr std::string_view kKeyUnmapped =
    "SQL 后端无法把 $group 的 by 键 \"{}\" 映射到本表标量列（object/array 点号路径未映射为列）";
constexpr std::string_view kAggUnmapped = "$group 聚合字段 \"{}\" 无法映射到本表标量列（\"{}\"）";
constexpr std::string_view kDroppedBefore = "SQL 后端无法翻译 $group 字段 \"{}\"：$group 之前的 $project 已去掉它";
constexpr std::string_view kRewrittenBefore = "SQL 后端无法翻译 $group 字段 \"{}\"：$group 之前的阶段已改写它";
constexpr std::string_view kNoOutput = "$group 查询没有可输出的分组键 / 聚合列";
constexpr std::string_view kSortUnknown = "$sort 键 \"{}\" 不在 $group 的 by 键 / agg 别名域内";
constexpr std::string_view kProjectionMember =
    "SQL 后端无法翻译 $group 之后 $project 的成员 \"{}\"（仅支持 1、_id 的 0、\"$_id…\" 与 \"$<累积器名>\"）";
constexpr std::string_view kProjectionClash = "SQL 后端无法翻译 $group 之后的 $project：输出路径 \"{}\" 与 \"{}\" 冲突";

constexpr std::string_view kIdPrefix = "_id.";

// A field the stages ahead of the group dropped or rewrote has no column
// holding its value there.
void check_before(const Scan& before, std::string_view path) {
  const FieldState state = before.fields.state(path);
  if (state == FieldState::Removed) fail(kDroppedBefore, {path});
  if (state == FieldState::Rewritten) fail(kRewrittenBefore, {path});
}

// A dotted path outside a JSON column names no column: no row has it.
bool is_column(const ColumnRef& ref) {
  return ref.kind != ColumnRef::Kind::Plain || ref.column.find('.') == std::string::npos;
}

// A key or an accumulator as the statement computes it.
struct Column {
  std::string expr;
  bool json = false;  // a JSON group key (Dialect::json_group_key)
  bool boolean = false;
  std::optional<JsonKind> kind;  // the kind of value it holds, when it holds one
};

// A key (index into the keys) or an accumulator (into the accumulators).
struct GroupName {
  bool key;
  size_t index;
};

// One member of the result documents.
struct Output {
  enum class Source : uint8_t { Key, Agg, NullId } source;
  size_t index;
  std::vector<std::string> path;
};

// Holds references to the target, scan, spec and tail, so these must outlive build. The
// constructor resolves every key and accumulator up front. key_column also marks in joined_ the
// lookups that build must join.
class GroupSelect {
 public:
  GroupSelect(Backend backend, const CommandTarget& target, const Scan& before, const GroupSpec& spec,
              const GroupTail& tail, std::vector<std::string>& warnings)
      : backend_(backend),
        target_(target),
        schema_(target.schema),
        before_(before),
        spec_(spec),
        tail_(tail),
        warnings_(warnings),
        joins_(backend, target, before.joins, warnings),
        joined_(before.joins.size(), false) {
    for (const GroupKey& key : spec.keys) keys_.push_back(key_column(key));
    for (const GroupAggCol& agg : spec.aggs) aggs_.push_back(agg_expr(agg));
  }

  SqlStmt build();

 private:
  Column key_column(const GroupKey& key);
  Column agg_expr(const GroupAggCol& agg);
  std::vector<Output> outputs() const;
  void select_list(std::vector<Fragment>& items, RowShape& shape) const;
  std::optional<GroupName> resolve(std::string_view name) const;
  std::optional<ColumnRef> having_column(std::string_view name) const;
  std::vector<size_t> keys_at(std::string_view place) const;
  Fragment having() const;
  Fragment order_by() const;
  void key_order(size_t i, bool descending, std::vector<std::string>& items) const;

  Backend backend_;
  const CommandTarget& target_;
  const Schema& schema_;
  const Scan& before_;
  const GroupSpec& spec_;
  const GroupTail& tail_;
  std::vector<std::string>& warnings_;
  JoinSet joins_;
  std::vector<bool> joined_;
  std::vector<Column> keys_;
  std::vector<Column> aggs_;
};

// A key on the root table reads "t.<column>". A dotted key whose head is a relation and not a
// field reads through the root lookup of that relation with the same name, which must be to-one.
// For example, "author.name" with that lookup at index 2 reads name from JoinSet::alias_of(2). A
// whole JSON column, an unmapped path and a dotted plain column all fail.
Column GroupSelect::key_column(const GroupKey& key) {
  const std::string& field = key.field;
  check_before(before_, field);
  const size_t dot = field.find('.');
  const std::string_view head = std::string_view(field).substr(0, dot);
  const Schema* model = &schema_;
  std::string_view path = field;
  std::string alias = "t";
  if (dot != std::string::npos && schema_.field(head) == nullptr && schema_.relation(head) != nullptr) {
    // A to-many relation would repeat each document's row once per related row, and every
    // accumulator would count the repeats.
    if (schema_.relation(head)->type != "one") fail(kKeyManyRelation, {key.output});
    // The relation's lookup carries the caller's conditions on its rows: the
    // key reads the related table only through it.
    const auto join = std::find_if(before_.joins.begin(), before_.joins.end(),
                                   [&](const Join& j) { return !j.parent && j.as == head && j.relation == head; });
    if (join == before_.joins.end()) fail(kKeyNotJoined, {key.output, head});
    const size_t i = static_cast<size_t>(join - before_.joins.begin());
    joined_[i] = true;
    model = join->target;
    path = path.substr(dot + 1);
    alias = JoinSet::alias_of(i);
  }
  // From here path is relative to model: the related schema for a relation key, the root schema
  // otherwise.
  const std::optional<ColumnRef> ref = stored_columns(*model)(path);
  if (!ref || ref->kind == ColumnRef::Kind::Json || !is_column(*ref)) {
    if (model != &schema_) fail(kKeyRelationUnmapped, {key.output, head});
    fail(kKeyUnmapped, {key.output});
  }
  const std::string column = concat({alias, ".", quote_ident(backend_, ref->column)});
  if (ref->kind == ColumnRef::Kind::JsonPath) {
    // A path inside a JSON column groups on the dialect's JSON key expression and is marked json,
    // so HAVING, ORDER BY and the select list treat it as JSON.
    return Column{json_group_key(backend_, column, ref->segments), true, false, std::nullopt};
  }
  return Column{column, false, field_is_bool(*model, path), ref->stored_kind};
}

Column GroupSelect::agg_expr(const GroupAggCol& agg) {
  if (agg.kind == AggKind::CountRows) return Column{"COUNT(*)", false, false, JsonKind::Number};
  check_before(before_, agg.field);
  const std::optional<ColumnRef> ref = stored_columns(schema_)(agg.field);
  // Accumulators read only plain, dotless columns of the root table, never a relation or a JSON
  // path.
  if (!ref || ref->kind != ColumnRef::Kind::Plain || !is_column(*ref)) fail(kAggUnmapped, {agg.field, agg.output});
  group_agg::AggSql sql =
      group_agg::agg_sql(backend_, agg.kind, concat({"t.", quote_ident(backend_, ref->column)}), ref->stored_kind);
  return Column{std::move(sql.expr), false, sql.boolean, sql.kind};
}

// The keys at or below a place inside "_id" ("" is "_id" itself).
std::vector<size_t> GroupSelect::keys_at(std::string_view place) const {
  std::vector<size_t> out;
  for (size_t i = 0; i < spec_.keys.size(); ++i) {
    const std::vector<std::string>& at = spec_.keys[i].id_path;
    // For example, with keys at [y] and [d, m], place "d" returns only the second and "" returns
    // both; a key with an empty id_path matches only "".
    if (place.empty() || (!at.empty() && covers(place, join_texts(at, ".")))) out.push_back(i);
  }
  return out;
}

// The result's members, as the projection after the group names them (the
// document database's $project of a group's output): "_id" is the group's
// identity, "$_id", "$_id.<place>" and "$<accumulator>" copy those.
std::vector<Output> GroupSelect::outputs() const {
  std::vector<Output> out;
  auto identity = [&](std::vector<std::string> path, std::string_view place) {
    // A group without keys has a null identity, which only the whole "_id" reaches.
    if (spec_.keys.empty() && place.empty()) {
      out.push_back(Output{Output::Source::NullId, 0, std::move(path)});
      return;
    }
    for (size_t i : keys_at(place)) {
      std::vector<std::string> at = path;
      const std::vector<std::string>& id_path = spec_.keys[i].id_path;
      const size_t skip = place.empty() ? 0 : split_path(place).size();
      // skip drops the place's own segments so the rest lands under the new path. For example,
      // {"month": "$_id.d"} with a key at [d, m] gives output path [month, m].
      at.insert(at.end(), id_path.begin() + static_cast<std::ptrdiff_t>(std::min(skip, id_path.size())), id_path.end());
      out.push_back(Output{Output::Source::Key, i, std::move(at)});
    }
  };
  auto copy = [&](std::vector<std::string> path, std::string_view ref) {
    if (ref == "_id") return identity(std::move(path), "");
    if (ref.starts_with(kIdPrefix)) {
      // Below a scalar "_id" there is nothing.
      if (spec_.keys.size() == 1 && spec_.keys.front().id_path.empty()) return;
      return identity(std::move(path), ref.substr(kIdPrefix.size()));
    }
    for (size_t k = 0; k < spec_.aggs.size(); ++k) {
      if (spec_.aggs[k].output == ref) out.push_back(Output{Output::Source::Agg, k, std::move(path)});
    }
  };
  const JsonValue* projection = tail_.projection;
  bool keep_id = true;
  bool named_id = false;
  bool inclusion = false;
  if (projection != nullptr) {
    if (!projection->is_object()) fail(kProjectionMember, {json_text(*projection)});
    for (const auto& [name, value] : projection->get_ref<const JsonObject&>()) {
      named_id = named_id || name == "_id";
      // Only a boolean or number on "_id" that does not include can drop it; any other value on
      // "_id" is handled like any member.
      if (name == "_id" && (value.is_boolean() || value.is_number()) && !projection_includes(value)) {
        keep_id = false;
      } else if (projection_includes(value)) {
        inclusion = true;
        copy(split_path(name), name);
      } else if (const std::string* ref = field_reference(value); ref != nullptr) {
        inclusion = true;
        copy(split_path(name), std::string_view(*ref).substr(1));
      } else {
        fail(kProjectionMember, {name});
      }
    }
  }
  // A named "_id" that includes has already gone through copy, so the identity is not added twice.
  if (keep_id && !named_id) identity({"_id"}, "");
  if (!inclusion) {
    for (size_t k = 0; k < spec_.aggs.size(); ++k) {
      out.push_back(Output{Output::Source::Agg, k, {spec_.aggs[k].output}});
    }
  }
  for (size_t a = 0; a < out.size(); ++a) {
    for (size_t b = a + 1; b < out.size(); ++b) {
      const std::string pa = join_texts(out[a].path, ".");
      const std::string pb = join_texts(out[b].path, ".");
      if (covers(pa, pb) || covers(pb, pa)) fail(kProjectionClash, {pa, pb});
    }
  }
  return out;
}

void GroupSelect::select_list(std::vector<Fragment>& items, RowShape& shape) const {
  // One counter per key, per accumulator and, in the last slot, for the null identity.
  std::vector<size_t> uses(spec_.keys.size() + spec_.aggs.size() + 1, 0);
  for (Output& output : outputs()) {
    const bool key = output.source == Output::Source::Key;
    const bool agg = output.source == Output::Source::Agg;
    const size_t slot = key ? output.index : agg ? spec_.keys.size() + output.index : uses.size() - 1;
    std::string alias = key ? concat({"b", std::to_string(output.index)})
                        : agg ? concat({"a", std::to_string(output.index)})
                              : std::string("b");
    // A repeated source gets a numbered suffix. For example, key 0 output twice becomes "b0" and
    // "b0_1", accumulator 1 is "a1" and the null identity is "b".
    if (uses[slot]++ > 0) alias += concat({"_", std::to_string(uses[slot] - 1)});
    const Column* column = key ? &keys_[output.index] : agg ? &aggs_[output.index] : nullptr;
    std::string expr = column == nullptr ? "NULL"
                       : column->json     ? json_group_key_text(backend_, column->expr)
                                          : column->expr;
    items.emplace_back(concat({expr, " AS ", quote_ident(backend_, alias)}));
    RowCol col = RowCol::scalar(std::move(alias), std::move(output.path));
    // A group's row has no stored document: every member is written, null
    // included.
    col.always = true;
    col.json = column != nullptr && column->json;
    col.bool_ = column != nullptr && column->boolean;
    shape.columns.push_back(std::move(col));
  }
  // Fails, for example, on a group without keys or accumulators whose projection drops "_id".
  if (items.empty()) fail(kNoOutput);
}

// A name after the group: "_id" is the one key, "_id.<place>" a key inside
// an object "_id", any other name an accumulator.
std::optional<GroupName> GroupSelect::resolve(std::string_view name) const {
  // "_id" names a key only when "_id" is one scalar key. Under an object "_id", "_id.<place>" must
  // equal a key's id_path exactly, not just a prefix of it. Under a scalar "_id", a name such as
  // "_id.x" is looked up among the accumulator names.
  const bool scalar_id = spec_.keys.size() == 1 && spec_.keys.front().id_path.empty();
  if (name == "_id") return scalar_id ? std::optional(GroupName{true, 0}) : std::nullopt;
  if (name.starts_with(kIdPrefix) && !scalar_id) {
    for (size_t i = 0; i < spec_.keys.size(); ++i) {
      if (join_texts(spec_.keys[i].id_path, ".") == name.substr(kIdPrefix.size())) return GroupName{true, i};
    }
    return std::nullopt;
  }
  for (size_t k = 0; k < spec_.aggs.size(); ++k) {
    if (spec_.aggs[k].output == name) return GroupName{false, k};
  }
  return std::nullopt;
}

// HAVING names a key or an accumulator by the SQL expression itself,
// written bare.
std::optional<ColumnRef> GroupSelect::having_column(std::string_view name) const {
  const std::optional<GroupName> named = resolve(name);
  if (!named) return std::nullopt;
  const Column& column = named->key ? keys_[named->index] : aggs_[named->index];
  ColumnRef ref;
  ref.column = column.expr;
  ref.stored_kind = column.kind;
  if (column.json) {
    ref.kind = ColumnRef::Kind::JsonPath;
    // A JSON key is wrapped in the dialect's json_key_having template and marked JsonPath, so the
    // filter compares it as a value read from JSON.
    ref.column = format_message(dialect(backend_).json_key_having, {column.expr});
  }
  return ref;
}

Fragment GroupSelect::having() const {
  std::vector<Fragment> clauses;
  const ColumnMapping mapping = [this](std::string_view name) { return having_column(name); };
  for (const JsonValue* filter : tail_.having) {
    // The alias is empty because each mapped name is already a complete SQL expression.
    Ctx ctx(backend_, "", mapping, &warnings_);
    clauses.push_back(Ctx::root(ctx, *filter));
  }
  // The document database has no group over everything without input,
  // unless the pipeline asks for its row.
  if (spec_.keys.empty() && !tail_.one_row) clauses.emplace_back("COUNT(*) > 0");
  Fragment out = and_group(std::move(clauses), "AND");
  if (!out.empty()) out.text.insert(0, " HAVING ");
  return out;
}

void GroupSelect::key_order(size_t i, bool descending, std::vector<std::string>& items) const {
  if (!keys_[i].json) {
    items.push_back(order_item(backend_, keys_[i].expr, descending));
    return;
  }
  // A JSON key may need several ORDER BY items, all in the same direction.
  for (std::string& item : json_order_items(backend_, keys_[i].expr, {}, descending)) items.push_back(std::move(item));
}

Fragment GroupSelect::order_by() const {
  std::vector<std::string> items;
  std::vector<bool> ordered(spec_.keys.size(), false);
  for (const auto& [name, descending] : tail_.sort) {
    const std::optional<GroupName> named = resolve(name);
    if (!named) fail(kSortUnknown, {name});
    if (named->key) {
      key_order(named->index, descending, items);
      ordered[named->index] = true;
    } else {
      items.push_back(order_item(backend_, aggs_[named->index].expr, descending));
    }
  }
  // Groups that tie come in the order of their keys, so pages agree between
  // runs and backends.
  if (!items.empty() || tail_.paging.skip > 0 || tail_.paging.limit) {
    for (size_t i = 0; i < keys_.size(); ++i) {
      if (!ordered[i]) key_order(i, false, items);
    }
  }
  if (items.empty()) return {};
  return Fragment(concat({" ORDER BY ", join_texts(items, ", ")}));
}

SqlStmt GroupSelect::build() {
  std::vector<Fragment> items;
  RowShape shape;
  // With a count the select list is never built, so the projection after the group is not
  // examined.
  if (!tail_.count) select_list(items, shape);
  Fragment from(concat({" FROM ", target_.table, " t"}));
  for (size_t i = 0; i < joined_.size(); ++i) {
    // Only lookups that some key reads through are joined; the scan's other lookups add no rows
    // here.
    if (joined_[i]) from += joins_.join_clause(i, "t");
  }
  // Relation predicates before the group narrow its rows as they narrow
  // any read.
  from += scan_where(backend_, target_, before_, warnings_);
  if (!keys_.empty()) {
    std::vector<std::string> exprs;
    for (const Column& key : keys_) exprs.push_back(key.expr);
    // GROUP BY repeats the key expressions themselves, not their aliases.
    from += concat({" GROUP BY ", join_texts(exprs, ", ")});
  }
  from += having();
  from += order_by();
  // Paging applies to the groups, after HAVING and ORDER BY.
  from += limit_offset_sql(backend_, tail_.paging.limit, tail_.paging.skip);

  Fragment sql("SELECT ");
  if (tail_.count) {
    // Counting the groups: none gives no row, as the document database's
    // $count gives no document.
    const std::string alias = "c0";
    // Without keys the inner statement still needs an aggregate to give one
    // row for its one group.
    const std::string_view each = keys_.empty() ? "COUNT(*)" : "1";
    sql += concat({"COUNT(*) AS ", quote_ident(backend_, alias), " FROM (SELECT ", each, " AS ",
                   quote_ident(backend_, "g")});
    // The inner statement keeps its GROUP BY, HAVING, ORDER BY and paging, so the count is of the
    // groups left after paging.
    sql += std::move(from);
    sql += ") g HAVING COUNT(*) > 0";
    // The count lands at the path the count stage names and is always written.
    RowCol col = RowCol::scalar(alias, {*tail_.count});
    col.always = true;
    shape.columns.push_back(std::move(col));
  } else {
    sql += joined(std::move(items), ", ");
    sql += std::move(from);
  }
  SqlStmt stmt = statement(backend_, std::move(sql));
  stmt.row_shape = std::move(shape);
  return stmt;
}

}  // namespace

SqlStmt translate_group(Backend backend, const CommandTarget& target, const Scan& before, const JsonValue& pipeline,
                        size_t group_at, std::vector<std::string>& warnings) {
  // group_at must index a stage that has "$group": the member is dereferenced without a check.
  // before describes the stages ahead of it.
  const GroupSpec spec = group_agg::parse_group(*member(pipeline[group_at], "$group"));
  const GroupTail tail = scan_group_tail(pipeline, group_at, spec);
  return GroupSelect(backend, target, before, spec, tail, warnings).build();
}

}  // namespace velmora
