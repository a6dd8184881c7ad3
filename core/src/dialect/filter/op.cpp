#include "dialect/filter/op.hpp"

#include <algorithm>
#include <cmath>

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

JsonKind kind_of(const JsonValue& value) {
  if (value.is_boolean()) return JsonKind::Boolean;
  if (value.is_string()) return JsonKind::String;
  return JsonKind::Number;
}

// An integral double within the 64-bit integer ranges, as that integer.
std::optional<JsonValue> as_integer(double d) {
  if (d != std::trunc(d)) return std::nullopt;
  if (d >= 0 && d < kTwoTo64) return JsonValue(static_cast<uint64_t>(d));
  if (d < 0 && d >= -kTwoTo63) return JsonValue(static_cast<int64_t>(d));
  return std::nullopt;
}

std::string next_placeholder(const Ctx& ctx, JsonValue value, JsonArray& params) {
  params.push_back(std::move(value));
  return placeholder(ctx.backend(), ++ctx.counter());
}

// The framed key is in the row's "__present" list. The key is bound, never
// written into the text, and compared byte for byte.
WhereClause presence(const Ctx& ctx, std::string_view key) {
  if (ctx.alias().empty()) return {"TRUE", {}};
  if (key.find('.') != std::string_view::npos) fail(kPresenceDotted, {key});
  if (key.find(',') != std::string_view::npos) fail(kPresenceComma, {key});
  WhereClause out;
  const std::string ph = next_placeholder(ctx, concat({",", key, ","}), out.params);
  out.sql = format_message(dialect(ctx.backend()).present_test, {ctx.alias(), ph});
  return out;
}

WhereClause exists_clause(const Ctx& ctx, const FieldColumn& col, bool wanted) {
  if (col.is_json_path()) {
    const std::string type = json_type_of(ctx.backend(), col.json_column, *col.segments);
    return {type + (wanted ? " IS NOT NULL" : " IS NULL"), {}};
  }
  if (ctx.alias().empty()) return {col.expr + (wanted ? " IS NOT NULL" : " IS NULL"), {}};
  WhereClause test = presence(ctx, col.key);
  if (!wanted) test.sql = concat({"NOT (", test.sql, ")"});
  return test;
}

WhereClause regex_clause(const Ctx& ctx, const FieldColumn& col, const JsonValue& pattern, const JsonValue* options) {
  if (!pattern.is_string()) fail(kRegexNeedsString, {col.expr});
  const Dialect& d = dialect(ctx.backend());
  bool insensitive = false;
  std::string unsupported;
  if (options != nullptr && options->is_string()) {
    for (char c : options->get_ref<const std::string&>()) {
      if (c == 'i' && !d.regex_ci.empty()) {
        insensitive = true;
      } else {
        unsupported.push_back(c);
      }
    }
  }
  if (!unsupported.empty()) ctx.caveat(format_message(kRegexFlags, {d.name, unsupported, col.expr}));
  // A pattern matches text only.
  if (col.stored_kind && *col.stored_kind != JsonKind::String) return {"FALSE", {}};
  WhereClause out;
  const std::string ph = next_placeholder(ctx, pattern, out.params);
  const std::string column = col.value_expr(ctx.backend(), JsonKind::String);
  out.sql = format_message(insensitive ? d.regex_ci : d.regex, {column, ph});
  return out;
}

WhereClause operator_clause(const Ctx& ctx, const FieldColumn& col, std::string_view op, const JsonValue& operand,
                            const JsonValue& condition) {
  if (op == "$eq") return null_eq_ne(ctx, col, operand);
  const bool negation = (op == "$ne" && !operand.is_null()) || op == "$nin" || op == "$not";
  if (negation && col.is_json_path()) ctx.caveat(format_message(kNegatedJsonPathCaveat, {col.key}));
  if (op == "$ne") {
    if (!operand.is_null()) return complement(null_eq_ne(ctx, col, operand));
    // Present and not null; for a JSON path, any type other than null.
    if (col.is_json_path()) {
      return {json_type_of(ctx.backend(), col.json_column, *col.segments) + " <> " +
                  std::string(dialect(ctx.backend()).json_null),
              {}};
    }
    return {col.expr + " IS NOT NULL", {}};
  }
  if (op == "$gt" || op == "$gte" || op == "$lt" || op == "$lte") {
    if (operand.is_null()) {
      // Only null is ordered against null: $gte/$lte null mean equality.
      if (op == "$gte" || op == "$lte") return null_eq_ne(ctx, col, operand);
      return {"FALSE", {}};
    }
    const std::string_view sql_op = op == "$gt" ? ">" : op == "$gte" ? ">=" : op == "$lt" ? "<" : "<=";
    return binop(ctx, col, sql_op, operand);
  }
  if (op == "$in") return in_list(ctx, col, operand, false);
  if (op == "$nin") return in_list(ctx, col, operand, true);
  if (op == "$not") {
    WhereClause inner = cond_clause(ctx, col, operand);
    return inner.empty() ? inner : complement(std::move(inner));
  }
  if (op == "$exists") return exists_clause(ctx, col, is_truthy(operand));
  if (op == "$regex") return regex_clause(ctx, col, operand, member(condition, "$options"));
  if (op == "$options") {
    if (member(condition, "$regex") == nullptr) ctx.caveat(format_message(kOptionsWithoutRegex, {col.expr}));
    return {};
  }
  fail(kUnsupportedOperator, {op, col.expr});
}

}  // namespace

bool FieldColumn::holds(const JsonValue& value) const { return !stored_kind || kind_of(value) == *stored_kind; }

std::string FieldColumn::value_expr(Backend backend, JsonKind kind) const {
  if (!is_json_path()) return expr;
  return json_typed_scalar(backend, json_column, *segments, kind);
}

std::string param_expr(Backend backend, size_t& counter, const JsonValue& value, JsonArray& params) {
  const Dialect& d = dialect(backend);
  bool cast = false;
  if (value.is_number_float()) {
    std::optional<JsonValue> integral = d.exact_number_compare ? std::nullopt : as_integer(value.get<double>());
    if (integral) {
      params.push_back(std::move(*integral));
    } else {
      params.push_back(value);
      cast = backend == Backend::Postgres;
    }
  } else {
    params.push_back(value);
  }
  const std::string ph = placeholder(backend, ++counter);
  return cast ? concat({"CAST(", ph, " AS double precision)"}) : ph;
}

WhereClause binop(const Ctx& ctx, const FieldColumn& col, std::string_view op, const JsonValue& value) {
  if (is_composite(value)) fail(kCompositeOperand, {col.expr});
  if (!col.holds(value)) return {"FALSE", {}};
  WhereClause out;
  const std::string ph = param_expr(ctx.backend(), ctx.counter(), value, out.params);
  out.sql = concat({col.value_expr(ctx.backend(), kind_of(value)), " ", op, " ", ph});
  return out;
}

WhereClause null_eq_ne(const Ctx& ctx, const FieldColumn& col, const JsonValue& value) {
  if (!value.is_null()) return binop(ctx, col, "=", value);
  if (col.is_json_path()) {
    return {json_type_of(ctx.backend(), col.json_column, *col.segments) + " = " +
                std::string(dialect(ctx.backend()).json_null),
            {}};
  }
  WhereClause test = presence(ctx, col.key);
  test.sql = concat({"(", col.expr, " IS NULL AND ", test.sql, ")"});
  return test;
}

WhereClause in_list(const Ctx& ctx, const FieldColumn& col, const JsonValue& value, bool negated) {
  if (!value.is_array()) fail(kInNeedsArray, {col.expr});
  if (value.empty()) return {negated ? "TRUE" : "FALSE", {}};
  // One IN list per operand kind (a plain column has one kind), in the order
  // the kinds first appear; a null element is the null test.
  std::vector<std::pair<JsonKind, std::vector<const JsonValue*>>> groups;
  bool has_null = false;
  for (const auto& item : value) {
    if (is_composite(item)) fail(kCompositeOperand, {col.expr});
    if (item.is_null()) {
      has_null = true;
      continue;
    }
    if (!col.holds(item)) continue;
    const JsonKind kind = col.is_json_path() ? kind_of(item) : JsonKind::Number;
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == kind; });
    if (it == groups.end()) it = groups.insert(groups.end(), {kind, {}});
    it->second.push_back(&item);
  }
  std::vector<WhereClause> parts;
  for (const auto& [kind, items] : groups) {
    WhereClause part;
    std::string list;
    for (const JsonValue* item : items) {
      if (!list.empty()) list += ", ";
      list += param_expr(ctx.backend(), ctx.counter(), *item, part.params);
    }
    part.sql = concat({col.value_expr(ctx.backend(), kind), " IN (", list, ")"});
    parts.push_back(std::move(part));
  }
  if (has_null) parts.push_back(null_eq_ne(ctx, col, JsonValue(nullptr)));
  if (parts.empty()) return {negated ? "TRUE" : "FALSE", {}};
  WhereClause any = and_group(std::move(parts), "OR");
  return negated ? complement(std::move(any)) : any;
}

WhereClause cond_clause(const Ctx& ctx, const FieldColumn& col, const JsonValue& condition) {
  if (!condition.is_object()) return null_eq_ne(ctx, col, condition);
  // {} as a value is equality with an empty document, which no scalar
  // column holds; reading it as "no condition" would widen the query.
  if (condition.empty()) fail(kCompositeOperand, {col.expr});
  std::vector<WhereClause> clauses;
  for (const auto& [op, operand] : condition.get_ref<const JsonObject&>()) {
    clauses.push_back(operator_clause(ctx, col, op, operand, condition));
  }
  return and_group(std::move(clauses), "AND");
}

namespace {

// SQLite reads JSON true and false as 1 and 0: an element matches by its
// JSON type as well as by its value, as the other backends compare.
WhereClause sqlite_array_contains(const Ctx& ctx, const std::string& ident, const JsonValue& operand) {
  WhereClause out;
  std::string test;
  if (operand.is_boolean()) {
    test = operand.get<bool>() ? "json_each.type = 'true'" : "json_each.type = 'false'";
  } else {
    const std::string ph = next_placeholder(ctx, operand, out.params);
    test = concat({operand.is_string() ? "json_each.type = 'text'" : "json_each.type IN ('integer', 'real')",
                   " AND json_each.value = ", ph});
  }
  out.sql = concat({"EXISTS (SELECT 1 FROM json_each(", ident, ") WHERE ", test, ")"});
  return out;
}

}  // namespace

WhereClause json_condition(const Ctx& ctx, std::string_view key, const std::string& column, bool is_array,
                           const JsonValue& condition) {
  const Backend backend = ctx.backend();
  const Dialect& d = dialect(backend);
  const std::string ident = ctx.ident_of(column);
  std::vector<std::pair<const JsonValue*, bool>> operands;  // operand, negated
  std::optional<bool> exists;
  bool has_operator = false;
  if (condition.is_object()) {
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
    operands.emplace_back(&condition, false);
  }

  std::vector<WhereClause> clauses;
  for (const auto& [operand, negated] : operands) {
    WhereClause eq;
    if (is_array && (operand->is_boolean() || operand->is_number() || operand->is_string())) {
      if (backend == Backend::Sqlite) {
        eq = sqlite_array_contains(ctx, ident, *operand);
        clauses.push_back(negated ? complement(std::move(eq)) : std::move(eq));
        continue;
      }
      JsonValue param;
      switch (d.contains_param) {
        case ContainsParam::JsonText:
          param = json_text(*operand);
          break;
        case ContainsParam::JsonArrayText:
          param = concat({"[", json_text(*operand), "]"});
          break;
        case ContainsParam::Value:
          param = *operand;
          break;
      }
      const std::string ph = next_placeholder(ctx, std::move(param), eq.params);
      eq.sql = format_message(d.array_contains, {ident, ph});
    } else if ((is_array && operand->is_array()) || (!is_array && operand->is_object())) {
      if (!is_array) ctx.caveat(format_message(kJsonObjectCaveat, {key, d.name}));
      const std::string ph = next_placeholder(ctx, json_text(*operand), eq.params);
      eq.sql = json_value_eq(backend, ident, ph, false);
    } else {
      fail(kJsonValue, {key});
    }
    // A missing or null column is "not equal" too.
    clauses.push_back(negated ? complement(std::move(eq)) : std::move(eq));
  }
  if (exists) {
    if (ctx.alias().empty()) {
      clauses.push_back({ident + (*exists ? " IS NOT NULL" : " IS NULL"), {}});
    } else {
      WhereClause test = presence(ctx, key);
      if (!*exists) test.sql = concat({"NOT (", test.sql, ")"});
      clauses.push_back(std::move(test));
    }
  }
  return and_group(std::move(clauses), "AND");
}

}  // namespace velmora
