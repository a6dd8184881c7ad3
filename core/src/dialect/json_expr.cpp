/*
 * Builds backend SQL expressions that read values inside JSON columns by a path of object keys.
 * Every path goes through json_path_literal, which refuses empty, all-digit and unsafe segments.
 * It then renders a dollar path or a brace path as a quoted SQL literal, which the dialect's
 * templates receive along with the column. Typed extraction wraps a value in a CASE on its JSON
 * type so other types read as NULL. Ordering sorts by a type rank first and then by each typed
 * value. Group keys and array containment have their own forms per backend, and containment binds
 * the scalar instead of inlining it.
 */
#include "dialect/json_expr.hpp"

#include "error.hpp"
#include "text.hpp"

namespace velmora {
namespace {

constexpr std::string_view kPathUnsafe =
    "JSON 路径 {} 含无法安全写入 SQL 的字符（双引号、反斜杠或控制字符）：拒绝翻译";
constexpr std::string_view kPathIndex = "JSON 路径 {} 含数组下标段 {}：SQL 后端只按对象键取值，拒绝静默改变语义";
constexpr std::string_view kPathEmptySegment = "JSON 路径 {} 含空段：拒绝翻译";

// The slots are the type expression, a list of type names, and the value read when the type is in
// that list.
constexpr std::string_view kTypedTemplate = "(CASE WHEN {} IN ({}) THEN {} END)";
// The rank is 0 for a missing or null value, 1 for a number, 2 for a string, 4 for a boolean and 3
// for anything else.
constexpr std::string_view kTypeRankTemplate =
    "(CASE WHEN {} IS NULL OR {} = {} THEN 0 WHEN {} IN ({}) THEN 1 WHEN {} IN ({}) THEN 2 WHEN {} IN ({}) THEN 4 "
    "ELSE 3 END)";

// A name a JSON path may carry without quotes in every syntax.
bool is_plain_segment(std::string_view segment) {
  // A letter or underscore first, then letters, digits or underscores. "a1" is plain, while "1a"
  // and "a-b" get quoted.
  if (segment.empty()) return false;
  for (size_t i = 0; i < segment.size(); ++i) {
    const char c = segment[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

// All digits, such as "0", reads as an array index.
bool is_index_segment(std::string_view segment) {
  if (segment.empty()) return false;
  for (char c : segment) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string joined_path(const std::vector<std::string>& segments) {
  std::string out;
  for (const auto& s : segments) {
    if (!out.empty()) out.push_back('.');
    out += s;
  }
  return out;
}

// ["items", "0"] is refused as an index. The byte checks also keep NUL, and so kBoundMark, out of
// the SQL.
void check_segments(const std::vector<std::string>& segments) {
  for (const auto& segment : segments) {
    if (segment.empty()) fail(kPathEmptySegment, {joined_path(segments)});
    if (is_index_segment(segment)) fail(kPathIndex, {joined_path(segments), segment});
    for (unsigned char c : segment) {
      // With double quotes and backslashes gone, a segment can be wrapped in double quotes without
      // any escaping.
      if (c == '"' || c == '\\' || c < 0x20 || c == 0x7f) fail(kPathUnsafe, {joined_path(segments)});
    }
  }
}

// Single quotes are doubled: the only character that can end the literal
// once backslashes are refused.
std::string sql_literal(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    out.push_back(c);
    if (c == '\'') out.push_back('\'');
  }
  out.push_back('\'');
  return out;
}

// ["a", "b c"] becomes {a,"b c"}.
std::string pg_path(const std::vector<std::string>& segments) {
  std::string out = "{";
  for (size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) out.push_back(',');
    if (is_plain_segment(segments[i])) {
      out += segments[i];
    } else {
      out += concat({"\"", segments[i], "\""});
    }
  }
  out.push_back('}');
  return out;
}

// The template's first slot takes the column and the second the checked path literal.
std::string fill_path(std::string_view tmpl, Backend backend, std::string_view column,
                      const std::vector<std::string>& segments) {
  return format_message(tmpl, {column, json_path_literal(backend, segments)});
}

}  // namespace

// ["a", "b c"] becomes $.a."b c"; segments are not checked here.
std::string json_path_dollar(const std::vector<std::string>& segments) {
  std::string out = "$";
  for (const auto& segment : segments) {
    out.push_back('.');
    if (is_plain_segment(segment)) {
      out += segment;
    } else {
      out += concat({"\"", segment, "\""});
    }
  }
  return out;
}

// dollar_paths picks the dollar form; otherwise the brace form is used.
std::string json_path_literal(Backend backend, const std::vector<std::string>& segments) {
  check_segments(segments);
  return sql_literal(dialect(backend).dollar_paths ? json_path_dollar(segments) : pg_path(segments));
}

std::string json_extract_scalar(Backend backend, std::string_view column, const std::vector<std::string>& segments) {
  return fill_path(dialect(backend).json_scalar, backend, column, segments);
}

std::string json_extract_text(Backend backend, std::string_view column, const std::vector<std::string>& segments) {
  return fill_path(dialect(backend).json_text, backend, column, segments);
}

std::string json_type_of(Backend backend, std::string_view column, const std::vector<std::string>& segments) {
  return fill_path(dialect(backend).json_type, backend, column, segments);
}

// kind selects the dialect's type-name list and extraction template, and integer picks the integer
// reading of numbers.
std::string json_typed_scalar(Backend backend, std::string_view column, const std::vector<std::string>& segments,
                              JsonKind kind, bool integer) {
  const Dialect& d = dialect(backend);
  std::string_view types;
  std::string_view value;
  switch (kind) {
    case JsonKind::Number:
      types = d.number_types;
      value = integer ? d.json_integer : d.json_number;
      break;
    case JsonKind::String:
      types = d.string_type;
      value = d.json_string;
      break;
    case JsonKind::Boolean:
      types = d.boolean_types;
      value = d.json_boolean;
      break;
  }
  return format_message(kTypedTemplate, {json_type_of(backend, column, segments), types,
                                         fill_path(value, backend, column, segments)});
}

// Reads the text only when the JSON type is string, through the dialect's json_match template.
std::string json_match_text(Backend backend, std::string_view column, const std::vector<std::string>& segments) {
  const Dialect& d = dialect(backend);
  return format_message(kTypedTemplate, {json_type_of(backend, column, segments), d.string_type,
                                         fill_path(d.json_match, backend, column, segments)});
}

// The dialect's template takes the column, the operator and the value fragment, whose bound values
// move into the result.
Fragment json_value_eq(Backend backend, std::string_view column, Fragment&& value, bool negated) {
  return fill(dialect(backend).json_eq, {column, negated ? "<>" : "=", std::move(value)});
}

// descending applies to all four items, so the type-rank order reverses along with the values.
std::vector<std::string> json_order_items(Backend backend, std::string_view column,
                                          const std::vector<std::string>& segments, bool descending) {
  const Dialect& d = dialect(backend);
  const std::string type = json_type_of(backend, column, segments);
  const std::string rank = format_message(kTypeRankTemplate, {type, type, d.json_null, type, d.number_types, type,
                                                              d.string_type, type, d.boolean_types});
  // Within one rank only the value of that type is not null.
  return {order_item(backend, rank, descending),
          order_item(backend, json_typed_scalar(backend, column, segments, JsonKind::Number), descending),
          order_item(backend, json_typed_scalar(backend, column, segments, JsonKind::String), descending),
          order_item(backend, json_typed_scalar(backend, column, segments, JsonKind::Boolean), descending)};
}

// The dialect's own function builds the key from the column and the checked path literal.
std::string json_group_key(Backend backend, std::string_view column, const std::vector<std::string>& segments) {
  return dialect(backend).json_group_key(column, json_path_literal(backend, segments));
}

std::string json_group_key_text(Backend backend, std::string_view key) {
  return format_message(dialect(backend).json_key_text, {key});
}

// A missing path reads as JSON null, so missing and null values fall into one group.
std::string json_group_key_as_jsonb(std::string_view column, std::string_view path) {
  return concat({"COALESCE(", column, " #> ", path, ", 'null'::jsonb)"});
}

// Numbers are cast to DOUBLE so that 1 and 1.0 group together. Other values keep their JSON text,
// with 'null' when missing.
std::string json_group_key_as_text(std::string_view column, std::string_view path) {
  const std::string value = concat({"JSON_EXTRACT(", column, ", ", path, ")"});
  return concat({"(CASE WHEN JSON_TYPE(", value, ") IN ('INTEGER', 'UNSIGNED INTEGER', 'DOUBLE', 'DECIMAL') THEN CAST(",
                 "JSON_UNQUOTE(", value, ") AS DOUBLE) ELSE COALESCE(", value, ", 'null') END)"});
}

// Integers and reals read as SQL numbers so equal values group together. Other values keep their
// JSON text, with 'null' when missing.
std::string json_group_key_as_value(std::string_view column, std::string_view path) {
  return concat({"(CASE WHEN json_type(", column, ", ", path, ") IN ('integer', 'real') THEN json_extract(", column,
                 ", ", path, ") ELSE COALESCE(", column, " -> ", path, ", 'null') END)"});
}

Fragment array_contains_as_json(std::string_view column, const JsonValue& scalar) {
  // The JSON text bound as a string: MariaDB has no JSON type to cast to.
  return fill("JSON_CONTAINS({}, {})", {column, bound(json_text(scalar))});
}

// The scalar is bound inside an array, so @> tests membership: 5 binds "[5]".
Fragment array_contains_as_jsonb(std::string_view column, const JsonValue& scalar) {
  return fill("{} @> {}::jsonb", {column, bound(concat({"[", json_text(scalar), "]"}))});
}

// A boolean is tested by element type alone. A string needs type text, and anything else a numeric
// type, plus a bound value equal to the element.
Fragment array_contains_by_json_each(std::string_view column, const JsonValue& scalar) {
  Fragment test;
  if (scalar.is_boolean()) {
    test += scalar.get<bool>() ? "json_each.type = 'true'" : "json_each.type = 'false'";
  } else {
    test += scalar.is_string() ? "json_each.type = 'text'" : "json_each.type IN ('integer', 'real')";
    test += " AND json_each.value = ";
    test.bind(scalar);
  }
  // json_each walks an object's values too: only an array holds elements.
  return fill("(json_type({}) = 'array' AND EXISTS (SELECT 1 FROM json_each({}) WHERE {}))",
              {column, column, std::move(test)});
}

}  // namespace velmora
