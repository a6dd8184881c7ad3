#include "dialect/ir.hpp"

#include <array>

#include "error.hpp"
#include "schema/definition.hpp"
#include "text.hpp"

namespace velmora {
namespace {

constexpr std::string_view kUnsupportedBackend = "不支持的后端: {}";
constexpr std::string_view kIdentNul = "标识符含 NUL 字符，无法安全引用：拒绝生成 SQL";
constexpr std::string_view kIdentTooLong = "标识符 {} 超出后端 {} 的长度上限 {}：服务器会截断或拒绝它，拒绝生成 SQL";
constexpr std::string_view kPathUnsafe =
    "JSON 路径 {} 含无法安全写入 SQL 的字符（双引号、反斜杠或控制字符）：拒绝翻译";
constexpr std::string_view kPathIndex = "JSON 路径 {} 含数组下标段 {}：SQL 后端只按对象键取值，拒绝静默改变语义";
constexpr std::string_view kPathEmptySegment = "JSON 路径 {} 含空段：拒绝翻译";
constexpr std::string_view kShapeNoColumns = "rowShape 缺少 columns";
constexpr std::string_view kColumnNoAlias = "列缺 alias";
constexpr std::string_view kShapePathTooLong = "列 {} 的 path 超过 {} 段：拒绝还原";

constexpr std::string_view kTypedTemplate = "(CASE WHEN {} IN ({}) THEN {} END)";
constexpr std::string_view kTypeRankTemplate =
    "(CASE WHEN {} IS NULL OR {} = {} THEN 0 WHEN {} IN ({}) THEN 1 WHEN {} IN ({}) THEN 2 WHEN {} IN ({}) THEN 4 "
    "ELSE 3 END)";

constexpr std::array<Dialect, 3> kDialects = {{
    {
        .name = "mysql",
        .quote = '`',
        .max_ident = 64,
        .ident_limit_in_bytes = false,
        .numbered_placeholders = false,
        .dollar_paths = true,
        .exact_number_compare = false,
        .json_scalar = "JSON_UNQUOTE(JSON_EXTRACT({}, {}))",
        .json_text = "JSON_EXTRACT({}, {})",
        .json_type = "JSON_TYPE(JSON_EXTRACT({}, {}))",
        .json_null = "'NULL'",
        .number_types = "'INTEGER', 'UNSIGNED INTEGER', 'DOUBLE', 'DECIMAL'",
        .string_type = "'STRING'",
        .boolean_types = "'BOOLEAN'",
        .json_number = "CAST(JSON_UNQUOTE(JSON_EXTRACT({}, {})) AS DOUBLE)",
        .json_string = "JSON_UNQUOTE(JSON_EXTRACT({}, {}))",
        .json_boolean = "(JSON_UNQUOTE(JSON_EXTRACT({}, {})) = 'true')",
        .json_eq = "{} {} CAST({} AS JSON)",
        .array_contains = "JSON_CONTAINS({}, CAST({} AS JSON))",
        .contains_param = ContainsParam::JsonText,
        .regex = "{} REGEXP {}",
        .regex_ci = "REGEXP_LIKE({}, {}, 'i')",
        // INSTR with a binary operand compares bytes, whatever the collation.
        .present_test = "INSTR(COALESCE({}.__present, ','), CAST({} AS BINARY)) > 0",
        .no_limit = "18446744073709551615",
        .float_type = "DOUBLE",
        .returning = false,
        .returning_from = false,
        .append = "CONCAT({}, {})",
        .lock_rows = " FOR UPDATE",
        .names_conflict_target = false,
        .upsert = " ON DUPLICATE KEY UPDATE {}",
        .inserted_value = "VALUES({})",
        .row_variable = "@__velmora_row",
    },
    {
        .name = "postgres",
        .quote = '"',
        .max_ident = 63,
        .ident_limit_in_bytes = true,
        .numbered_placeholders = true,
        .dollar_paths = false,
        .exact_number_compare = false,
        .json_scalar = "({} #>> {})",
        .json_text = "(({} #> {})::text)",
        .json_type = "jsonb_typeof({} #> {})",
        .json_null = "'null'",
        .number_types = "'number'",
        .string_type = "'string'",
        .boolean_types = "'boolean'",
        .json_number = "({} #> {})::numeric",
        // Byte order, as the document database compares strings.
        .json_string = "(({} #>> {}) COLLATE \"C\")",
        .json_boolean = "({} #> {})::boolean",
        .json_eq = "{} {} {}::jsonb",
        .array_contains = "{} @> {}::jsonb",
        .contains_param = ContainsParam::JsonArrayText,
        .regex = "{} ~ {}",
        .regex_ci = "{} ~* {}",
        .present_test = "strpos(COALESCE({}.__present, ','), {}) > 0",
        .no_limit = "",
        .float_type = "DOUBLE PRECISION",
        .returning = true,
        .returning_from = true,
        .append = "{} || {}",
        .lock_rows = " FOR UPDATE",
        .names_conflict_target = true,
        .upsert = " ON CONFLICT ({}) DO UPDATE SET {}",
        .inserted_value = "EXCLUDED.{}",
        .row_variable = "",
    },
    {
        .name = "sqlite",
        .quote = '"',
        .max_ident = 0,
        .ident_limit_in_bytes = true,
        .numbered_placeholders = false,
        .dollar_paths = true,
        .exact_number_compare = true,
        .json_scalar = "json_extract({}, {})",
        .json_text = "({} -> {})",
        .json_type = "json_type({}, {})",
        .json_null = "'null'",
        .number_types = "'integer', 'real'",
        .string_type = "'text'",
        .boolean_types = "'true', 'false'",
        .json_number = "json_extract({}, {})",
        .json_string = "json_extract({}, {})",
        .json_boolean = "json_extract({}, {})",
        .json_eq = "json({}) {} json({})",
        .array_contains = "EXISTS (SELECT 1 FROM json_each({}) WHERE json_each.value = {})",
        .contains_param = ContainsParam::Value,
        .regex = "{} REGEXP {}",
        .regex_ci = "",
        .present_test = "instr(COALESCE({}.__present, ','), {}) > 0",
        .no_limit = "-1",
        .float_type = "REAL",
        .returning = true,
        .returning_from = false,
        .append = "{} || {}",
        .lock_rows = "",
        .names_conflict_target = true,
        .upsert = " ON CONFLICT ({}) DO UPDATE SET {}",
        .inserted_value = "EXCLUDED.{}",
        .row_variable = "",
    },
}};

size_t scalar_count(std::string_view text) {
  size_t count = 0;
  for (size_t pos = 0; pos < text.size(); ++count) next_scalar(text, pos);
  return count;
}

// A name a JSON path may carry without quotes in every syntax.
bool is_plain_segment(std::string_view segment) {
  if (segment.empty()) return false;
  for (size_t i = 0; i < segment.size(); ++i) {
    const char c = segment[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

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

void check_segments(const std::vector<std::string>& segments) {
  for (const auto& segment : segments) {
    if (segment.empty()) fail(kPathEmptySegment, {joined_path(segments)});
    if (is_index_segment(segment)) fail(kPathIndex, {joined_path(segments), segment});
    for (unsigned char c : segment) {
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

std::string fill_path(std::string_view tmpl, Backend backend, std::string_view column,
                      const std::vector<std::string>& segments) {
  return format_message(tmpl, {column, json_path_literal(backend, segments)});
}

bool json_flag(const JsonValue& obj, std::string_view key) {
  const JsonValue* value = member(obj, key);
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

JsonValue strings_value(const std::vector<std::string>& items) {
  JsonValue out = JsonValue::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

RowCol column_from_value(const JsonValue& value) {
  const std::string* alias = text_member(value, "alias");
  if (alias == nullptr) fail(kColumnNoAlias);
  RowCol col;
  col.alias = *alias;
  if (const JsonValue* path = member(value, "path"); path != nullptr && path->is_array()) {
    // Paths become nesting in the rebuilt documents: bound them like any value.
    if (path->size() > static_cast<size_t>(kMaxJsonDepth)) fail(kShapePathTooLong, {*alias, std::to_string(kMaxJsonDepth)});
    for (const auto& segment : *path) {
      if (segment.is_string()) col.path.push_back(segment.get<std::string>());
    }
  }
  col.is_array = json_flag(value, "isArray");
  col.one = json_flag(value, "one");
  col.always = json_flag(value, "always");
  col.bool_ = json_flag(value, "bool");
  col.json = json_flag(value, "json");
  if (const JsonValue* ones = member(value, "ones"); ones != nullptr && ones->is_array()) {
    for (const auto& flag : *ones) col.ones.push_back(flag.is_boolean() && flag.get<bool>());
  } else if (col.is_array) {
    col.ones.push_back(col.one);
  }
  if (const JsonValue* sub = member(value, "subShape"); sub != nullptr && !sub->is_null()) {
    col.sub_shape = std::make_shared<const RowShape>(RowShape::from_value(*sub));
  }
  return col;
}

}  // namespace

Backend parse_backend(std::string_view name) {
  const std::string lower = ascii_lower(name);
  if (lower == "mysql") return Backend::MySql;
  if (lower == "postgres" || lower == "postgresql" || lower == "pg") return Backend::Postgres;
  if (lower == "sqlite") return Backend::Sqlite;
  fail(kUnsupportedBackend, {name});
}

const Dialect& dialect(Backend backend) { return kDialects[static_cast<size_t>(backend)]; }

std::string quote_ident(Backend backend, std::string_view name) {
  const Dialect& d = dialect(backend);
  if (name.find('\0') != std::string_view::npos) fail(kIdentNul);
  if (d.max_ident > 0) {
    const size_t length = d.ident_limit_in_bytes ? name.size() : scalar_count(name);
    if (length > d.max_ident) fail(kIdentTooLong, {name, d.name, std::to_string(d.max_ident)});
  }
  std::string out;
  out.reserve(name.size() + 2);
  out.push_back(d.quote);
  for (char c : name) {
    out.push_back(c);
    if (c == d.quote) out.push_back(c);
  }
  out.push_back(d.quote);
  return out;
}

std::string qualified_table(Backend backend, const std::optional<std::string>& ns, std::string_view table) {
  if (!ns || ns->empty()) return quote_ident(backend, table);
  return concat({quote_ident(backend, *ns), ".", quote_ident(backend, table)});
}

std::string tname(Backend backend, const Schema& schema) {
  return qualified_table(backend, schema.namespace_, schema.collection);
}

std::string placeholder(Backend backend, size_t n) {
  return dialect(backend).numbered_placeholders ? concat({"$", std::to_string(n)}) : "?";
}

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

std::string json_typed_scalar(Backend backend, std::string_view column, const std::vector<std::string>& segments,
                              JsonKind kind) {
  const Dialect& d = dialect(backend);
  std::string_view types;
  std::string_view value;
  switch (kind) {
    case JsonKind::Number:
      types = d.number_types;
      value = d.json_number;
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

std::string json_value_eq(Backend backend, std::string_view column, std::string_view ph, bool negated) {
  return format_message(dialect(backend).json_eq, {column, negated ? "<>" : "=", ph});
}

std::string order_item(Backend backend, std::string_view expression, bool descending) {
  std::string out(expression);
  out += descending ? " DESC" : " ASC";
  // PostgreSQL alone sorts nulls as the largest value.
  if (backend == Backend::Postgres) out += descending ? " NULLS LAST" : " NULLS FIRST";
  return out;
}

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

// ---- Fields -------------------------------------------------------------------

bool is_json_field(const Schema& schema, std::string_view name) {
  const FieldDef* field = schema.field(name);
  return field != nullptr && (field->type == "array" || field->type == "object");
}

namespace {

bool is_integer_type(std::string_view declared) {
  const std::string type = ascii_lower(declared);
  return type == "int" || type == "integer" || type == "long";
}

std::optional<JsonKind> kind_stored_as(std::string_view declared) {
  const std::string type = ascii_lower(declared);
  if (type == "string" || type == "text") return JsonKind::String;
  if (type == "boolean" || type == "bool") return JsonKind::Boolean;
  for (std::string_view number : {"int", "integer", "long", "float", "double", "number", "decimal"}) {
    if (type == number) return JsonKind::Number;
  }
  return std::nullopt;
}

}  // namespace

std::optional<JsonKind> stored_kind(const Schema& schema, std::string_view name) {
  const FieldDef* field = schema.field(name);
  return field != nullptr ? kind_stored_as(field->type) : std::nullopt;
}

bool stores_integers(const Schema& schema, std::string_view name) {
  const FieldDef* field = schema.field(name);
  return field != nullptr && is_integer_type(field->type);
}

ColumnRef field_column_ref(const Schema& schema, std::string_view path) {
  ColumnRef ref;
  const size_t dot = path.find('.');
  if (dot == std::string_view::npos) {
    ref.column = std::string(path);
    if (const FieldDef* field = schema.field(path)) {
      if (field->type == "array" || field->type == "object") {
        ref.kind = ColumnRef::Kind::Json;
        ref.is_array = field->type == "array";
      } else {
        ref.stored_kind = kind_stored_as(field->type);
      }
    }
    return ref;
  }
  const std::string_view head = path.substr(0, dot);
  if (!is_json_field(schema, head)) {
    ref.column = std::string(path);
    return ref;
  }
  ref.kind = ColumnRef::Kind::JsonPath;
  ref.column = std::string(head);
  std::string_view rest = path.substr(dot + 1);
  while (true) {
    const size_t next = rest.find('.');
    ref.segments.emplace_back(rest.substr(0, next));
    if (next == std::string_view::npos) break;
    rest = rest.substr(next + 1);
  }
  return ref;
}

std::optional<std::string> scalar_column(const Schema& schema, std::string_view path) {
  if (is_json_field(schema, path.substr(0, path.find('.')))) return std::nullopt;
  return std::string(path);
}

bool field_is_bool(const Schema& schema, std::string_view name) {
  const FieldDef* field = schema.field(name);
  if (field == nullptr) return false;
  const std::string type = ascii_lower(field->type);
  return type == "boolean" || type == "bool";
}

// ---- Statements -----------------------------------------------------------------

RowCol RowCol::scalar(std::string alias, std::vector<std::string> path) {
  RowCol col;
  col.alias = std::move(alias);
  col.path = std::move(path);
  return col;
}

JsonValue RowCol::to_value() const {
  JsonValue ones_value = JsonValue::array();
  for (bool flag : ones) ones_value.push_back(flag);
  return JsonValue{
      {"alias", alias},
      {"always", always},
      {"bool", bool_},
      {"isArray", is_array},
      {"json", json},
      {"one", one},
      {"ones", std::move(ones_value)},
      {"path", strings_value(path)},
      {"subShape", sub_shape ? sub_shape->to_value() : JsonValue(nullptr)},
  };
}

JsonValue RowShape::to_value() const {
  JsonValue cols = JsonValue::array();
  for (const auto& col : columns) cols.push_back(col.to_value());
  return JsonValue{{"columns", std::move(cols)}, {"present", present.value_or("")}};
}

RowShape RowShape::from_value(const JsonValue& value) {
  const JsonValue* cols = member(value, "columns");
  if (cols == nullptr || !cols->is_array()) fail(kShapeNoColumns);
  RowShape shape;
  shape.columns.reserve(cols->size());
  for (const auto& col : *cols) shape.columns.push_back(column_from_value(col));
  if (const std::string* present = text_member(value, "present"); present != nullptr && !present->empty()) {
    shape.present = *present;
  }
  return shape;
}

JsonValue SqlStmt::to_value() const& { return SqlStmt(*this).to_value(); }

JsonValue SqlStmt::to_value() && {
  return JsonValue{
      {"isWrite", is_write},
      {"params", std::move(params)},
      {"returning", strings_value(returning)},
      {"rowShape", row_shape ? row_shape->to_value() : JsonValue(nullptr)},
      {"text", text},
  };
}

std::string Binder::bind(JsonValue value) {
  params_.push_back(std::move(value));
  return placeholder(backend_, params_.size());
}

}  // namespace velmora
