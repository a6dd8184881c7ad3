/*
 * Holds one Dialect entry per backend in kDialects, together with the helpers that read it.
 * dialect() indexes the table by the Backend value, so the entries must stay in the enum's order:
 * MySQL, PostgreSQL, SQLite. parse_backend maps a name to that index through each entry's
 * spellings. quote_ident, qualified_table and tname build quoted table references, order_item
 * appends the null-ordering suffix, and field_type_of_column maps a catalogue type through the
 * shared rule list. The write-statement builders named in each entry come from the included write
 * headers, and the backend picks them only through these fields.
 */
#include "dialect/backend.hpp"

#include <algorithm>

#include "dialect/json_expr.hpp"
#include "dialect/write/insert.hpp"
#include "dialect/write/update.hpp"
#include "dialect/write/upsert.hpp"
#include "error.hpp"
#include "schema/definition.hpp"
#include "text.hpp"

namespace velmora {
namespace {

constexpr std::string_view kUnsupportedBackend = "不支持的后端: {}";
// Checked for every backend, SQLite included, whose max_ident of 0 skips only the length check.
constexpr std::string_view kIdentNul = "标识符含 NUL 字符，无法安全引用：拒绝生成 SQL";
// The three slots take the unquoted name, the dialect name and the limit as decimal text, in that
// order.
constexpr std::string_view kIdentTooLong = "标识符 {} 超出后端 {} 的长度上限 {}：服务器会截断或拒绝它，拒绝生成 SQL";

// Every backend reads its catalogue's type names alike. The first rules
// keep types whose names hold a number type's name from reading as numbers:
// an array of integers, a duration, a geometric point, a range.
constexpr std::array<CatalogueType, 16> kCatalogueTypes = {{
    {"[]", "array"},
    {"INTERVAL", "string"},
    {"POINT", "string"},
    {"RANGE", "string"},
    {"JSON", "object"},
    {"OBJECT", "object"},
    {"ARRAY", "array"},
    {"INT", "number"},
    {"NUMERIC", "number"},
    {"DECIMAL", "number"},
    {"REAL", "number"},
    {"FLOAT", "number"},
    {"DOUBLE", "number"},
    {"BOOL", "boolean"},
    {"DATE", "date"},
    {"TIME", "date"},
}};

// Position matters: dialect() and parse_backend convert between index and Backend by static_cast,
// so the entry order is the enum order. Unused spellings slots hold empty strings, which
// parse_backend never matches. In each text rule the "{}" marks stand for the operands listed in
// the matching Dialect field's comment, in that order. Every entry shares kCatalogueTypes.
constexpr std::array<Dialect, 3> kDialects = {{
    {
        .name = "mysql",
        .spellings = {"mysql", "", ""},
        .quote = '`',
        .max_ident = 64,
        .ident_limit_in_bytes = false,
        .numbered_placeholders = false,
        .exact_number_compare = false,
        .double_param = "{}",
        // One form for MySQL 8 (ICU) and MariaDB (PCRE): the case flag
        // inline, where REGEXP_LIKE's third argument is MySQL's alone.
        .regex = "{} REGEXP {}",
        .regex_ci = "{} REGEXP {}",
        .regex_cs_flag = "(?-i)",
        .regex_ci_flag = "(?i)",
        .regex_dot = "",
        .regex_folds_ascii_only = false,
        .regex_option_groups = true,
        // INSTR with a binary operand compares bytes, whatever the collation.
        .present_test = "INSTR(COALESCE({}.__present, ','), CAST({} AS BINARY)) > 0",
        .dollar_paths = true,
        .json_scalar = "JSON_UNQUOTE(JSON_EXTRACT({}, {}))",
        .json_text = "JSON_EXTRACT({}, {})",
        .json_type = "JSON_TYPE(JSON_EXTRACT({}, {}))",
        .json_null = "'NULL'",
        .number_types = "'INTEGER', 'UNSIGNED INTEGER', 'DOUBLE', 'DECIMAL'",
        .string_type = "'STRING'",
        .boolean_types = "'BOOLEAN'",
        .json_number = "CAST(JSON_UNQUOTE(JSON_EXTRACT({}, {})) AS DOUBLE)",
        // Decimal comparison with an integer is exact; 30 places keep a
        // fraction from meeting an integer.
        .json_integer = "CAST(JSON_UNQUOTE(JSON_EXTRACT({}, {})) AS DECIMAL(65,30))",
        // The unquoted text pads with spaces ("a" = "a "); a binary string
        // compares every byte.
        .json_string = "CAST(JSON_UNQUOTE(JSON_EXTRACT({}, {})) AS BINARY)",
        .json_match = "JSON_UNQUOTE(JSON_EXTRACT({}, {}))",
        .json_boolean = "(JSON_UNQUOTE(JSON_EXTRACT({}, {})) = 'true')",
        // MySQL compares the two as JSON values; MariaDB, whose JSON is text,
        // compares both in its one normalized text form. A NULL column
        // compares as unknown, never equal.
        .json_eq = "JSON_EXTRACT({}, '$') {} JSON_EXTRACT({}, '$')",
        .array_contains = array_contains_as_json,
        .ascending = " ASC",
        .descending = " DESC",
        .no_limit = "18446744073709551615",
        .json_group_key = json_group_key_as_text,
        .json_key_text = "{}",
        // HAVING resolves only whole grouped columns: the key is read through an aggregate.
        .json_key_having = "MIN({})",
        .min_boolean = "MIN({})",
        .max_boolean = "MAX({})",
        .column_types = {.text = "VARCHAR(255)", .integer = "BIGINT", .floating = "DOUBLE", .boolean = "BOOLEAN",
                         .json = "JSON", .identity = "BIGINT AUTO_INCREMENT PRIMARY KEY", .present = "TEXT",
                         .index_in_namespace = false, .table_options = " DEFAULT CHARSET utf8mb4 COLLATE {}"},
        .catalogue_types = kCatalogueTypes,
        // Backslash escapes are MySQL's default (no NO_BACKSLASH_ESCAPES);
        // "--" is a comment only before a space.
        .raw = {.quotes = "'\"`",
                .backslash_escapes = true,
                .escape_strings = false,
                .dollar_quotes = false,
                .bracket_idents = false,
                .hash_comments = true,
                .dash_comment_needs_space = true,
                .nested_comments = false},
        .returning = false,
        .append = "CONCAT({}, {})",
        .lock_rows = " FOR UPDATE",
        // MySQL's own alias form (DELETE FROM t AS t) is a syntax error on
        // MariaDB and before MySQL 8.0.16; the multi-table form means the
        // same everywhere.
        .delete_from = "DELETE t FROM ",
        .insert_replacing = insert_replacing_in_two_steps,
        .upsert = upsert_update_then_insert,
        .update_one = update_one_through_variable,
    },
    {
        .name = "postgres",
        .spellings = {"postgres", "postgresql", "pg"},
        .quote = '"',
        .max_ident = 63,
        .ident_limit_in_bytes = true,
        .numbered_placeholders = true,
        .exact_number_compare = false,
        .double_param = "CAST({} AS double precision)",
        .regex = "{} ~ {}",
        .regex_ci = "{} ~* {}",
        .regex_cs_flag = "",
        .regex_ci_flag = "",
        // "." matches a newline here; under the "C" collation ~* folds ASCII
        // letters only; option groups stand only at the start.
        .regex_dot = "[^\\n]",
        .regex_folds_ascii_only = true,
        .regex_option_groups = false,
        .present_test = "strpos(COALESCE({}.__present, ','), {}) > 0",
        .dollar_paths = false,
        .json_scalar = "({} #>> {})",
        .json_text = "(({} #> {})::text)",
        .json_type = "jsonb_typeof({} #> {})",
        .json_null = "'null'",
        .number_types = "'number'",
        .string_type = "'string'",
        .boolean_types = "'boolean'",
        .json_number = "({} #> {})::numeric",
        .json_integer = "({} #> {})::numeric",
        // Byte order, as the document database compares strings.
        .json_string = "(({} #>> {}) COLLATE \"C\")",
        .json_match = "(({} #>> {}) COLLATE \"C\")",
        .json_boolean = "({} #> {})::boolean",
        .json_eq = "{} {} {}::jsonb",
        .array_contains = array_contains_as_jsonb,
        // Nulls sort as the largest value here.
        .ascending = " ASC NULLS FIRST",
        .descending = " DESC NULLS LAST",
        .no_limit = "",
        .json_group_key = json_group_key_as_jsonb,
        .json_key_text = "({})::text",
        .json_key_having = "{}",
        .min_boolean = "BOOL_AND({})",
        .max_boolean = "BOOL_OR({})",
        .column_types = {.text = "TEXT COLLATE \"C\"", .integer = "BIGINT", .floating = "DOUBLE PRECISION",
                         .boolean = "BOOLEAN", .json = "JSONB",
                         .identity = "BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY",
                         .present = "TEXT COLLATE \"C\"", .index_in_namespace = false,
                         .table_options = ""},
        .catalogue_types = kCatalogueTypes,
        .raw = {.quotes = "'\"",
                .backslash_escapes = false,
                .escape_strings = true,
                .dollar_quotes = true,
                .bracket_idents = false,
                .hash_comments = false,
                .dash_comment_needs_space = false,
                .nested_comments = true},
        .returning = true,
        .append = "{} || {}",
        .lock_rows = " FOR UPDATE",
        .delete_from = "DELETE FROM ",
        .insert_replacing = insert_replacing_on_conflict,
        .upsert = upsert_on_conflict,
        .update_one = update_one_from_copy,
    },
    {
        .name = "sqlite",
        .spellings = {"sqlite", "", ""},
        .quote = '"',
        .max_ident = 0,
        .ident_limit_in_bytes = true,
        .numbered_placeholders = false,
        .exact_number_compare = true,
        .double_param = "{}",
        .regex = "{} REGEXP {}",
        .regex_ci = "",
        .regex_cs_flag = "",
        .regex_ci_flag = "",
        // The host's REGEXP function decides; Python's re refuses option
        // groups after the start.
        .regex_dot = "",
        .regex_folds_ascii_only = false,
        .regex_option_groups = false,
        .present_test = "instr(COALESCE({}.__present, ','), {}) > 0",
        .dollar_paths = true,
        .json_scalar = "json_extract({}, {})",
        .json_text = "({} -> {})",
        .json_type = "json_type({}, {})",
        .json_null = "'null'",
        .number_types = "'integer', 'real'",
        .string_type = "'text'",
        .boolean_types = "'true', 'false'",
        .json_number = "json_extract({}, {})",
        .json_integer = "json_extract({}, {})",
        .json_string = "json_extract({}, {})",
        .json_match = "json_extract({}, {})",
        .json_boolean = "json_extract({}, {})",
        .json_eq = "json({}) {} json({})",
        .array_contains = array_contains_by_json_each,
        .ascending = " ASC",
        .descending = " DESC",
        .no_limit = "-1",
        .json_group_key = json_group_key_as_value,
        .json_key_text = "{}",
        .json_key_having = "{}",
        .min_boolean = "MIN({})",
        .max_boolean = "MAX({})",
        .column_types = {.text = "TEXT", .integer = "INTEGER", .floating = "REAL", .boolean = "INTEGER",
                         .json = "TEXT", .identity = "INTEGER PRIMARY KEY", .present = "TEXT",
                         .index_in_namespace = true, .table_options = ""},
        .catalogue_types = kCatalogueTypes,
        .raw = {.quotes = "'\"`",
                .backslash_escapes = false,
                .escape_strings = false,
                .dollar_quotes = false,
                .bracket_idents = true,
                .hash_comments = false,
                .dash_comment_needs_space = false,
                .nested_comments = false},
        .returning = true,
        .append = "{} || {}",
        .lock_rows = "",
        .delete_from = "DELETE FROM ",
        .insert_replacing = insert_replacing_on_conflict,
        .upsert = upsert_on_conflict,
        .update_one = update_one_read_first,
    },
}};

// Counts how many next_scalar steps consume the text, one per loop round; quote_ident uses this as
// the length when the backend's limit counts characters rather than bytes (MySQL here).
size_t scalar_count(std::string_view text) {
  size_t count = 0;
  for (size_t pos = 0; pos < text.size(); ++count) next_scalar(text, pos);
  return count;
}

// The type name upper-cased, without what parentheses enclose.
std::string type_name_of(std::string_view column_type) {
  // Traced: "numeric(10,2) unsigned" gives "NUMERIC UNSIGNED", and "enum('int','x')" gives "ENUM",
  // so a quoted member such as 'int' can never hit the INT rule.
  std::string out;
  out.reserve(column_type.size());
  int depth = 0;
  for (char c : column_type) {
    if (c == '(') {
      ++depth;
    } else if (c == ')') {
      // A ")" with no open "(" leaves depth at 0 instead of going negative, so the text after it
      // still counts as outside parentheses.
      depth = depth > 0 ? depth - 1 : 0;
    } else if (depth == 0) {
      // ASCII-only upper-casing: every other byte, UTF-8 bytes included, passes unchanged.
      out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    }
  }
  return out;
}

}  // namespace

// No range check: each Backend value must have its entry at the same index.
const Dialect& dialect(Backend backend) { return kDialects[static_cast<size_t>(backend)]; }

Backend parse_backend(std::string_view name) {
  // Lower-cased once, so "PG", "Postgresql" and "SQLite" all match their spellings.
  const std::string lower = ascii_lower(name);
  for (size_t i = 0; i < kDialects.size(); ++i) {
    const auto& spellings = kDialects[i].spellings;
    // The emptiness test matters: an empty name would otherwise find MySQL's "" padding slot and
    // read as MySQL; with it, "" is refused.
    if (!lower.empty() && std::find(spellings.begin(), spellings.end(), lower) != spellings.end()) {
      return static_cast<Backend>(i);
    }
  }
  // E.g. "oracle" reaches here and the message repeats "oracle" as given.
  throw CoreError(format_message(kUnsupportedBackend, {name}), ErrorKind::Unsupported);
}

std::string quote_ident(Backend backend, std::string_view name) {
  const Dialect& d = dialect(backend);
  if (name.find('\0') != std::string_view::npos) fail(kIdentNul);
  // Length is measured on the unquoted name, so quotes doubled below never count. A 64-byte ASCII
  // name passes MySQL's 64-character limit but fails PostgreSQL's 63 bytes; SQLite's 0 skips the
  // check.
  if (d.max_ident > 0) {
    const size_t length = d.ident_limit_in_bytes ? name.size() : scalar_count(name);
    if (length > d.max_ident) fail(kIdentTooLong, {name, d.name, std::to_string(d.max_ident)});
  }
  std::string out;
  // Room for the name and both quotes; a name holding quote characters grows past it, one extra
  // byte per quote.
  out.reserve(name.size() + 2);
  out.push_back(d.quote);
  // Fast path: with no quote character inside, the name is copied whole.
  if (name.find(d.quote) == std::string_view::npos) {
    out.append(name);
  } else {
    for (char c : name) {
      out.push_back(c);
      // Each quote character is written twice: on MySQL a`b becomes `a``b`, on PostgreSQL and
      // SQLite a"b becomes "a""b".
      if (c == d.quote) out.push_back(c);
    }
  }
  out.push_back(d.quote);
  return out;
}

std::string qualified_table(Backend backend, const std::optional<std::string>& ns, std::string_view table) {
  // An absent or empty namespace gives the bare quoted table. Otherwise each part is quoted and
  // length-checked on its own: namespace app and table users on PostgreSQL give "app"."users".
  if (!ns || ns->empty()) return quote_ident(backend, table);
  return concat({quote_ident(backend, *ns), ".", quote_ident(backend, table)});
}

std::string tname(Backend backend, const Schema& schema) {
  // Both parts pass through quote_ident, so a namespace or collection name holding NUL or over the
  // limit is refused here.
  return qualified_table(backend, schema.namespace_, schema.collection);
}

std::string order_item(Backend backend, std::string_view expression, bool descending) {
  const Dialect& d = dialect(backend);
  // The suffix comes from the entry: on PostgreSQL, score descending gives "score DESC NULLS
  // LAST"; on MySQL and SQLite, "score DESC".
  return concat({expression, descending ? d.descending : d.ascending});
}

std::string_view field_type_of_column(Backend backend, std::string_view column_type) {
  // Upper-casing first makes matching case-insensitive: "int4range" is read as INT4RANGE.
  const std::string upper = type_name_of(column_type);
  // Rules are tried in table order and the first substring hit wins. INT4RANGE contains INT, but
  // RANGE comes earlier, so it is "string". POINT contains INT too and stops at POINT. INTEGER[]
  // hits "[]" first and is "array". TIMESTAMP contains TIME and is "date", and BIGINT is "number".
  for (const CatalogueType& rule : dialect(backend).catalogue_types) {
    if (upper.find(rule.contains) != std::string::npos) return rule.field_type;
  }
  // A type that no rule names, such as VARCHAR, TEXT or BLOB, falls through to here.
  return "string";
}

}  // namespace velmora
