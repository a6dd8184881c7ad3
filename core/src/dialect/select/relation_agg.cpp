/*
 * Turns a relation-aggregate "$lookup" into SQL in three steps that must run in order. parse
 * checks the lookup's name against the schema's relations and splits the sub-pipeline before the
 * "$group" into row conditions and nested-relation lookups. It turns each accumulator into an SQL
 * aggregate through acc_to_sql and keeps the "$match" right after the group as the having filter.
 * exists_clause renders the resulting SqlRelPredicate as a correlated [NOT] EXISTS over alias c,
 * with one inner EXISTS per nested relation and a HAVING read through the aggregate expressions.
 * pred_resolver plugs that clause into a root-table filter in place of the "<as>.0" marker, and
 * every shape it can't render stops in fail.
 */
#include "dialect/select/relation_agg.hpp"

#include <algorithm>

#include "dialect/column.hpp"
#include "dialect/select.hpp"
#include "dialect/select/lookup_join.hpp"
#include "dialect/select/stage_scan.hpp"
#include "dialect/target.hpp"
#include "error.hpp"
#include "schema/registry.hpp"
#include "text.hpp"

namespace velmora::relation_agg {
namespace {

// Message templates for fail: each call below passes one argument per "{}" slot, in order.
constexpr std::string_view kNoAs = "关系聚合谓词 $lookup 缺少 as";
constexpr std::string_view kAsShape = "关系聚合谓词 $lookup.as \"{}\" 形态非法";
constexpr std::string_view kUnknownRelation = "关系聚合谓词引用的关系 \"{}\" 未在 schema \"{}\" 中定义";
constexpr std::string_view kNoGroup = "关系聚合谓词 $lookup 子 pipeline 缺少 $group";
constexpr std::string_view kNestedAsShape = "关系聚合谓词内层 $lookup.as \"{}\" 形态非法（应为 __rn{序号}__{关系名}）";
constexpr std::string_view kNestedUnknown = "关系聚合谓词嵌套关系 \"{}\" 未在 schema \"{}\" 中定义";
constexpr std::string_view kGroupNotObject = "关系聚合谓词 $group 阶段必须是对象";
constexpr std::string_view kGroupNoColumns = "关系聚合谓词 $group 没有聚合列";
constexpr std::string_view kNoHaving = "关系聚合谓词 $lookup 子 pipeline 缺少 $group 之后的 $match（having）";
constexpr std::string_view kNestedInLogic =
    "嵌套关系条件 \"{}\" 出现在逻辑组（$or/$nor）内，SQL 下推无法与 Mongo 语义逐字节对齐（内部不变量破裂）";
// Hand-built shapes the subquery could not render faithfully.
constexpr std::string_view kStage = "关系聚合谓词 $lookup \"{}\" 子 pipeline 中的阶段 {} 无法翻译：拒绝静默忽略";
constexpr std::string_view kGroupId =
    "关系聚合谓词 $lookup \"{}\" 的 $group._id 必须是外键 \"${}\"（SQL 按外键分组）：收到 {}";
constexpr std::string_view kNestedShape =
    "关系聚合谓词嵌套关系条件 \"{}\" 形态非法（须为 {\"$elemMatch\": 条件} 或 {}.<字段>）";

constexpr std::string_view kAccOneKey = "关系聚合谓词累积器必须恰有一个算子键";
constexpr std::string_view kAccOneKeyInvariant = "关系聚合谓词累积器必须恰有一个算子键（内部不变量破裂）";
constexpr std::string_view kAccUnmapped = "关系聚合谓词聚合字段 \"{}\" 无法映射到标量列";
constexpr std::string_view kAccSum = "关系聚合谓词无法翻译 $sum 累积器 {}";
constexpr std::string_view kAccNeedsField = "关系聚合谓词 {} 累积器必须带字段引用";
constexpr std::string_view kAccOperator = "关系聚合谓词不支持的累积器 {}（白名单 $count/$sum/$avg/$min/$max）";

constexpr std::string_view kLocalUnmapped = "关系聚合谓词 \"{}\" 的本地键 \"{}\" 无法映射到根表标量列";
constexpr std::string_view kForeignUnmapped = "关系聚合谓词 \"{}\" 的外键 \"{}\" 无法映射到子表标量列";
constexpr std::string_view kNestedLocalUnmapped =
    "关系聚合谓词 \"{}\" 的嵌套关系 \"{}\" 本地键 \"{}\" 无法映射到子表标量列";
constexpr std::string_view kNestedForeignUnmapped =
    "关系聚合谓词 \"{}\" 的嵌套关系 \"{}\" 外键 \"{}\" 无法映射到孙表标量列";
constexpr std::string_view kHavingEmpty = "关系聚合谓词 \"{}\" 的 having 未翻译出任何条件（规划与翻译口径不一致）";

constexpr std::string_view kProxyNoLookup = "关系聚合谓词代理字段 \"{}\" 没有对应的 $lookup";
constexpr std::string_view kProxyCondition = "关系聚合谓词代理字段 \"{}\" 的条件非法（须为 {\"$exists\": bool}）";
constexpr std::string_view kProxyShape = "关系聚合谓词代理字段 \"{}\" 形态非法（须为 {}.0）";

// "__rp" marks a predicate lookup in the root pipeline and "__rn" a nested one inside its
// sub-pipeline; parse and parse_nested refuse any "as" without the matching prefix.
constexpr std::string_view kPredicatePrefix = "__rp";
constexpr std::string_view kNestedPrefix = "__rn";

// The name after "<prefix><index>__", when `as` has that form.
std::optional<std::string> name_after(std::string_view as, std::string_view prefix) {
  // The index is not checked, only the separator after it. For example, as "__rp3__orders" with
  // prefix "__rp" finds "__" at 5 and returns "orders".
  if (!as.starts_with(prefix)) return std::nullopt;
  const size_t sep = as.find("__", prefix.size());
  if (sep == std::string_view::npos) return std::nullopt;
  return std::string(as.substr(sep + 2));
}

const JsonValue* stage_of(const JsonValue& stage, std::string_view key) { return member(stage, key); }

// Used only to name a stage in error messages; "?" stands for a non-object or empty stage.
std::string first_key(const JsonValue& stage) {
  if (!stage.is_object() || stage.empty()) return "?";
  return stage.get_ref<const JsonObject&>().begin()->first;
}

// The column a relation key is stored in, when it is one scalar column.
std::optional<std::string> key_column(const Schema& schema, std::string_view field) {
  // A dotted path or a field with no scalar column yields nullopt, which every caller turns into
  // fail.
  if (field.find('.') != std::string_view::npos || !scalar_column(schema, field)) return std::nullopt;
  return std::string(column_name(schema, field));
}

// The condition's objects with nested "$and" groups opened.
void flatten_and(const JsonValue& condition, std::vector<JsonValue>& out) {
  const JsonValue* all = member(condition, "$and");
  if (all == nullptr || !all->is_array()) {
    out.push_back(condition);
    return;
  }
  JsonValue rest = condition;
  rest.erase("$and");
  for (const JsonValue& item : *all) flatten_and(item, out);
  if (!rest.empty()) out.push_back(std::move(rest));
}

// The nested relation a key names: its output name alone, or followed by
// "." and a field.
std::optional<size_t> nested_of(const std::vector<SqlNested>& nested, std::string_view key) {
  for (size_t i = 0; i < nested.size(); ++i) {
    const std::string& as = nested[i].as;
    // The "." check keeps output "__rn1__item" from claiming key "__rn1__items". The first
    // relation in vector order that matches wins.
    if (key.starts_with(as) && (key.size() == as.size() || key[as.size()] == '.')) return i;
  }
  return std::nullopt;
}

// The first key, at any depth of the value, that names a nested relation.
const std::string* find_nested_key(const JsonValue& value, const std::vector<SqlNested>& nested) {
  if (value.is_array()) {
    for (const JsonValue& item : value) {
      if (const std::string* found = find_nested_key(item, nested)) return found;
    }
    return nullptr;
  }
  if (!value.is_object()) return nullptr;
  for (const auto& [key, member_value] : value.get_ref<const JsonObject&>()) {
    if (nested_of(nested, key)) return &key;
    if (const std::string* found = find_nested_key(member_value, nested)) return found;
  }
  return nullptr;
}

// The first condition is stored as it is, and each later one wraps what is there. After c1, c2 and
// c3 the result is {"$and": [{"$and": [c1, c2]}, c3]}.
void add_condition(std::optional<JsonValue>& into, JsonValue condition) {
  if (!into) {
    into = std::move(condition);
    return;
  }
  into = JsonValue{{"$and", JsonValue::array({std::move(*into), std::move(condition)})}};
}

// Moves the conditions on nested relations out of the child condition:
// {"<as>": {"$elemMatch": c}} and "<as>.<field>" keys.
std::optional<JsonValue> split_nested_keys(const std::optional<JsonValue>& condition, std::vector<SqlNested>& nested) {
  if (!condition || nested.empty()) return condition;
  std::vector<JsonValue> parts;
  flatten_and(*condition, parts);
  std::optional<JsonValue> kept;
  for (const JsonValue& part : parts) {
    if (!part.is_object()) {
      add_condition(kept, part);
      continue;
    }
    JsonValue rest = JsonValue::object();
    for (const auto& [key, value] : part.get_ref<const JsonObject&>()) {
      // A nested key under "$or"/"$nor" can't be pulled out into an AND-ed EXISTS without changing
      // the logic, so it is refused before any key of the part moves.
      if (key == "$or" || key == "$nor") {
        if (const std::string* found = find_nested_key(value, nested)) fail(kNestedInLogic, {*found});
      }
      const std::optional<size_t> at = nested_of(nested, key);
      if (!at) {
        rest[key] = value;
        continue;
      }
      SqlNested& target = nested[*at];
      // "<as>.<field>": the dot is dropped, so the condition names the field on the nested table
      // itself.
      if (key.size() > target.as.size()) {
        add_condition(target.moved, JsonValue{{key.substr(target.as.size() + 1), value}});
      } else if (const JsonValue* match = member(value, "$elemMatch"); match != nullptr && value.size() == 1) {
        add_condition(target.moved, *match);
      } else {
        fail(kNestedShape, {key, key});
      }
    }
    // A part whose keys all moved leaves nothing to keep.
    if (!rest.empty()) add_condition(kept, std::move(rest));
  }
  return kept;
}

// A nested relation's lookup: only "$match" stages (its row conditions).
SqlNested parse_nested(const std::string& pred_as, const JsonValue& lookup, const Schema& child,
                       const Registry& registry) {
  const std::string* as = text_member(lookup, "as");
  // A missing "as" becomes an empty name, which name_after rejects, so it fails with the shape
  // message.
  const std::string given = as != nullptr ? *as : std::string();
  const std::optional<std::string> relation = name_after(given, kNestedPrefix);
  if (!relation) fail(kNestedAsShape, {given});
  const RelationDef* rel = child.relation(*relation);
  if (rel == nullptr) fail(kNestedUnknown, {*relation, child.name});
  SqlNested out;
  out.as = given;
  out.relation = *relation;
  out.target = &registry.get(rel->model);
  out.local_field = rel->local_field;
  out.foreign_field = rel->foreign_field;
  if (const JsonValue* stages = member(lookup, "pipeline"); stages != nullptr && stages->is_array()) {
    for (const JsonValue& stage : *stages) {
      if (stage_of(stage, "$match") == nullptr) fail(kStage, {pred_as, first_key(stage)});
    }
    out.extra = lookup_extra_condition(lookup, *stages, given, out.local_field, out.foreign_field);
  }
  return out;
}

// The SQL always groups by c.<foreign>. A null _id is accepted too: the subquery's WHERE already
// pins c.<foreign> to the parent's key, so either way there is one group. With foreign "userId"
// the accepted text is "$userId", and an absent _id is reported as "null".
void check_group_id(const SqlRelPredicate& predicate, const JsonValue& group) {
  const JsonValue* id = member(group, "_id");
  const std::string by_foreign = concat({"$", predicate.foreign_field});
  if (id != nullptr && (id->is_null() || (id->is_string() && id->get_ref<const std::string&>() == by_foreign))) {
    return;
  }
  fail(kGroupId, {predicate.as, predicate.foreign_field, id != nullptr ? json_text(*id) : "null"});
}

// Translates one filter object over a table alias of a model.
Fragment translate(Backend backend, const Schema& schema, std::string alias, const JsonValue& condition,
                   std::vector<std::string>* warnings) {
  Ctx ctx(backend, std::move(alias), stored_columns(schema), warnings);
  return Ctx::root(ctx, condition);
}

}  // namespace

SqlRelPredicate parse(const JsonValue& lookup, const Schema& schema, const Registry& registry, Backend backend) {
  const std::string* as = text_member(lookup, "as");
  if (as == nullptr) fail(kNoAs);
  const std::optional<std::string> relation = name_after(*as, kPredicatePrefix);
  if (!relation) fail(kAsShape, {*as});
  const RelationDef* rel = schema.relation(*relation);
  if (rel == nullptr) fail(kUnknownRelation, {*relation, schema.name});
  SqlRelPredicate out;
  out.as = *as;
  out.relation = *relation;
  out.local_field = rel->local_field;
  out.foreign_field = rel->foreign_field;
  out.child = &registry.get(rel->model);

  // A missing or non-array pipeline reads as empty, so it ends in kNoGroup.
  const JsonValue no_stages = JsonValue::array();
  const JsonValue* given = member(lookup, "pipeline");
  const JsonValue& stages = given != nullptr && given->is_array() ? *given : no_stages;
  // Only the first "$group" counts; any later stage is caught by the check that the having
  // "$match" is the last stage.
  const auto group_at = std::find_if(stages.begin(), stages.end(),
                                     [](const JsonValue& stage) { return stage_of(stage, "$group") != nullptr; });
  if (group_at == stages.end()) fail(kNoGroup);

  JsonValue before = JsonValue::array();
  // Stages before the group may only be nested lookups or row filters; anything else fails rather
  // than being ignored.
  for (auto it = stages.begin(); it != group_at; ++it) {
    if (const JsonValue* nested = stage_of(*it, "$lookup")) {
      out.nested.push_back(parse_nested(out.as, *nested, *out.child, registry));
    } else if (stage_of(*it, "$match") != nullptr) {
      before.push_back(*it);
    } else {
      fail(kStage, {out.as, first_key(*it)});
    }
  }
  // Must follow the loop: the nested relations have to be parsed before split_nested_keys can move
  // their conditions into them.
  out.child_condition = split_nested_keys(lookup_extra_condition(lookup, before, *as, out.local_field, out.foreign_field), out.nested);

  const JsonValue& group = *stage_of(*group_at, "$group");
  if (!group.is_object()) fail(kGroupNotObject);
  check_group_id(out, group);
  for (const auto& [name, accumulator] : group.get_ref<const JsonObject&>()) {
    // Each member but "_id" is an output column, kept in the object's key order. HAVING refers to
    // these names.
    if (name != "_id") out.accumulators.emplace_back(name, acc_to_sql(accumulator, backend, *out.child));
  }
  if (out.accumulators.empty()) fail(kGroupNoColumns);

  // Exactly one "$match" must follow the group, and nothing may come after it.
  const auto having_at = group_at + 1;
  const JsonValue* having = having_at == stages.end() ? nullptr : stage_of(*having_at, "$match");
  if (having == nullptr) fail(kNoHaving);
  if (having_at + 1 != stages.end()) fail(kStage, {out.as, first_key(*(having_at + 1))});
  out.having = *having;
  return out;
}

group_agg::AggSql acc_to_sql(const JsonValue& accumulator, Backend backend, const Schema& child) {
  using group_agg::AggKind;
  if (!accumulator.is_object()) fail(kAccOneKey);
  if (accumulator.size() != 1) fail(kAccOneKeyInvariant);
  const auto& [op, operand] = *accumulator.get_ref<const JsonObject&>().begin();
  // Leading "$" signs are stripped, so "$price" reads field "price". The expression is on alias c,
  // e.g. c.<quoted column>, typed by the field's stored kind.
  auto over = [&](AggKind kind, std::string_view reference) {
    const size_t start = reference.find_first_not_of('$');
    const std::string_view field = start == std::string_view::npos ? std::string_view() : reference.substr(start);
    const std::optional<std::string> column = plain_column(child, field);
    if (!column) fail(kAccUnmapped, {field});
    return group_agg::agg_sql(backend, kind, concat({"c.", quote_ident(backend, *column)}), stored_kind(child, field));
  };
  if (op == "$sum") {
    // Only the integer 1 counts rows; "$sum": 2 falls through to count_field_pattern and otherwise
    // fails.
    if ((operand.is_number_unsigned() || operand.is_number_integer()) && operand.get<int64_t>() == 1) {
      return group_agg::agg_sql(backend, AggKind::CountRows, "", std::nullopt);
    }
    if (operand.is_string()) return over(AggKind::Sum, operand.get_ref<const std::string&>());
    if (const std::optional<std::string> field = count_field_pattern(operand)) return over(AggKind::CountField, *field);
    fail(kAccSum, {json_text(operand)});
  }
  // Past "$sum", only "$avg", "$min" and "$max" are accepted, and each needs a field reference
  // string.
  if (op != "$avg" && op != "$min" && op != "$max") fail(kAccOperator, {op});
  if (!operand.is_string()) fail(kAccNeedsField, {op});
  const AggKind kind = op == "$avg" ? AggKind::Avg : op == "$min" ? AggKind::Min : AggKind::Max;
  return over(kind, operand.get_ref<const std::string&>());
}

// Appends in a fixed order: the correlation, then the child conditions, then one EXISTS per nested
// relation, then GROUP BY and HAVING with the closing parenthesis. With parent "t", local "id" and
// foreign "user_id" it starts "EXISTS (SELECT 1 FROM <child table> c WHERE c.<"user_id"> =
// t.<"id">".
Fragment exists_clause(Backend backend, const CommandTarget& target, std::string_view parent_alias,
                       const SqlRelPredicate& predicate, bool negate, std::vector<std::string>* warnings) {
  const Schema& root = target.schema;
  const Schema& child = *predicate.child;
  const std::optional<std::string> local = key_column(root, predicate.local_field);
  if (!local) fail(kLocalUnmapped, {predicate.as, predicate.local_field});
  const std::optional<std::string> foreign = key_column(child, predicate.foreign_field);
  if (!foreign) fail(kForeignUnmapped, {predicate.as, predicate.foreign_field});
  const std::string fk = quote_ident(backend, *foreign);

  Fragment out(concat({negate ? "NOT " : "", "EXISTS (SELECT 1 FROM ", related_table(backend, target, child), " c WHERE c.",
                       fk, " = ", parent_alias, ".", quote_ident(backend, *local)}));
  if (predicate.child_condition) {
    Fragment where = translate(backend, child, "c", *predicate.child_condition, warnings);
    // A condition that translates to nothing adds no AND.
    if (!where.empty()) out += fill(" AND {}", {std::move(where)});
  }
  for (size_t n = 0; n < predicate.nested.size(); ++n) {
    const SqlNested& nested = predicate.nested[n];
    const std::optional<std::string> nested_local = key_column(child, nested.local_field);
    if (!nested_local) fail(kNestedLocalUnmapped, {predicate.as, nested.relation, nested.local_field});
    const std::optional<std::string> nested_foreign = key_column(*nested.target, nested.foreign_field);
    if (!nested_foreign) fail(kNestedForeignUnmapped, {predicate.as, nested.relation, nested.foreign_field});
    // n0, n1 and so on, by position, so that the nested subqueries' aliases differ from one
    // another and from c.
    const std::string alias = concat({"n", std::to_string(n)});
    std::vector<Fragment> conditions;
    conditions.emplace_back(concat({alias, ".", quote_ident(backend, *nested_foreign), " = c.",
                                    quote_ident(backend, *nested_local)}));
    // The correlation with c comes first, then the nested lookup's own conditions, then those
    // moved out of the child condition, all joined by AND.
    for (const std::optional<JsonValue>* condition : {&nested.extra, &nested.moved}) {
      if (*condition) conditions.push_back(translate(backend, *nested.target, alias, **condition, warnings));
    }
    out += fill(" AND EXISTS (SELECT 1 FROM {} {} WHERE {})",
                {related_table(backend, target, *nested.target), alias, joined(std::move(conditions), " AND ")});
  }

  // HAVING names the group's outputs by their aggregate expressions.
  const ColumnMapping outputs = [&predicate](std::string_view name) -> std::optional<ColumnRef> {
    for (const auto& [output, sql] : predicate.accumulators) {
      if (output != name) continue;
      ColumnRef ref;
      ref.column = sql.expr;
      ref.stored_kind = sql.kind;
      return ref;
    }
    return std::nullopt;
  };
  // Empty alias: the mapped columns are already full expressions on c.
  Ctx having_ctx(backend, "", outputs, warnings);
  Fragment having = Ctx::root(having_ctx, predicate.having);
  // Fails here rather than emit a HAVING with nothing after it.
  if (having.empty()) fail(kHavingEmpty, {predicate.as});
  out += fill(" GROUP BY c.{} HAVING {})", {fk, std::move(having)});
  return out;
}

RelPredResolver pred_resolver(Backend backend, const CommandTarget& target,
                              std::span<const SqlRelPredicate> predicates) {
  // Captures target by reference and predicates as a view, so both must outlive the returned
  // resolver. Keys without "__rp" return nullopt and are handled as ordinary filter keys.
  return [backend, &target, predicates](std::string_view key, const JsonValue& condition,
                                        std::vector<std::string>* warnings) -> std::optional<Fragment> {
    if (!key.starts_with(kPredicatePrefix)) return std::nullopt;
    // The last dot splits the key. For example, "__rp0__orders.0" gives name "__rp0__orders" and
    // suffix "0". A key with no dot keeps its whole text as the name.
    const size_t dot = key.rfind('.');
    const std::string_view name = key.substr(0, dot);
    const auto found = std::find_if(predicates.begin(), predicates.end(),
                                    [&](const SqlRelPredicate& p) { return p.as == name; });
    if (found == predicates.end()) fail(kProxyNoLookup, {key});
    // "<as>" alone always exists (the lookup's array); "<as>.0" exists when
    // the array holds a document.
    if (dot == std::string_view::npos || key.substr(dot + 1) != "0") fail(kProxyShape, {key, name});
    const JsonValue* exists = member(condition, "$exists");
    if (exists == nullptr || !exists->is_boolean() || condition.size() != 1) fail(kProxyCondition, {key});
    // {"$exists": true} gives EXISTS, and false gives NOT EXISTS, against the root alias t.
    return exists_clause(backend, target, "t", *found, !exists->get<bool>(), warnings);
  };
}

}  // namespace velmora::relation_agg
