#include "dialect/write/insert.hpp"

#include <algorithm>
#include <set>

#include "dialect/target.hpp"
#include "dialect/write.hpp"
#include "error.hpp"
#include "schema/definition.hpp"
#include "text.hpp"

namespace velmora {
namespace {

constexpr std::string_view kNoDocs = "insertMany 无文档";
constexpr std::string_view kNoColumns = "insertMany 无标量可写字段";
constexpr std::string_view kInsertedValue = "EXCLUDED.{}";
constexpr std::string_view kInsertNeedsId =
    "{} 的文档缺少 _id（该模型的 _id 不由数据库生成）：拒绝写入没有 _id 的行";
constexpr std::string_view kRepeatedId = "insertMany（upsertById）中 _id {} 出现多次：同一行无法在一次写入中替换两次，拒绝翻译";

bool has_column(const std::vector<std::string>& columns, std::string_view name) {
  return std::find(columns.begin(), columns.end(), name) != columns.end();
}

bool has_id(const JsonValue& doc) { return non_null(member(doc, "_id")) != nullptr; }

// A row without "_id" is a document no id condition can reach again, unless
// the database assigns the id.
void check_id_given(const Schema& schema, const JsonValue& doc, std::string_view kind) {
  if (!has_id(doc) && !schema.id_is_autoincrement()) fail(kInsertNeedsId, {kind});
}

// "_id" goes first when a document brings one that the field table did
// not list; "__present" always closes the list.
void complete_columns(std::vector<std::string>& columns, bool any_id) {
  if (any_id && !has_column(columns, "_id")) columns.insert(columns.begin(), "_id");
  columns.emplace_back("__present");
}

// The cells of one row, missing values bound as null; `named` gives each
// its column's name, for a row read as a derived table.
Fragment bound_cells(Backend backend, const Schema& schema, const std::vector<std::string>& columns,
                     const JsonValue& doc, bool named) {
  Fragment cells;
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) cells += ", ";
    const std::string& col = columns[i];
    if (col == "__present") {
      cells.bind(present_value(schema, doc));
    } else {
      const JsonValue* value = member(doc, col);
      cells.bind(value != nullptr ? bind_value(schema, col, *value) : JsonValue(nullptr));
    }
    if (named) cells += concat({" AS ", quote_ident(backend, col)});
  }
  return cells;
}

// The incoming documents as a derived table "n" with one column per column.
Fragment incoming_rows(Backend backend, const Schema& schema, const std::vector<std::string>& columns,
                       const JsonArray& docs) {
  Fragment rows("(");
  for (size_t i = 0; i < docs.size(); ++i) {
    rows += i == 0 ? "SELECT " : " UNION ALL SELECT ";
    rows += bound_cells(backend, schema, columns, docs[i], i == 0);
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

// Every key must name a column: one without would be lost without a word,
// and an owner rule could no longer find the document's "createdBy".
void check_document_keys(const Schema& schema, const JsonValue& doc) {
  if (!doc.is_object()) return;
  for (const auto& [key, value] : doc.get_ref<const JsonObject&>()) check_written_field(schema, key);
}

std::string insert_head(Backend backend, const CommandTarget& target, const std::vector<std::string>& columns) {
  return concat({"INSERT INTO ", target.table, " (", quote_join(backend, columns), ") VALUES "});
}

Fragment bound_row(Backend backend, const Schema& schema, const std::vector<std::string>& columns,
                   const JsonValue& doc) {
  return fill("({})", {bound_cells(backend, schema, columns, doc, false)});
}

// One multi-row INSERT of the documents.
Fragment insert_rows(Backend backend, const CommandTarget& target, const std::vector<std::string>& columns,
                     const JsonArray& docs) {
  Fragment sql(insert_head(backend, target, columns));
  for (size_t i = 0; i < docs.size(); ++i) {
    if (i > 0) sql += ", ";
    sql += bound_row(backend, target.schema, columns, docs[i]);
  }
  return sql;
}

SqlStmt write_statement(Backend backend, Fragment&& sql) {
  SqlStmt stmt = statement(backend, std::move(sql));
  stmt.is_write = true;
  return stmt;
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
  Fragment sql(insert_head(backend, target, columns));
  sql += bound_row(backend, schema, columns, doc);
  check_id_given(schema, doc, "insertOne");
  // The database assigns the id: hand it back where the backend can.
  if (dialect(backend).returning && !has_column(columns, "_id") && schema.id_is_autoincrement()) {
    sql += concat({" RETURNING ", quote_ident(backend, "_id")});
  }
  return write_statement(backend, std::move(sql));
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
  for (const JsonValue& doc : list) check_id_given(schema, doc, "insertMany");
  if (upsert_by_id) return dialect(backend).insert_replacing(backend, target, columns, list);
  return {write_statement(backend, insert_rows(backend, target, columns, list))};
}

std::vector<SqlStmt> insert_replacing_on_conflict(Backend backend, const CommandTarget& target,
                                                  const std::vector<std::string>& columns, const JsonArray& docs) {
  const std::string assignments =
      replacing_assignments(backend, target.schema, columns, "", [&](const std::string& col) {
        return format_message(kInsertedValue, {quote_ident(backend, col)});
      });
  Fragment sql = insert_rows(backend, target, columns, docs);
  sql += format_message(kOnConflictUpdate, {quote_ident(backend, "_id"), assignments});
  return {write_statement(backend, std::move(sql))};
}

// ON DUPLICATE KEY UPDATE fires on a clash with any unique key: a document
// whose other unique column matches another row would overwrite that row.
// Rows whose "_id" is stored are replaced through a join on "_id", the
// others inserted; a clash on any other key then fails, as on the backends
// whose conflict clause names "_id".
std::vector<SqlStmt> insert_replacing_in_two_steps(Backend backend, const CommandTarget& target,
                                                   const std::vector<std::string>& columns, const JsonArray& docs) {
  // Without any "_id" no stored row can be replaced: a plain insert, which
  // also keeps a clash on another unique key an error.
  if (!has_column(columns, "_id")) return {write_statement(backend, insert_rows(backend, target, columns, docs))};
  const std::string id = quote_ident(backend, "_id");
  const std::string assignments = replacing_assignments(
      backend, target.schema, columns, "t.",
      [&](const std::string& col) { return concat({"n.", quote_ident(backend, col)}); });
  // Both statements read the same incoming rows.
  Fragment rows = incoming_rows(backend, target.schema, columns, docs);
  Fragment update(concat({"UPDATE ", target.table, " AS t JOIN "}));
  update += rows;
  update += concat({" ON t.", id, " = n.", id, " SET ", assignments});
  Fragment insert(concat({"INSERT INTO ", target.table, " (", quote_join(backend, columns), ") SELECT ",
                          quote_join(backend, columns, "n."), " FROM "}));
  insert += std::move(rows);
  insert += concat({" WHERE NOT EXISTS (SELECT 1 FROM ", target.table, " AS t WHERE t.", id, " = n.", id, ")"});
  std::vector<SqlStmt> out;
  out.push_back(write_statement(backend, std::move(update)));
  out.push_back(write_statement(backend, std::move(insert)));
  return out;
}

}  // namespace velmora
