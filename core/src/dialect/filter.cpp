/*
 * Turns a filter document into a WHERE fragment by recursive descent: root splits the top level
 * into logical groups and field keys, logical recurses into root for each element, and field
 * resolves a key to its column and passes the condition to the operator renderers. Every join goes
 * through and_group and every negation through complement. The Ctx counts the $nor groups around
 * the current field, and that count decides how null tests and JSON path negations are rendered.
 */
#include "dialect/filter.hpp"

#include <array>

#include "dialect/filter/op.hpp"
#include "dialect/json_expr.hpp"
#include "error.hpp"
#include "rbac/policy.hpp"
#include "text.hpp"

namespace velmora {
namespace {

constexpr std::string_view kNegatedJsonPath = kNegatedJsonPathCaveat;

constexpr std::string_view kFilterType = "filter 必须是对象或 null，收到 {}";
constexpr std::string_view kNeedsArray = "{} 需要数组";
constexpr std::string_view kNorEmpty = "$nor 需要非空数组";
constexpr std::string_view kUnsupportedTopOperator = "不支持的过滤条件操作符: {}（SQL 侧无法安全翻译，拒绝静默丢弃）";
constexpr std::string_view kUnmappedField =
    "SQL 后端无法翻译字段 \"{}\" 的过滤条件（复杂 JSON 或未声明字段）：拒绝静默丢弃后返回全表";

constexpr std::array<std::string_view, 3> kLogicalKeys = {"$and", "$or", "$nor"};

std::string_view type_label(const JsonValue& value) {
  switch (value.type()) {
    case JsonValue::value_t::boolean:
      return "bool";
    case JsonValue::value_t::string:
      return "string";
    case JsonValue::value_t::array:
      return "array";
    default:
      return "number";
  }
}

bool is_logical(std::string_view key) {
  for (auto k : kLogicalKeys) {
    if (k == key) return true;
  }
  return false;
}

}  // namespace

// Example: non-empty clauses A, B, C give "((A AND B) AND C)"; empty ones are skipped, and with
// none left the result is the empty fragment, meaning no condition.
Fragment and_group(std::vector<Fragment> clauses, std::string_view op) {
  Fragment out;
  bool first = true;
  for (auto& clause : clauses) {
    if (clause.empty()) continue;
    if (first) {
      out = std::move(clause);
      first = false;
      continue;
    }
    out.text = concat({"(", out.text, " ", op, " ", clause.text, ")"});
    // The text is already merged into out, so it is cleared before += carries over the rest of the
    // clause, such as its bound values, after those of the earlier clauses.
    clause.text.clear();
    out += std::move(clause);
  }
  return out;
}

Fragment complement(Fragment clause) {
  // IS NOT TRUE makes an unknown (NULL) result true, where NOT alone would leave it unknown and
  // drop the row.
  clause.text = concat({"(", clause.text, ") IS NOT TRUE"});
  return clause;
}

std::string Ctx::ident_of(std::string_view column) const {
  // Without an alias the column is used as given and unquoted; with one it is qualified and
  // quoted.
  if (alias_.empty()) return std::string(column);
  return concat({alias_, ".", quote_ident(backend_, column)});
}

void Ctx::caveat(std::string message) const {
  // With no list to collect into, the caveat aborts the translation as an error.
  if (warnings_ == nullptr) throw CoreError(std::move(message));
  warnings_->push_back(std::move(message));
}

Fragment Ctx::root(Ctx& ctx, const JsonValue& filter) {
  if (filter.is_null()) return {};
  if (!filter.is_object()) fail(kFilterType, {type_label(filter)});
  std::vector<Fragment> clauses;
  // Logical groups come first, in the fixed order $and, $or, $nor wherever they sit in the object,
  // then the field keys in object order.
  for (auto key : kLogicalKeys) {
    if (const JsonValue* elements = member(filter, key)) clauses.push_back(ctx.logical(*elements, key));
  }
  for (const auto& [key, condition] : filter.get_ref<const JsonObject&>()) {
    if (is_logical(key)) continue;
    if (key.starts_with('$')) fail(kUnsupportedTopOperator, {key});
    clauses.push_back(ctx.field(key, condition));
  }
  return and_group(std::move(clauses), "AND");
}

Fragment Ctx::logical(const JsonValue& elements, std::string_view key) {
  if (!elements.is_array()) fail(kNeedsArray, {key});
  const bool nor = key == "$nor";
  if (nor && elements.empty()) fail(kNorEmpty);
  std::vector<Fragment> parts;
  bool has_empty = false;
  // The counter brackets the recursion so every field under this $nor sees one more enclosing
  // negation.
  if (nor) ++negations_;
  for (const auto& element : elements) {
    parts.push_back(root(*this, element));
    has_empty = has_empty || parts.back().empty();
  }
  if (nor) --negations_;
  if (key == "$and") return and_group(std::move(parts), "AND");
  // An empty element matches every document: the $or is always true and the
  // $nor never. Its siblings' values are dropped with their text.
  if (has_empty) return nor ? Fragment("FALSE") : Fragment();
  Fragment any = and_group(std::move(parts), "OR");
  return nor ? complement(std::move(any)) : any;
}

Fragment Ctx::field(std::string_view key, const JsonValue& condition) {
  // The planner's "matches no document" marker (an owner-only grant for a
  // caller without a user id) names no column.
  if (key == kNoDocumentMarker && strict_equal(condition, JsonValue(true))) return Fragment("FALSE");
  if (resolver_) {
    if (auto clause = resolver_(key, condition, warnings_)) return std::move(*clause);
  }
  std::optional<ColumnRef> ref = column_of_(key);
  if (!ref) fail(kUnmappedField, {key});
  switch (ref->kind) {
    case ColumnRef::Kind::Json:
      return json_condition(*this, key, *ref, condition);
    case ColumnRef::Kind::JsonPath: {
      // Any enclosing $nor raises the caveat, even an even number of them, not only the odd parity
      // negated() reports.
      if (negations_ > 0) caveat(format_message(kNegatedJsonPath, {key}));
      // The JSON column goes into json_column and expr starts empty; it is set next to the
      // extracted scalar, which messages and null tests use.
      FieldColumn col{key, "", ident_of(ref->column), &ref->segments, std::nullopt, ref->presence_listed};
      col.expr = json_extract_scalar(backend_, col.json_column, ref->segments);
      return cond_clause(*this, col, condition, negated());
    }
    case ColumnRef::Kind::Plain:
      break;
  }
  // No segments, so is_json_path() is false and value_expr gives this expression for every operand
  // kind.
  const FieldColumn col{key, ident_of(ref->column), "", nullptr, ref->stored_kind, ref->presence_listed};
  return cond_clause(*this, col, condition, negated());
}

}  // namespace velmora
