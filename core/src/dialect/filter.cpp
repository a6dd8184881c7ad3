#include "dialect/filter.hpp"

#include <array>

#include "dialect/filter/op.hpp"
#include "error.hpp"
#include "text.hpp"

namespace velmora {
namespace {

constexpr std::string_view kImpossibleMarker = "__rbac_impossible__";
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

WhereClause and_group(std::vector<WhereClause> clauses, std::string_view op) {
  WhereClause out;
  bool first = true;
  for (auto& clause : clauses) {
    if (clause.empty()) continue;
    if (first) {
      out = std::move(clause);
      first = false;
      continue;
    }
    out.sql = concat({"(", out.sql, " ", op, " ", clause.sql, ")"});
    for (auto& p : clause.params) out.params.push_back(std::move(p));
  }
  return out;
}

WhereClause complement(WhereClause clause) {
  clause.sql = concat({"(", clause.sql, ") IS NOT TRUE"});
  return clause;
}

std::string Ctx::ident_of(std::string_view column) const {
  if (alias_.empty()) return std::string(column);
  return concat({alias_, ".", quote_ident(backend_, column)});
}

void Ctx::caveat(std::string message) const {
  if (warnings_ == nullptr) throw CoreError(std::move(message));
  warnings_->push_back(std::move(message));
}

WhereClause Ctx::root(Ctx& ctx, const JsonValue& filter) {
  if (filter.is_null()) return {};
  if (!filter.is_object()) fail(kFilterType, {type_label(filter)});
  std::vector<WhereClause> clauses;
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

WhereClause Ctx::logical(const JsonValue& elements, std::string_view key) {
  if (!elements.is_array()) fail(kNeedsArray, {key});
  const bool nor = key == "$nor";
  if (nor && elements.empty()) fail(kNorEmpty);
  const size_t start = counter_;
  std::vector<WhereClause> parts;
  bool has_empty = false;
  if (nor) ++negations_;
  for (const auto& element : elements) {
    parts.push_back(root(*this, element));
    has_empty = has_empty || parts.back().empty();
  }
  if (nor) --negations_;
  if (key == "$and") return and_group(std::move(parts), "AND");
  // An empty element matches every document: the $or is always true and the
  // $nor never. Its siblings' parameters are dropped with their text.
  if (has_empty) {
    counter_ = start;
    return nor ? WhereClause{"FALSE", {}} : WhereClause{};
  }
  WhereClause any = and_group(std::move(parts), "OR");
  return nor ? complement(std::move(any)) : any;
}

WhereClause Ctx::field(std::string_view key, const JsonValue& condition) {
  // The planner's "matches no document" marker (an owner-only grant for a
  // caller without a user id) names no column.
  if (key == kImpossibleMarker && strict_equal(condition, JsonValue(true))) return {"FALSE", {}};
  if (resolver_) {
    if (auto clause = resolver_(key, condition, counter_, warnings_)) return std::move(*clause);
  }
  std::optional<ColumnRef> ref = column_of_(key);
  if (!ref) fail(kUnmappedField, {key});
  switch (ref->kind) {
    case ColumnRef::Kind::Json:
      return json_condition(*this, key, ref->column, ref->is_array, condition);
    case ColumnRef::Kind::JsonPath: {
      if (negations_ > 0) caveat(format_message(kNegatedJsonPath, {key}));
      FieldColumn col{key, "", ident_of(ref->column), &ref->segments, std::nullopt};
      col.expr = json_extract_scalar(backend_, col.json_column, ref->segments);
      return cond_clause(*this, col, condition);
    }
    case ColumnRef::Kind::Plain:
      break;
  }
  return cond_clause(*this, FieldColumn{key, ident_of(ref->column), "", nullptr, ref->stored_kind}, condition);
}

}  // namespace velmora
