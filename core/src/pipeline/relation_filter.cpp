/*
 * Rewrites a query condition in which keys name relations of the schema into relation predicates.
 * Each predicate becomes a "$lookup" that groups the matching related documents and keeps the
 * group only while its having condition holds. The predicate key in the condition is replaced by
 * an existence test on that lookup's output. plan validates the condition and lets Planner rewrite
 * it, and PredicateParser turns each predicate object into a Form. plan then checks read access
 * for all predicates together and builds one lookup per predicate. Aliases carry each predicate's
 * index, which ties the stages to the markers in the rewritten match.
 */
#include "pipeline/relation_filter.hpp"

#include <algorithm>
#include <set>

#include "access/access.hpp"
#include "access/read.hpp"
#include "command/cmd.hpp"
#include "permission.hpp"
#include "error.hpp"
#include "pipeline/lookup.hpp"
#include "pipeline/util.hpp"
#include "schema/registry.hpp"
#include "schema/validate.hpp"
#include "text.hpp"

namespace velmora::relation_filter {
namespace {

constexpr std::string_view kGroupNeedsArray = "{} 需要数组";
constexpr std::string_view kNotNeedsObject = "$not 需要对象（仅支持包裹单个关系聚合谓词）";
constexpr std::string_view kNotOneMember = "$not 仅支持包裹单个关系聚合谓词（否定 = anti-join）";
constexpr std::string_view kNotNeedsRelation = "$not 仅支持包裹关系聚合谓词（否定 = anti-join），收到键 \"{}\"";
constexpr std::string_view kSecondLevelPath = "二级关系路径 \"{}\" 首批不支持（关系聚合谓词仅支持一级关系）";

constexpr std::string_view kNotObject = "关系聚合谓词 \"{}\" 必须是对象（主形式 filter/agg/having 或简写形式）";
constexpr std::string_view kEmptyPlain = "关系聚合谓词 \"{}\" 的条件对象不能为空";

constexpr std::string_view kMainKey = "关系聚合谓词 \"{}\" 主形式仅支持 filter/agg/having，收到 \"{}\"";
constexpr std::string_view kMainNoHaving = "关系聚合谓词 \"{}\" 主形式必须提供 having";
constexpr std::string_view kMainHavingObject = "关系聚合谓词 \"{}\" 的 having 必须是条件对象";
constexpr std::string_view kMainNoAgg =
    "关系聚合谓词 \"{}\" 省略 agg 时无法推导 having 引用的聚合（请显式声明 agg）";
constexpr std::string_view kMainAggInvalid = "关系聚合谓词 \"{}\" 的 agg 非法: {}";
constexpr std::string_view kMainHavingInvalid = "关系聚合谓词 \"{}\" 的 having 非法: {}";
constexpr std::string_view kMainHavingNoAlias = "关系聚合谓词 \"{}\" 的 having 未引用任何 agg 别名";

constexpr std::string_view kShortKey =
    "关系聚合谓词 \"{}\" 简写形式不支持的键 \"{}\"（仅 $filter ＋ 恰好一个聚合谓词）";
constexpr std::string_view kShortOneAggregate =
    "关系聚合谓词 \"{}\" 简写形式必须恰有一个聚合谓词（$exists/$count/$sum/$avg/$min/$max；多谓词请用主形式 having）";
constexpr std::string_view kExistsBool = "关系聚合谓词 \"{}\" 的 $exists 必须是布尔";

constexpr std::string_view kValueObject = "关系聚合谓词 \"{}\" 的 {} 值必须是对象";
constexpr std::string_view kOfText = "关系聚合谓词 \"{}\" 的 $of 必须是字段名";
constexpr std::string_view kOneComparison = "关系聚合谓词 \"{}\" 的 {} 仅允许一个比较算子（多谓词请用主形式 having）";
constexpr std::string_view kValueKey = "关系聚合谓词 \"{}\" 的 {} 不支持的键 \"{}\"（仅 $of ＋ 一个比较算子）";
constexpr std::string_view kNeedsOf = "关系聚合谓词 \"{}\" 的 {} 必须带 $of 字段";
constexpr std::string_view kNoComparison = "关系聚合谓词 \"{}\" 的 {} 缺少比较算子（$gt/$gte/$lt/$lte/$eq/$ne）";

constexpr std::string_view kFilterObject = "关系聚合谓词 \"{}\" 的 filter 必须是对象";
constexpr std::string_view kFilterNeedsArray = "关系聚合谓词 \"{}\" 的 filter 中 {} 需要数组";
constexpr std::string_view kFilterOperator = "关系聚合谓词 \"{}\" 的 filter 不支持操作符 \"{}\"（仅字段条件）";
constexpr std::string_view kNestedLabel = "8c-2 嵌套关系路径";
constexpr std::string_view kNestedDetail = "关系聚合谓词 \"{}\" 字段 \"{}\" 是嵌套关系路径（8c-2）";
constexpr std::string_view kNestedInOr =
    "关系聚合谓词 \"{}\" 字段 \"{}\" 是嵌套关系路径（不支持出现在 $or/$nor 内：两端下推语义无法逐字节对齐）";
constexpr std::string_view kNestedBare =
    "关系聚合谓词 \"{}\" 字段 \"{}\" 是关系引用（须写成 关系名.字段 形式，如 \"{}.<字段>\"）";
constexpr std::string_view kThirdLevel = "关系聚合谓词 \"{}\" 字段 \"{}\" 是三级关系路径（本轮仅支持一层嵌套关系下钻）";

constexpr std::string_view kFieldRelation =
    "关系聚合谓词 \"{}\" 字段 \"{}\" 引用了关系 \"{}\"（一级关系谓词内不支持嵌套关系下钻）";
constexpr std::string_view kFieldArrayPath =
    "关系聚合谓词 \"{}\" 字段 \"{}\" 是数组字段索引路径（各后端数组索引语义不一致；请改用整值过滤或对象点号路径）";
constexpr std::string_view kArrayLabel = "U1 数组字段条件";
constexpr std::string_view kArrayDetail = "关系聚合谓词 \"{}\" 字段 \"{}\" 是数组字段（U1/D2）";
constexpr std::string_view kObjectPathLabel = "U3 对象点号路径条件";
constexpr std::string_view kObjectPathDetail = "关系聚合谓词 \"{}\" 字段 \"{}\" 是对象点号路径（U3/D2）";
constexpr std::string_view kObjectLabel = "U2 对象字段条件";
constexpr std::string_view kObjectDetail = "关系聚合谓词 \"{}\" 字段 \"{}\" 是对象字段（U2/D2）";
constexpr std::string_view kUnknownField = "关系聚合谓词 \"{}\" 引用了 schema 外字段 \"{}\"";

constexpr std::string_view kScalarRelation =
    "关系聚合谓词 \"{}\" 引用了关系字段 \"{}\"（仅支持一级关系的标量字段；二级路径首批不支持）";
constexpr std::string_view kScalarDotted = "关系聚合谓词 \"{}\" 字段 \"{}\" 不可为点号路径（仅支持标量字段）";
constexpr std::string_view kScalarArray = "关系聚合谓词 \"{}\" 字段 \"{}\" 是数组字段（U1/D2：仅支持标量域）";
constexpr std::string_view kScalarObject = "关系聚合谓词 \"{}\" 字段 \"{}\" 是对象字段（U2/D2：仅支持标量域）";

// The lookup reads the related collection beside the parent's: a model of
// another data source is not there.
constexpr std::string_view kOtherSource =
    "关系聚合谓词 \"{}\" 跨数据源（\"{}\" 在 \"{}\"，\"{}\" 在 \"{}\"）：一条命令无法跨数据源求值（拒绝静默返回错误结果）";

constexpr std::string_view kCount = "$count";
constexpr std::string_view kPlainAlias = "n";
constexpr std::string_view kValueAlias = "v";

bool is_logical_group(std::string_view key) { return key == "$and" || key == "$or" || key == "$nor"; }

bool is_comparison(std::string_view key) {
  return key == "$gt" || key == "$gte" || key == "$lt" || key == "$lte" || key == "$eq" || key == "$ne";
}

bool is_aggregate_key(std::string_view key) {
  return key == "$exists" || key == "$count" || key == "$sum" || key == "$avg" || key == "$min" || key == "$max";
}

// A condition key holds a relation predicate when it names a relation of
// the schema that is not also one of its fields: a field wins, as wherever
// a path is read (the access view judges the key the same way).
bool is_predicate_key(const Schema& schema, std::string_view key) {
  return schema.relation(key) != nullptr && schema.field(key) == nullptr;
}

// {"$and": items}: the members of a's own "$and" when a is only that, else
// a itself, followed by the same for b.
JsonValue merge_and(JsonValue a, JsonValue b) {
  JsonArray items;
  for (JsonValue* side : {&a, &b}) {
    const bool only_and = side->is_object() && side->size() == 1 && side->contains("$and");
    if (only_and && (*side)["$and"].is_array()) {
      for (JsonValue& item : (*side)["$and"]) items.push_back(std::move(item));
    } else {
      items.push_back(std::move(*side));
    }
  }
  return stage("$and", JsonValue(std::move(items)));
}

// {key: {op: value}}.
JsonValue cond_obj(std::string_view key, std::string_view op, JsonValue value) {
  return stage(key, stage(op, std::move(value)));
}

// The related model a dotted key passes through, when its head names one.
const RelationDef* head_relation(const Schema& schema, std::string_view key) {
  // For "orders.total" and for a bare "orders", this returns the relation when "orders" is a
  // relation and not a field.
  return is_predicate_key(schema, root_of(key)) ? schema.relation(root_of(key)) : nullptr;
}

void check_same_source(std::string_view name, const Schema& holder, const Schema& related) {
  if (holder.source_name() == related.source_name()) return;
  fail(kOtherSource, {name, holder.name, holder.source_name(), related.name, related.source_name()});
}

void refuse_t2q_shape(bool t2q, std::string_view label, std::string_view detail, std::string_view name,
                      std::string_view path) {
  // Shapes are refused only in text2query mode. The detail is filled with the predicate name and
  // the path.
  if (t2q) forbid_t2q_shape(true, label, format_message(detail, {name, path}));
}

// A field a predicate's filter names on the related model.
void validate_pred_field(const Schema& schema, std::string_view name, std::string_view path, bool t2q) {
  const std::string_view head = root_of(path);
  const bool dotted = head.size() != path.size();
  // The first segment may not be a relation of the related model, since only one level of nesting
  // is handled here.
  if (is_predicate_key(schema, head)) fail(kFieldRelation, {name, path, head});
  const FieldDef* field = schema.field(head);
  if (field == nullptr) fail(kUnknownField, {name, path});
  // An array field may only be tested as a whole value, and dotted paths into it fail. Object
  // fields may be tested whole or by dotted path. In text2query mode, array and object shapes are
  // both refused.
  if (field->type == "array") {
    if (dotted) fail(kFieldArrayPath, {name, path});
    refuse_t2q_shape(t2q, kArrayLabel, kArrayDetail, name, path);
  } else if (field->type == "object") {
    if (dotted) {
      refuse_t2q_shape(t2q, kObjectPathLabel, kObjectPathDetail, name, path);
    } else {
      refuse_t2q_shape(t2q, kObjectLabel, kObjectDetail, name, path);
    }
  }
}

// A field a predicate aggregates on the related model.
void validate_scalar_field(const Schema& schema, std::string_view name, std::string_view field) {
  // The field must be a single top-level stored field that is neither an array nor an object.
  if (is_predicate_key(schema, field)) fail(kScalarRelation, {name, field});
  if (field.find('.') != std::string_view::npos) fail(kScalarDotted, {name, field});
  const FieldDef* def = schema.field(field);
  if (def == nullptr) fail(kUnknownField, {name, field});
  if (def->type == "array") fail(kScalarArray, {name, field});
  if (def->type == "object") fail(kScalarObject, {name, field});
}

// What one predicate form yields.
struct Form {
  // Absent when no filter was given or the parsed filter is empty.
  std::optional<JsonValue> filter;
  std::vector<NestedRelFilter> nested;
  std::vector<std::pair<std::string, group::AggDef>> aggregates;
  // A condition over the aggregate aliases, matched against the grouped output.
  JsonValue having;
  // False only for the shorthand {"$exists": false}.
  bool positive = true;
};

// Parses one predicate object for one relation. parse moves form_ out, so each parser serves a
// single call.
class PredicateParser {
 public:
  PredicateParser(const Schema& target, const Registry& registry, std::string_view name)
      : target_(target), registry_(registry), name_(name), t2q_(registry.text2query()) {}

  Form parse(const JsonValue& value) {
    const JsonObject& object = value.get_ref<const JsonObject&>();
    // Any of filter, agg or having selects the main form. An empty object, or one with a "$" key,
    // selects the shorthand, where an empty object then fails for lacking an aggregate. Any other
    // object is a plain filter. For example, {"status": "paid"} is plain, {"$count": {"$gte": 2}}
    // is shorthand, and {"agg": ..., "having": ...} is main.
    if (object.contains("filter") || object.contains("agg") || object.contains("having")) {
      main_form(value);
    } else if (object.empty() || has_operator_key(object)) {
      shorthand_form(object);
    } else {
      plain_form(value);
    }
    return std::move(form_);
  }

 private:
  static bool has_operator_key(const JsonObject& object) {
    return std::any_of(object.begin(), object.end(), [](const auto& entry) { return entry.first.starts_with('$'); });
  }

  // The object is itself the filter: at least one related document matches.
  // Its members may all be nested relation paths.
  void plain_form(const JsonValue& value) {
    JsonValue filter = parse_filter(value, false);
    // Plain-form members are all field or nested-path conditions. An empty filter is therefore
    // accepted only when every member was a nested path.
    if (filter.empty() && form_.nested.empty()) fail(kEmptyPlain, {name_});
    if (!filter.empty()) form_.filter = std::move(filter);
    // The rule "at least one" is expressed as a row count n above 0.
    count_rows(cond_obj(kPlainAlias, "$gt", uint64_t{0}));
  }

  void main_form(const JsonValue& value) {
    for (const auto& entry : value.get_ref<const JsonObject&>()) {
      const std::string& key = entry.first;
      // Every key is checked before anything is parsed, so an unknown key fails before other
      // errors.
      if (key != "agg" && key != "filter" && key != "having") fail(kMainKey, {name_, key});
    }
    const JsonValue* having = member(value, "having");
    if (having == nullptr) fail(kMainNoHaving, {name_});
    if (!having->is_object()) fail(kMainHavingObject, {name_});
    // A null filter counts as no filter.
    if (const JsonValue* filter = member(value, "filter"); filter != nullptr && !filter->is_null()) {
      JsonValue parsed = parse_filter(*filter, false);
      if (!parsed.empty()) form_.filter = std::move(parsed);
    }
    const JsonValue* agg = member(value, "agg");
    if (agg == nullptr || agg->is_null()) fail(kMainNoAgg, {name_});
    group::GroupSpec spec;
    try {
      // The agg object is parsed as a grouping spec on the related model. Its errors, and those of
      // having, are re-raised with the predicate's name.
      spec = group::parse(target_, JsonValue{{"agg", *agg}}, registry_);
    } catch (const CoreError& err) {
      fail(kMainAggInvalid, {name_, err.message()});
    }
    try {
      group::validate_having(spec, *having);
    } catch (const CoreError& err) {
      fail(kMainHavingInvalid, {name_, err.message()});
    }
    std::set<std::string, std::less<>> used;
    // Collects the agg aliases that having references. Aggregates never referenced are left out of
    // the "$group".
    collect_having_agg_refs(*having, [&](std::string_view key) { return spec.is_alias(key); }, used);
    if (used.empty()) fail(kMainHavingNoAlias, {name_});
    for (auto& aggregate : spec.aggregates) {
      if (used.contains(aggregate.first)) form_.aggregates.push_back(std::move(aggregate));
    }
    form_.having = *having;
  }

  void shorthand_form(const JsonObject& object) {
    const JsonObject::value_type* aggregate = nullptr;
    int aggregates = 0;
    for (const auto& entry : object) {
      const std::string& key = entry.first;
      if (key == "$filter") {
        // A null "$filter" counts as no filter.
        if (entry.second.is_null()) continue;
        JsonValue parsed = parse_filter(entry.second, false);
        if (!parsed.empty()) form_.filter = std::move(parsed);
      } else if (is_aggregate_key(key)) {
        aggregate = &entry;
        ++aggregates;
      } else {
        fail(kShortKey, {name_, key});
      }
    }
    if (aggregates != 1) fail(kShortOneAggregate, {name_});
    const auto& [key, value] = *aggregate;
    if (key == "$exists") {
      if (!value.is_boolean()) fail(kExistsBool, {name_});
      // {"$exists": false} still counts n > 0. The negation is applied by the marker, which then
      // requires an empty lookup.
      form_.positive = value.get<bool>();
      count_rows(cond_obj(kPlainAlias, "$gt", uint64_t{0}));
      return;
    }
    const bool counting = key == kCount;
    // "$of" is optional only for "$count". When it is given, the field is checked as a scalar
    // field.
    const auto [op, operand, of] = parse_pred_value(value, !counting, key);
    if (of) validate_scalar_field(target_, name_, *of);
    // For example, {"$sum": {"$of": "amount", "$gt": 100}} yields aggregate v as the sum of amount
    // with having {"v": {"$gt": 100}}. A "$count" uses n.
    const std::string_view alias = counting ? kPlainAlias : kValueAlias;
    form_.aggregates.emplace_back(std::string(alias), group::AggDef{key, of});
    form_.having = cond_obj(alias, op, operand);
  }

  void count_rows(JsonValue having) {
    form_.aggregates.emplace_back(std::string(kPlainAlias), group::AggDef{std::string(kCount), std::nullopt});
    form_.having = std::move(having);
  }

  struct PredValue {
    std::string op;
    JsonValue operand;
    std::optional<std::string> of;
  };

  PredValue parse_pred_value(const JsonValue& value, bool of_required, std::string_view label) const {
    // Members other than "$of" and the six comparisons fail. A second comparison also fails, so
    // multiple bounds need the main form.
    if (!value.is_object()) fail(kValueObject, {name_, label});
    PredValue out;
    bool compared = false;
    for (const auto& [key, member] : value.get_ref<const JsonObject&>()) {
      if (key == "$of") {
        if (!member.is_string()) fail(kOfText, {name_});
        out.of = member.get<std::string>();
      } else if (is_comparison(key)) {
        if (compared) fail(kOneComparison, {name_, label});
        compared = true;
        out.op = key;
        out.operand = member;
      } else {
        fail(kValueKey, {name_, label, key});
      }
    }
    if (of_required && !out.of) fail(kNeedsOf, {name_, label});
    if (!compared) fail(kNoComparison, {name_, label});
    return out;
  }

  // The filter on the related documents. Nested relation paths leave it
  // for the nested filters, one per nested relation.
  JsonValue parse_filter(const JsonValue& filter, bool inside_or) {
    if (!filter.is_object()) fail(kFilterObject, {name_});
    JsonValue out = JsonValue::object();
    for (const auto& [key, value] : filter.get_ref<const JsonObject&>()) {
      if (is_logical_group(key)) {
        if (!value.is_array()) fail(kFilterNeedsArray, {name_, key});
        // Once inside "$or" or "$nor", every level below counts as inside. An "$and" only passes
        // its parent's flag on.
        const bool or_inside = inside_or || key != "$and";
        JsonValue items = JsonValue::array();
        for (const JsonValue& item : value) items.push_back(parse_filter(item, or_inside));
        out[key] = std::move(items);
      } else if (key.starts_with('$')) {
        fail(kFilterOperator, {name_, key});
      } else if (const RelationDef* rel = head_relation(target_, key)) {
        nested_path(key, value, *rel, inside_or);
      } else {
        validate_pred_field(target_, name_, key, t2q_);
        out[key] = value;
      }
    }
    return out;
  }

  void nested_path(const std::string& key, const JsonValue& value, const RelationDef& rel, bool inside_or) {
    refuse_t2q_shape(t2q_, kNestedLabel, kNestedDetail, name_, key);
    // Nested conditions are taken out of the filter and joined to it with AND. Inside "$or" or
    // "$nor" that would change the meaning, so it is refused.
    if (inside_or) fail(kNestedInOr, {name_, key});
    const size_t dot = key.find('.');
    // A bare relation name has nothing to test. The path must be relation.field.
    if (dot == std::string::npos) fail(kNestedBare, {name_, key, key});
    const Schema& nested_target = registry_.get(rel.model);
    check_same_source(name_, target_, nested_target);
    const std::string rest = key.substr(dot + 1);
    if (head_relation(nested_target, rest) != nullptr) fail(kThirdLevel, {name_, key});
    // text2query shapes were already refused for the whole path above, so the field check passes
    // false.
    validate_pred_field(nested_target, name_, rest, false);
    const std::string head = key.substr(0, dot);
    JsonValue condition = stage(rest, value);
    // A second condition on the same nested relation is merged into the first, so each nested
    // relation gets one lookup.
    for (NestedRelFilter& nested : form_.nested) {
      if (nested.relation == head) {
        nested.condition = merge_and(std::move(nested.condition), std::move(condition));
        return;
      }
    }
    // The alias is left empty and set by build_pred once the form is complete.
    form_.nested.push_back(
        NestedRelFilter{head, "", rel.model, &nested_target, rel.local_field, rel.foreign_field, std::move(condition)});
  }

  const Schema& target_;
  const Registry& registry_;
  std::string_view name_;
  bool t2q_;
  Form form_;
};

class Planner {
 public:
  Planner(const Schema& schema, const Access& access) : schema_(schema), access_(access) {}

  std::vector<RelPredicate>& predicates() { return predicates_; }

  // Recurses only through arrays and logical groups. Values of ordinary field keys are copied
  // unchanged.
  JsonValue rewrite_value(const JsonValue& value) {
    if (value.is_array()) {
      JsonValue out = JsonValue::array();
      for (const JsonValue& item : value) out.push_back(rewrite_value(item));
      return out;
    }
    if (!value.is_object()) return value;
    JsonValue out = JsonValue::object();
    for (const auto& [key, member] : value.get_ref<const JsonObject&>()) {
      if (is_logical_group(key)) {
        if (!member.is_array()) fail(kGroupNeedsArray, {key});
        out[key] = rewrite_value(member);
      } else if (key == "$not") {
        if (!member.is_object()) fail(kNotNeedsObject);
        if (member.size() != 1) fail(kNotOneMember);
        // Exactly one member has been checked, so this is the only key of the "$not".
        const auto& [inner, inner_value] = *member.get_ref<const JsonObject&>().begin();
        if (!is_predicate_key(schema_, inner)) fail(kNotNeedsRelation, {inner});
        marker(out, build_pred(inner, inner_value, true));
      } else if (is_predicate_key(schema_, key)) {
        marker(out, build_pred(key, member, false));
      } else if (head_relation(schema_, key) != nullptr) {
        // A top-level dotted key whose head is a relation is refused. Only one relation level is
        // supported here.
        fail(kSecondLevelPath, {key});
      } else {
        out[key] = member;
      }
    }
    return out;
  }

  void check_readable() const;
  JsonValue lookup(const RelPredicate& predicate) const;

 private:
  // The output of the lookup holds a document exactly when the predicate
  // holds.
  static void marker(JsonValue& out, const RelPredicate& predicate) {
    // For example, with as "__rp0__orders", a positive predicate gives {"__rp0__orders.0":
    // {"$exists": true}}: the lookup returned at least one group. A negated one requires none,
    // which is an anti-join.
    out[concat({predicate.as, ".0"})] = stage("$exists", !predicate.negated);
  }

  const RelPredicate& build_pred(const std::string& name, const JsonValue& value, bool negate) {
    const RelationDef* rel = schema_.relation(name);
    if (rel == nullptr) fail(kRelationNotDefined, {name, schema_.name});
    // The related model is resolved before the value is checked, so an undefined relation fails
    // first.
    const Schema& target = access_.registry().get(rel->model);
    if (!value.is_object()) fail(kNotObject, {name});
    check_same_source(name, schema_, target);
    Form form = PredicateParser(target, access_.registry(), name).parse(value);
    for (size_t j = 0; j < form.nested.size(); ++j) {
      // Nested aliases are numbered within their predicate, for example "__rn0__items".
      form.nested[j].as = concat({"__rn", std::to_string(j), "__", form.nested[j].relation});
    }
    RelPredicate predicate;
    predicate.relation = name;
    // The index is the count of predicates built so far, so each alias is unique within one plan.
    predicate.as = concat({"__rp", std::to_string(predicates_.size()), "__", name});
    predicate.model = rel->model;
    predicate.target = &target;
    predicate.local_field = rel->local_field;
    predicate.foreign_field = rel->foreign_field;
    predicate.nested = std::move(form.nested);
    predicate.aggregates = std::move(form.aggregates);
    predicate.having = std::move(form.having);
    predicate.filter = std::move(form.filter);
    // The two negations cancel. A "$not" around {"$exists": false} gives negated false, which
    // means parents with at least one matching document.
    predicate.negated = !form.positive != negate;
    predicates_.push_back(std::move(predicate));
    // The reference points into predicates_ and is valid only until the next predicate is added.
    // The caller uses it at once.
    return predicates_.back();
  }

  const Schema& schema_;
  const Access& access_;
  std::vector<RelPredicate> predicates_;
};

// The caller must be able to follow each relation on every row it reads,
// read the related model (and a nested one), and read every field a
// predicate filters or aggregates on: a predicate tells which parents have
// such documents, and their values through sums and comparisons.
void Planner::check_readable() const {
  // Without a caller context no access rules are checked.
  if (access_.context() == nullptr) return;
  const ReadAccess& view = access_.read(schema_);
  for (const RelPredicate& predicate : predicates_) {
    // Every relation is checked on the parent's view before any related model is examined.
    if (!view.relation_on_every_row(predicate.relation)) fail(kNoReadPermission);
  }
  for (const RelPredicate& predicate : predicates_) {
    const ReadAccess& related = access_.read(*predicate.target);
    if (predicate.filter) related.require_readable(Named::Condition, *predicate.filter);
    for (const NestedRelFilter& nested : predicate.nested) {
      if (!related.relation_on_every_row(nested.relation)) fail(kNoReadPermission);
      const ReadAccess& nested_view = access_.read(*nested.target);
      nested_view.ensure_readable();
      nested_view.require_readable(Named::Condition, nested.condition);
    }
    for (const auto& [alias, aggregate] : predicate.aggregates) {
      // Aggregated fields are checked as paths, because sums and comparisons reveal their values.
      if (aggregate.field) related.require_readable(Named::Path, JsonValue(*aggregate.field));
    }
    related.ensure_readable();
  }
}

// The lookup groups the related documents the caller may read that match
// the filter (and have a matching nested related document), and keeps the
// group when the having condition holds.
JsonValue Planner::lookup(const RelPredicate& predicate) const {
  const Schema& target = *predicate.target;
  const bool is_array = is_array_local_field(schema_, predicate.local_field);
  // The let variable is "rel_" plus the local field. The nested lookup uses "nrel_" plus its own
  // local field.
  const std::string var = concat({"rel_", predicate.local_field});
  JsonArray matches;
  // The join condition comes first, followed by the filter, one "$elemMatch" per nested relation
  // and then the row restrictions on the target.
  matches.push_back(rel_match_expr(predicate.foreign_field, var, is_array));
  if (predicate.filter) matches.push_back(*predicate.filter);
  JsonArray sub;
  for (const NestedRelFilter& nested : predicate.nested) {
    const Schema& nested_target = *nested.target;
    const bool nested_array = is_array_local_field(target, nested.local_field);
    const std::string nested_var = concat({"nrel_", nested.local_field});
    JsonArray nested_matches;
    nested_matches.push_back(rel_match_expr(nested.foreign_field, nested_var, nested_array));
    // The row restrictions the caller has on the nested model join its join condition.
    access_.read(nested_target).push_row_conditions(nested_matches);
    JsonArray nested_sub;
    nested_sub.push_back(stage("$match", match_all(std::move(nested_matches))));
    sub.push_back(lookup_stage(nested_target, nested_var, rel_let_expr(nested.local_field, nested_array),
                               std::move(nested_sub), nested.as));
    // One nested document must match the whole condition, as the SQL
    // subquery tests it; conditions on the array path would let each
    // member be met by a different document.
    matches.push_back(cond_obj(nested.as, "$elemMatch", nested.condition));
  }
  access_.read(target).push_row_conditions(matches);
  // Groups are keyed by the foreign field. For example, foreign "userId" gives "_id": "$userId".
  JsonValue group = JsonValue{{"_id", concat({"$", predicate.foreign_field})}};
  for (const auto& [alias, aggregate] : predicate.aggregates) group[alias] = group::acc_expr(aggregate);
  sub.push_back(stage("$match", match_all(std::move(matches))));
  sub.push_back(stage("$group", std::move(group)));
  // The having condition runs on the groups, so the lookup's array is empty exactly when no group
  // passes.
  sub.push_back(stage("$match", predicate.having));
  return lookup_stage(target, var, rel_let_expr(predicate.local_field, is_array), std::move(sub), predicate.as);
}

}  // namespace

std::optional<RelationFilterPlan> plan(const Schema& schema, const Access& access, const JsonValue& condition) {
  // The condition is validated whole before any relation key is rewritten.
  validate_condition(condition);
  Planner planner(schema, access);
  JsonValue match = planner.rewrite_value(condition);
  // Without relation predicates no plan is returned, and the caller keeps the condition unchanged.
  if (planner.predicates().empty()) return std::nullopt;
  // Access is checked for every predicate before any stage is built.
  planner.check_readable();
  RelationFilterPlan out;
  for (const RelPredicate& predicate : planner.predicates()) out.stages.push_back(planner.lookup(predicate));
  // The predicates are moved only after all stages are built, because lookup reads them.
  out.predicates = std::move(planner.predicates());
  out.match = std::move(match);
  return out;
}

}  // namespace velmora::relation_filter
