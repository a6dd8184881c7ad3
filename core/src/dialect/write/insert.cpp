#include "dialect/write/insert.hpp"

#include <algorithm>
#include <set>

#include "dialect/select.hpp"
#include "dialect/write.hpp"
#include "error.hpp"
#include "schema/definition.hpp"
#include "text.hpp"

namespace velmora {
namespace {

constexpr std::string_view kNoDocs = "insertMany 无文档";
constexpr std::string_view kNoColumns = "insertMany 无标量可写字段";
constexpr std::string_view kRepeatedId = "insertMany（upsertById）中 _id {} 出现多次：同一行无法在一次写入中替换两次，拒绝翻译";

bool has_column(const std::vector<std::string>& columns, std::string_view name) {
  return std::find(columns.begin(), columns.end(), name) != columns.end();
}

bool has_id(const JsonValue& doc) { return non_null(member(doc, "_id")) != nullptr; }

// "_id" goes first when a document brings one that the field table did
// not list; "__present" always closes the list.
void complete_columns(std::vector<std::string>& columns, bool any_id) {
  if (any_id && !has_column(columns, "_id")) columns.insert(columns.begin(), "_id");
  columns.emplace_back("__present");
}

// The placeholders of one row, missing values bound as null; `named` gives
// each its column's name, for a row read as a derived table.
std::string bind_cells(Binder& binder, const Schema& schema, const std::vector<std::string>& columns,
                       const JsonValue& doc, bool named) {
  std::string cells;
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) cells += ", ";
    const std::string& col = columns[i];
    if (col == "__present") {
      cells += binder.bind(present_value(schema, doc));
    } else {
      const JsonValue* value = member(doc, col);
      cells += binder.bind(value != nullptr ? bind_value(schema, col, *value) : JsonValue(nullptr));
    }
    if (named) cells += concat({" AS ", quote_ident(binder.backend(), col)});
  }
  return cells;
}

std::string bind_row(Binder& binder, const Schema& schema, const std::vector<std::string>& columns,
                     const JsonValue& doc) {
  return concat({"(", bind_cells(binder, schema, columns, doc, false), ")"});
}

// The incoming documents as a derived table "n" with one column per column.
std::string incoming_rows(Binder& binder, const Schema& schema, const std::vector<std::string>& columns,
                          const JsonArray& docs) {
  std::string rows = "(";
  for (size_t i = 0; i < docs.size(); ++i) {
    rows += i == 0 ? "SELECT " : " UNION ALL SELECT ";
    rows += bind_cells(binder, schema, columns, docs[i], i == 0);
  }
  rows += ") AS n";
  return rows;
}

// What replaces a stored row: every incoming column but "_id", read by
// `incoming`, and NULL for the declared fields no incoming row names, so
// nothing of the old row stays. `prefix` qualifies the assigned columns.
template <class Incoming>
std::string replacing_assignments(Backend backend, const Schema& schema, const std::vector<std::string>& columns,
                                  std::string_view prefix, Incoming incoming) {
  std::string assignments;
  auto assign = [&](const std::string& column, const std::string& value) {
    if (!assignments.empty()) assignments += ", ";
    assignments += concat({prefix, quote_ident(backend, column), " = ", value});
  };
  for (const auto& col : columns) {
    if (col != "_id") assign(col, incoming(col));
  }
  for (const auto& [name, field] : schema.fields) {
    if (name != "_id" && !has_column(columns, name)) assign(name, "NULL");
  }
  return assignments;
}

// Two documents with one id would make the row's final state depend on the
// backend (an error, the last one, either one).
void check_distinct_ids(const JsonArray& docs) {
  std::set<std::string> seen;
  for (const JsonValue& doc : docs) {
    const JsonValue* id = non_null(member(doc, "_id"));
    if (id != nullptr && !seen.insert(json_text(*id)).second) fail(kRepeatedId, {json_text(*id)});
  }
}

// MySQL's ON DUPLICATE KEY UPDATE fires on a clash with any unique key: a
// document whose other unique column matches another row would overwrite
// that row. Rows whose "_id" is stored are replaced through a join on
// "_id", the others inserted; a clash on any other key then fails, as on
// the backends whose conflict clause names "_id".
std::vector<SqlStmt> replace_by_id_in_two_steps(Backend backend, const CommandTarget& target,
                                                const std::vector<std::string>& columns, const JsonArray& docs) {
  const Schema& schema = target.schema;
  const std::string id = quote_ident(backend, "_id");
  const std::string assignments = replacing_assignments(
      backend, schema, columns, "t.", [&](const std::string& col) { return concat({"n.", quote_ident(backend, col)}); });
  // Both statements read the same rows; MySQL's placeholders are positional
  // and unnumbered, so the rows are bound once and their parameters shared.
  Binder binder(backend);
  const std::string rows = incoming_rows(binder, schema, columns, docs);
  SqlStmt update;
  update.text = concat({"UPDATE ", target.table, " AS t JOIN ", rows, " ON t.", id, " = n.", id, " SET ", assignments});
  update.params = binder.params();
  update.is_write = true;
  SqlStmt insert;
  insert.text = concat({"INSERT INTO ", target.table, " (", quote_join(backend, columns), ") SELECT ",
                        quote_join(backend, columns, "n."), " FROM ", rows, " WHERE NOT EXISTS (SELECT 1 FROM ",
                        target.table, " AS t WHERE t.", id, " = n.", id, ")"});
  insert.params = std::move(binder.params());
  insert.is_write = true;
  std::vector<SqlStmt> out;
  out.push_back(std::move(update));
  out.push_back(std::move(insert));
  return out;
}

// Every key must name a column: one without would be lost without a word,
// and an owner rule could no longer find the document's "createdBy".
void check_document_keys(const Schema& schema, const JsonValue& doc) {
  if (!doc.is_object()) return;
  for (const auto& [key, value] : doc.get_ref<const JsonObject&>()) check_written_field(schema, key);
}

std::string insert_head(Backend backend, const CommandTarget& target, const std::vector<std::string>& columns) {
  return concat({"INSERT INTO ", target.table, " (", quote_join(backend, columns), ") VALUES "});
}

}  // namespace

std::string present_value(const Schema& schema, const JsonValue& doc) {
  std::vector<std::string_view> keys;
  if (doc.is_object()) {
    for (const auto& [key, value] : doc.get_ref<const JsonObject&>()) {
      if (key != "_id" && schema.field(key) == nullptr) continue;
      check_written_field(schema, key);
      keys.push_back(key);
    }
  }
  // The database assigns an auto-increment id: the stored document has one.
  if (schema.id_is_autoincrement() && member(doc, "_id") == nullptr) {
    keys.insert(std::lower_bound(keys.begin(), keys.end(), std::string_view("_id")), "_id");
  }
  return present_list(keys);
}

std::vector<std::string> writable_cols(const Schema& schema, const JsonValue& doc) {
  std::vector<std::string> out;
  for (const auto& [name, field] : schema.fields) {
    if (non_null(member(doc, name)) != nullptr) out.push_back(name);
  }
  return out;
}

std::vector<std::string> writable_cols_union(const Schema& schema, const JsonArray& docs) {
  std::vector<std::string> out;
  for (const auto& [name, field] : schema.fields) {
    const bool any = std::any_of(docs.begin(), docs.end(),
                                 [&](const JsonValue& doc) { return non_null(member(doc, name)) != nullptr; });
    if (any) out.push_back(name);
  }
  return out;
}

SqlStmt build_insert(Backend backend, const CommandTarget& target, const JsonValue& doc) {
  const Schema& schema = target.schema;
  check_document_keys(schema, doc);
  std::vector<std::string> columns = writable_cols(schema, doc);
  complete_columns(columns, has_id(doc));
  Binder binder(backend);
  SqlStmt stmt;
  stmt.text = insert_head(backend, target, columns) + bind_row(binder, schema, columns, doc);
  // The database assigns the id: hand it back where the backend can.
  if (dialect(backend).returning && !has_column(columns, "_id") && schema.id_is_autoincrement()) {
    stmt.text += concat({" RETURNING ", quote_ident(backend, "_id")});
  }
  stmt.params = std::move(binder.params());
  stmt.is_write = true;
  return stmt;
}

std::vector<SqlStmt> build_insert_many(Backend backend, const CommandTarget& target, const JsonValue& docs,
                                       bool upsert_by_id) {
  if (!docs.is_array() || docs.empty()) fail(kNoDocs);
  const Schema& schema = target.schema;
  const JsonArray& list = docs.get_ref<const JsonArray&>();
  for (const JsonValue& doc : list) check_document_keys(schema, doc);
  if (upsert_by_id) check_distinct_ids(list);
  std::vector<std::string> columns = writable_cols_union(schema, list);
  complete_columns(columns, std::any_of(list.begin(), list.end(), has_id));
  if (columns.size() == 1) fail(kNoColumns);
  const bool names_id = has_column(columns, "_id");
  if (upsert_by_id && names_id && !dialect(backend).names_conflict_target) {
    return replace_by_id_in_two_steps(backend, target, columns, list);
  }
  Binder binder(backend);
  std::string text = insert_head(backend, target, columns);
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) text += ", ";
    text += bind_row(binder, schema, columns, list[i]);
  }
  // Without any "_id" no stored row can be replaced: a plain insert, which
  // on MySQL also keeps a clash on another unique key an error.
  const bool replace = upsert_by_id && (names_id || dialect(backend).names_conflict_target);
  SqlStmt stmt;
  stmt.text = replace ? with_conflict_override(backend, schema, std::move(text), columns) : std::move(text);
  stmt.params = std::move(binder.params());
  stmt.is_write = true;
  return {std::move(stmt)};
}

std::string with_conflict_override(Backend backend, const Schema& schema, std::string text,
                                   const std::vector<std::string>& columns) {
  const Dialect& d = dialect(backend);
  const std::string assignments = replacing_assignments(backend, schema, columns, "", [&](const std::string& col) {
    return format_message(d.inserted_value, {quote_ident(backend, col)});
  });
  const std::string id = quote_ident(backend, "_id");
  return text + (d.names_conflict_target ? format_message(d.upsert, {id, assignments})
                                         : format_message(d.upsert, {assignments}));
}

}  // namespace velmora
