#pragma once
// The relational backends the SQL translation targets and everything in
// which they differ. Each backend is one entry of one table: its text rules
// (quoting, placeholders, JSON expressions, ordering, paging), its flags,
// its types, and the functions for the statements whose structure differs
// between backends. Translators read the entry; none of them branches on
// the backend itself, so a new backend is one more entry.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dialect/fragment.hpp"
#include "types.hpp"

namespace velmora {

struct CommandTarget;
struct Schema;
struct UpsertRow;

enum class Backend : uint8_t { MySql, Postgres, Sqlite };

// The JSON type a typed read of a nested JSON value keeps.
enum class JsonKind : uint8_t { Number, String, Boolean };

// The column types of the storage convention, by the kind of value a field
// stores.
struct ColumnTypes {
  std::string_view text;
  std::string_view integer;
  std::string_view floating;  // also what averages are cast to
  std::string_view boolean;
  std::string_view json;  // "array" and "object" fields, as JSON text
  // Creating tables: "_id" numbered by the database, the "__present" list,
  // and where a namespaced index is named (SQLite names the attached
  // database on the index and leaves the table bare).
  std::string_view identity;
  std::string_view present;
  bool index_in_namespace;
  // After a CREATE TABLE's column list; "{}" is the byte-order collation
  // without padding that text columns take. Empty: the column types say it.
  std::string_view table_options;
};

// A column type of the backend's catalogue read back as a field type: the
// first rule whose text the upper-cased type contains decides.
struct CatalogueType {
  std::string_view contains;
  std::string_view field_type;
};

// How the backend reads SQL text a host writes itself: the spans that are
// literals, quoted identifiers or comments, inside which ":name" is text.
struct RawLexis {
  std::string_view quotes;  // each opens a span closed by the same character; doubled inside, it is itself
  bool backslash_escapes;  // inside '...' and "...", a backslash escapes the next character
  bool escape_strings;  // E'...' takes backslash escapes
  bool dollar_quotes;  // $tag$ ... $tag$
  bool bracket_idents;  // [ ... ]
  bool hash_comments;  // # to the end of the line
  bool dash_comment_needs_space;  // "--" opens a comment only before whitespace or the end
  bool nested_comments;  // /* ... */ nest
};

struct Dialect {
  std::string_view name;  // in translation results and messages
  std::array<std::string_view, 3> spellings;  // the names it is chosen by, lower-case
  char quote;  // identifier quote, doubled inside a name
  size_t max_ident;  // longest identifier the server keeps intact; 0: no limit
  bool ident_limit_in_bytes;  // the limit counts bytes (else characters)
  bool numbered_placeholders;  // $1, $2, ... instead of ?

  // Conditions.
  bool exact_number_compare;  // an integer meets a double parameter exactly
  std::string_view double_param;  // {placeholder}: a bound double
  std::string_view regex;  // {column} {placeholder}
  std::string_view regex_ci;  // empty: case-insensitive matching has no form
  // Put before the pattern: the case rule inline, so that the column's
  // collation does not decide it.
  std::string_view regex_cs_flag;
  std::string_view regex_ci_flag;
  // How a pattern is rewritten to mean what it means in the document
  // database: what "." becomes (empty: kept), whether case-insensitive
  // matching folds only ASCII letters (the others are spelled out), and
  // whether option groups such as "(?i)" inside a pattern are read alike.
  std::string_view regex_dot;
  bool regex_folds_ascii_only;
  bool regex_option_groups;
  std::string_view present_test;  // {alias} {placeholder}: the framed key is in "__present"

  // JSON columns.
  bool dollar_paths;  // JSON paths as $.a.b (else {a,b})
  std::string_view json_scalar;  // {column} {path}: a nested value read as a scalar
  std::string_view json_text;  // {column} {path}: a nested value as JSON text
  std::string_view json_type;  // {column} {path}: the type name of a nested value
  std::string_view json_null;  // the type name json_type gives a JSON null
  std::string_view number_types;  // type names of numbers, as an IN list
  std::string_view string_type;
  std::string_view boolean_types;  // as an IN list
  std::string_view json_number;  // {column} {path}: a nested number as a number
  // {column} {path}: a nested number compared exactly with an integer
  // (64-bit integers beyond 2^53 stay apart).
  std::string_view json_integer;
  std::string_view json_string;  // {column} {path}: a nested string compared by bytes, without padding
  std::string_view json_match;  // {column} {path}: a nested string as text a pattern can match
  std::string_view json_boolean;  // {column} {path}: a nested boolean as a boolean
  std::string_view json_eq;  // {column} {operator} {placeholder}: whole-value equality
  // Whether a JSON array column holds the scalar, compared by JSON type as
  // well as by value.
  Fragment (*array_contains)(std::string_view column, const JsonValue& scalar);

  // Reading.
  std::string_view ascending;  // ORDER BY suffixes that put nulls first ascending,
  std::string_view descending;  // last descending, as the document database does
  std::string_view no_limit;  // the LIMIT that stands for none before an OFFSET; empty: OFFSET alone

  // Grouping.
  // A value inside a JSON column as one group key (column, path literal):
  // values the document database groups together (1 and 1.0; a missing
  // value and null) are equal, values of different JSON types are not.
  std::string (*json_group_key)(std::string_view column, std::string_view path);
  std::string_view json_key_text;  // {key}: that key read back as JSON text or a number
  std::string_view json_key_having;  // {key}: that key as HAVING may read it
  std::string_view min_boolean;  // {column}: the smallest of boolean values (false before true)
  std::string_view max_boolean;  // {column}: the largest

  // Types.
  ColumnTypes column_types;
  std::span<const CatalogueType> catalogue_types;

  // A host's own SQL.
  RawLexis raw;

  // Writes.
  bool returning;  // INSERT and UPDATE ... RETURNING hand back the written row
  std::string_view append;  // {text} {text}: concatenation
  std::string_view lock_rows;  // appended to a SELECT that picks the row a write will change
  std::string_view delete_from;  // the head of a DELETE of the rows of the table aliased t
  // insertMany with "upsertById": a row whose "_id" is stored replaces that
  // row whole.
  std::vector<SqlStmt> (*insert_replacing)(Backend backend, const CommandTarget& target,
                                           const std::vector<std::string>& columns, const JsonArray& docs);
  // findOneAndUpdate with "upsert": the row the key pairs name is updated,
  // or the row is inserted.
  std::vector<SqlStmt> (*upsert)(Backend backend, const CommandTarget& target, const JsonValue& keys,
                                 UpsertRow&& row, const JsonValue& update, bool before);
  // findOneAndUpdate: the first matching row is updated and handed back as
  // it was before or after.
  std::vector<SqlStmt> (*update_one)(Backend backend, const CommandTarget& target, const JsonValue& filter,
                                     const JsonValue& update, bool before);
};

const Dialect& dialect(Backend backend);

inline std::string_view backend_name(Backend backend) { return dialect(backend).name; }

// Reads a backend name in any ASCII letter case ("pg" and "postgresql" name
// PostgreSQL). Anything else fails with the unsupported-backend message,
// which repeats the name as given.
Backend parse_backend(std::string_view name);

// Quotes an identifier by the backend's rule. Names that no quoting makes
// safe (a NUL byte) or that the server would cut short are refused.
std::string quote_ident(Backend backend, std::string_view name);
std::string qualified_table(Backend backend, const std::optional<std::string>& ns, std::string_view table);
// The schema's table, qualified by its namespace.
std::string tname(Backend backend, const Schema& schema);

// An ORDER BY item that puts nulls where the document database does: first
// ascending, last descending.
std::string order_item(Backend backend, std::string_view expression, bool descending);

// The field type of a catalogue column type ("string" when no rule matches).
// Modifiers in parentheses (lengths, precisions, the members of an ENUM)
// are not read: they never change what the column stores.
std::string_view field_type_of_column(Backend backend, std::string_view column_type);

}  // namespace velmora
