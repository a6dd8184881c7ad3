/*
 * Renders the operators of one field condition as SQL fragments with bound values. cond_clause
 * dispatches each operator of a condition object to operator_clause, which builds on binop,
 * null_eq_ne, in_list, exists_clause and regex_clause; json_condition handles a condition on a
 * whole JSON column instead. A FieldColumn describes the target as either a plain column
 * expression or a path inside a JSON column, and whether the row's "__present" list can tell a
 * missing field from a null one. The negated flag travels down so null tests can match missing
 * fields where a surrounding complement needs it.
 */
#include "dialect/filter/op.hpp"

#include <algorithm>
#include <cmath>

#include "dialect/filter/regex.hpp"
#include "dialect/json_expr.hpp"
#include "error.hpp"
#include "text.hpp"

namespace velmora {
namespace {

constexpr std::string_view kInNeedsArray = "$in/$nin 需要数组（字段 {}），拒绝静默丢弃该条件";
constexpr std::string_view kUnsupportedOperator =
    "不支持的过滤条件操作符: {}（字段 {}；SQL 侧无法安全翻译，拒绝静默丢弃）";
constexpr std::string_view kOptionsWithoutRegex = "$options 出现在没有 $regex 的条件中（字段 {}），该修饰符无法生效";
constexpr std::string_view kRegexNeedsString = "$regex 需要字符串模式（字段 {}），拒绝静默丢弃该条件";
constexpr std::string_view kRegexFlags = "$regex 的 $options 含后端 {} 无法表达的 flags（{}），相应语义无法生效（字段 {}）";
constexpr std::string_view kCompositeOperand =
    "字段 {} 的条件值是数组或对象：标量列无法按文档语义与之比较，拒绝静默返回不同的行";
constexpr std::string_view kPresenceDotted =
    "字段 \"{}\" 含点号且不在 JSON 列内：__present 只记录顶层键，无法区分缺失与 null，拒绝翻译";
constexpr std::string_view kPresenceComma = "字段 \"{}\" 含逗号：__present 列无法精确判断其存在性，拒绝翻译";
constexpr std::string_view kJsonMixed = "JSON 字段 \"{}\" 的条件混用了操作符与普通键（语义歧义，拒绝翻译）";
constexpr std::string_view kJsonOperator = "JSON 字段 \"{}\" 不支持条件操作符 {}（U1/U2：仅 $eq/$ne/$exists；拒绝静默丢弃）";
constexpr std::string_view kJsonObjectCaveat =
    "对象字段 \"{}\" 的整值等值（U2）存在跨后端语义差异：{} 的对象比较键序无关，而 MongoDB 字段顺序敏感 / SQLite "
    "保留键序 —— 可能命中更多行；不建议用于业务查询，建议改用对象点号路径（U3）";
constexpr std::string_view kJsonValue =
    "JSON 字段 \"{}\" 不支持该条件取值（U1/U2）：数组字段仅支持标量 / 数组值、对象字段仅支持对象值；拒绝静默丢弃";

constexpr double kTwoTo63 = 9223372036854775808.0;
constexpr double kTwoTo64 = 18446744073709551616.0;

bool is_composite(const JsonValue& value) { return value.is_array() || value.is_object(); }

// Null also falls to Number here; callers handle null before asking for a kind.
JsonKind kind_of(const JsonValue& value) {
  if (value.is_boolean()) return JsonKind::Boolean;
  if (value.is_string()) return JsonKind::String;
  return JsonKind::Number;
}

// An integral double within the 64-bit integer ranges, as that integer.
std::optional<JsonValue> as_integer(double d) {
  // Rejects fractions and also NaN, since NaN never equals itself.
  if (d != std::trunc(d)) return std::nullopt;
  // Example: 3.0 gives unsigned 3, while 2^64 and +infinity fail the bound and give nullopt.
  if (d >= 0 && d < kTwoTo64) return JsonValue(static_cast<uint64_t>(d));
  // Example: -2.0 gives signed -2 and -2^63 is the lowest accepted; -infinity gives nullopt.
  if (d < 0 && d >= -kTwoTo63) return JsonValue(static_cast<int64_t>(d));
  return std::nullopt;
}

// The framed key is in the row's "__present" list. The key is bound, never
// written into the text, and compared byte for byte.
Fragment presence(const Ctx& ctx, std::string_view key) {
  // Without an alias there is no row list to name, so presence is taken as given.
  if (ctx.alias().empty()) return Fragment("TRUE");
  // The list holds top-level keys only, and a comma would break the framing, so both are refused.
  if (key.find('.') != std::string_view::npos) fail(kPresenceDotted, {key});
  if (key.find(',') != std::string_view::npos) fail(kPresenceComma, {key});
  // Binding ",age," for key "age" frames the name with commas, so a shorter key cannot match
  // inside a longer one.
  return fill(dialect(ctx.backend()).present_test, {ctx.alias(), bound(concat({",", key, ","}))});
}

Fragment absent(Fragment presence_test) {
  presence_test.text = concat({"NOT (", presence_test.text, ")"});
  return presence_test;
}

Fragment exists_clause(const Ctx& ctx, const FieldColumn& col, bool wanted) {
  if (col.is_json_path()) {
    // A JSON null has a JSON type, so a NULL type here means the path is missing.
    const std::string type = json_type_of(ctx.backend(), col.json_column, *col.segments);
    return Fragment(type + (wanted ? " IS NOT NULL" : " IS NULL"));
  }
  // Without an alias or a presence list, a NULL column stands for a missing field.
  if (ctx.alias().empty() || !col.presence_listed) {
    return Fragment(col.expr + (wanted ? " IS NOT NULL" : " IS NULL"));
  }
  Fragment test = presence(ctx, col.key);
  return wanted ? test : absent(std::move(test));
}

Fragment regex_clause(const Ctx& ctx, const FieldColumn& col, const JsonValue& pattern, const JsonValue* options) {
  if (!pattern.is_string()) fail(kRegexNeedsString, {col.expr});
  const Dialect& d = dialect(ctx.backend());
  bool insensitive = false;
  std::string unsupported;
  if (options != nullptr && options->is_string()) {
    for (char c : options->get_ref<const std::string&>()) {
      // Only 'i' is honoured, and only where the backend has a case-insensitive form; every other
      // flag is collected for the caveat.
      if (c == 'i' && !d.regex_ci.empty()) {
        insensitive = true;
      } else {
        unsupported.push_back(c);
      }
    }
  }
  if (!unsupported.empty()) ctx.caveat(format_message(kRegexFlags, {d.name, unsupported, col.expr}));
  // A pattern matches text only.
  if (col.stored_kind && *col.stored_kind != JsonKind::String) return Fragment("FALSE");
  const std::string text = col.is_json_path() ? json_match_text(ctx.backend(), col.json_column, *col.segments) : col.expr;
  return fill(insensitive ? d.regex_ci : d.regex,
              {text, bound(backend_pattern(ctx.backend(), pattern.get_ref<const std::string&>(), insensitive,
                                           col.expr))});
}

Fragment operator_clause(const Ctx& ctx, const FieldColumn& col, std::string_view op, const JsonValue& operand,
                            const JsonValue& condition, bool negated) {
  if (op == "$eq") return null_eq_ne(ctx, col, operand, negated);
  // $ne null is left out because it renders a positive type test, not a complement.
  const bool negation = (op == "$ne" && !operand.is_null()) || op == "$nin" || op == "$not";
  if (negation && col.is_json_path()) ctx.caveat(format_message(kNegatedJsonPathCaveat, {col.key}));
  if (op == "$ne") {
    // The equality sits under the complement, so its own negated flag flips.
    if (!operand.is_null()) return complement(null_eq_ne(ctx, col, operand, !negated));
    // Present and not null; for a JSON path, any type other than null.
    if (col.is_json_path()) {
      // A missing path gives a NULL type, so <> is unknown and the row is excluded as a missing
      // field should be.
      return Fragment(concat({json_type_of(ctx.backend(), col.json_column, *col.segments), " <> ",
                              dialect(ctx.backend()).json_null}));
    }
    return Fragment(col.expr + " IS NOT NULL");
  }
  if (op == "$gt" || op == "$gte" || op == "$lt" || op == "$lte") {
    // Example: {"$gt": null} gives FALSE, while {"$gte": null} renders as equality with null.
    if (operand.is_null()) {
      // Only null is ordered against null: $gte/$lte null mean equality.
      if (op == "$gte" || op == "$lte") return null_eq_ne(ctx, col, operand, negated);
      return Fragment("FALSE");
    }
    const std::string_view sql_op = op == "$gt" ? ">" : op == "$gte" ? ">=" : op == "$lt" ? "<" : "<=";
    return binop(ctx, col, sql_op, operand);
  }
  if (op == "$in") return in_list(ctx, col, operand, false, negated);
  // $nin is a complemented $in, so the inner null test stands under one more negation.
  if (op == "$nin") return in_list(ctx, col, operand, true, !negated);
  if (op == "$not") {
    Fragment inner = cond_clause(ctx, col, operand, !negated);
    // An empty inner condition stays empty rather than being complemented into a negation of
    // nothing.
    return inner.empty() ? inner : complement(std::move(inner));
  }
  if (op == "$exists") return exists_clause(ctx, col, is_truthy(operand));
  if (op == "$regex") return regex_clause(ctx, col, operand, member(condition, "$options"));
  if (op == "$options") {
    if (member(condition, "$regex") == nullptr) ctx.caveat(format_message(kOptionsWithoutRegex, {col.expr}));
    // Handled together with $regex; alone it contributes no clause, which and_group then skips.
    return {};
  }
  fail(kUnsupportedOperator, {op, col.expr});
}

}  // namespace

// Example: a column declared as text holds "a" but not 5; without a declared kind every scalar is
// held.
bool FieldColumn::holds(const JsonValue& value) const { return !stored_kind || kind_of(value) == *stored_kind; }

std::string FieldColumn::value_expr(Backend backend, JsonKind kind, bool integer) const {
  if (!is_json_path()) return expr;
  return json_typed_scalar(backend, json_column, *segments, kind, integer);
}

bool binds_integer(Backend backend, const JsonValue& value) {
  if (value.is_number_integer()) return true;
  // An integral double counts as an integer only where the backend does not already compare
  // numbers exactly.
  return value.is_number_float() && !dialect(backend).exact_number_compare && as_integer(value.get<double>());
}

Fragment param_expr(Backend backend, const JsonValue& value) {
  const Dialect& d = dialect(backend);
  // Strings, booleans, integers and null are bound unchanged.
  if (!value.is_number_float()) return bound(value);
  std::optional<JsonValue> integral = d.exact_number_compare ? std::nullopt : as_integer(value.get<double>());
  // Example: 2.0 on a backend without exact comparison binds the integer 2; 2.5 is bound through
  // the backend's double form.
  if (integral) return bound(std::move(*integral));
  return fill(d.double_param, {bound(value)});
}

Fragment binop(const Ctx& ctx, const FieldColumn& col, std::string_view op, const JsonValue& value) {
  if (is_composite(value)) fail(kCompositeOperand, {col.expr});
  // A kind the column cannot store never matches, as the document database never compares across
  // types.
  if (!col.holds(value)) return Fragment("FALSE");
  const Backend backend = ctx.backend();
  Fragment out(concat({col.value_expr(backend, kind_of(value), binds_integer(backend, value)), " ", op, " "}));
  out += param_expr(ctx.backend(), value);
  return out;
}

Fragment null_eq_ne(const Ctx& ctx, const FieldColumn& col, const JsonValue& value, bool negated) {
  if (!value.is_null()) return binop(ctx, col, "=", value);
  if (col.is_json_path()) {
    const std::string type = json_type_of(ctx.backend(), col.json_column, *col.segments);
    const std::string null_type = concat({type, " = ", dialect(ctx.backend()).json_null});
    // Under a negation the missing path matches too, so the surrounding complement drops documents
    // without the field.
    if (negated) return Fragment(concat({"(", type, " IS NULL OR ", null_type, ")"}));
    return Fragment(null_type);
  }
  // Without a presence list a missing field is a NULL column, and the
  // document database's null matches a missing field too.
  if (!col.presence_listed || negated) return Fragment(col.expr + " IS NULL");
  // Outside a negation null matches only a field present in the row's list with a NULL value.
  return fill("({} IS NULL AND {})", {col.expr, presence(ctx, col.key)});
}

Fragment in_list(const Ctx& ctx, const FieldColumn& col, const JsonValue& value, bool complemented, bool negated) {
  if (!value.is_array()) fail(kInNeedsArray, {col.expr});
  // Example: {"$in": []} gives FALSE and {"$nin": []} gives TRUE.
  if (value.empty()) return Fragment(complemented ? "TRUE" : "FALSE");
  // One IN list per operand kind (a plain column has one kind; integers and
  // other numbers are read apart inside a JSON column), in the order the
  // kinds first appear; a null element is the null test.
  using Kind = std::pair<JsonKind, bool>;
  std::vector<std::pair<Kind, std::vector<const JsonValue*>>> groups;
  bool has_null = false;
  for (const auto& item : value) {
    if (is_composite(item)) fail(kCompositeOperand, {col.expr});
    if (item.is_null()) {
      has_null = true;
      continue;
    }
    // Elements of a kind the column cannot store are skipped, as they match nothing.
    if (!col.holds(item)) continue;
    // Plain columns fall into one group, since their expression does not depend on the operand's
    // kind.
    const Kind kind = col.is_json_path() ? Kind{kind_of(item), binds_integer(ctx.backend(), item)}
                                         : Kind{JsonKind::Number, false};
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == kind; });
    // Example on a JSON path where integral doubles bind as integers: [1, "a", 2.0, 2.5] gives
    // groups {1, 2.0}, {"a"} and {2.5}, each as its own IN list.
    if (it == groups.end()) it = groups.insert(groups.end(), {kind, {}});
    it->second.push_back(&item);
  }
  std::vector<Fragment> parts;
  for (const auto& [kind, items] : groups) {
    Fragment part(concat({col.value_expr(ctx.backend(), kind.first, kind.second), " IN ("}));
    for (size_t i = 0; i < items.size(); ++i) {
      if (i > 0) part += ", ";
      part += param_expr(ctx.backend(), *items[i]);
    }
    part += ")";
    parts.push_back(std::move(part));
  }
  if (has_null) parts.push_back(null_eq_ne(ctx, col, JsonValue(nullptr), negated));
  // Every element skipped and no null: the same result as an empty list.
  if (parts.empty()) return Fragment(complemented ? "TRUE" : "FALSE");
  Fragment any = and_group(std::move(parts), "OR");
  return complemented ? complement(std::move(any)) : any;
}

Fragment cond_clause(const Ctx& ctx, const FieldColumn& col, const JsonValue& condition, bool negated) {
  // A bare value is shorthand for equality.
  if (!condition.is_object()) return null_eq_ne(ctx, col, condition, negated);
  // {} as a value is equality with an empty document, which no scalar
  // column holds; reading it as "no condition" would widen the query.
  if (condition.empty()) fail(kCompositeOperand, {col.expr});
  std::vector<Fragment> clauses;
  for (const auto& [op, operand] : condition.get_ref<const JsonObject&>()) {
    clauses.push_back(operator_clause(ctx, col, op, operand, condition, negated));
  }
  // Each operator must hold, so their clauses are joined with AND in the order they appear.
  return and_group(std::move(clauses), "AND");
}

Fragment json_condition(const Ctx& ctx, std::string_view key, const ColumnRef& ref, const JsonValue& condition) {
  const Backend backend = ctx.backend();
  const Dialect& d = dialect(backend);
  const std::string ident = ctx.ident_of(ref.column);
  const bool is_array = ref.is_array;
  std::vector<std::pair<const JsonValue*, bool>> operands;  // operand, negated
  std::optional<bool> exists;
  bool has_operator = false;
  if (condition.is_object()) {
    // Mixing is refused next, so one "$" key means every key must be an operator.
    for (const auto& [k, v] : condition.get_ref<const JsonObject&>()) has_operator = has_operator || k.starts_with('$');
  }
  if (has_operator) {
    for (const auto& [op, operand] : condition.get_ref<const JsonObject&>()) {
      if (!op.starts_with('$')) fail(kJsonMixed, {key});
      if (op == "$eq") {
        operands.emplace_back(&operand, false);
      } else if (op == "$ne") {
        operands.emplace_back(&operand, true);
      } else if (op == "$exists") {
        exists = is_truthy(operand);
      } else {
        fail(kJsonOperator, {key, op});
      }
    }
  } else {
    // A value without operators is one whole-value equality operand, including a bare object.
    operands.emplace_back(&condition, false);
  }

  std::vector<Fragment> clauses;
  for (const auto& [operand, negated] : operands) {
    Fragment eq;
    if (is_array && (operand->is_boolean() || operand->is_number() || operand->is_string())) {
      // A scalar operand against an array column tests that the array contains it.
      eq = d.array_contains(ident, *operand);
    } else if ((is_array && operand->is_array()) || (!is_array && operand->is_object())) {
      if (!is_array) ctx.caveat(format_message(kJsonObjectCaveat, {key, d.name}));
      // Whole-value equality compares the operand's JSON text with the column.
      eq = json_value_eq(backend, ident, bound(json_text(*operand)), false);
    } else {
      // A null operand and any other pairing, such as a scalar against an object column, is
      // refused.
      fail(kJsonValue, {key});
    }
    // A missing or null column is "not equal" too.
    clauses.push_back(negated ? complement(std::move(eq)) : std::move(eq));
  }
  if (exists) {
    if (ctx.alias().empty() || !ref.presence_listed) {
      // Without an alias or presence list, the column's NULL stands for a missing field.
      clauses.push_back(Fragment(ident + (*exists ? " IS NOT NULL" : " IS NULL")));
    } else {
      Fragment test = presence(ctx, key);
      clauses.push_back(*exists ? std::move(test) : absent(std::move(test)));
    }
  }
  // All operand clauses and the existence test must hold together.
  return and_group(std::move(clauses), "AND");
}

}  // namespace velmora
