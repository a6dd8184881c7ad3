#include "dialect/write/insert.hpp"

#include <algorithm>

#include "dialect/select.hpp"
#include "dialect/write.hpp"
#include "error.hpp"
#include "schema/definition.hpp"
#include "text.hpp"

namespace velmora {
namespace {

constexpr std::string_view kNoDocs = "insertMany 无文档";
constexpr std::string_view kNoColumns = "insertMany 无标量可写字段";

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

// One row of placeholders; missing values bind null.
std::string bind_row(Binder& binder, const Schema& schema, const std::vector<std::string>& columns,
                     const JsonValue& doc) {
  std::string row = "(";
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) row += ", ";
    const std::string& col = columns[i];
    if (col == "__present") {
      row += binder.bind(present_value(schema, doc));
      continue;
    }
    const JsonValue* value = member(doc, col);
    row += binder.bind(value != nullptr ? bind_value(schema, col, *value) : JsonValue(nullptr));
  }
  row.push_back(')');
  return row;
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

SqlStmt build_insert_many(Backend backend, const CommandTarget& target, const JsonValue& docs, bool upsert_by_id) {
  if (!docs.is_array() || docs.empty()) fail(kNoDocs);
  const Schema& schema = target.schema;
  const JsonArray& list = docs.get_ref<const JsonArray&>();
  for (const JsonValue& doc : list) check_document_keys(schema, doc);
  std::vector<std::string> columns = writable_cols_union(schema, list);
  complete_columns(columns, std::any_of(list.begin(), list.end(), has_id));
  if (columns.size() == 1) fail(kNoColumns);
  Binder binder(backend);
  std::string text = insert_head(backend, target, columns);
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) text += ", ";
    text += bind_row(binder, schema, columns, list[i]);
  }
  SqlStmt stmt;
  stmt.text = upsert_by_id ? with_conflict_override(backend, schema, std::move(text), columns) : std::move(text);
  stmt.params = std::move(binder.params());
  stmt.is_write = true;
  return stmt;
}

std::string with_conflict_override(Backend backend, const Schema& schema, std::string text,
                                   const std::vector<std::string>& columns) {
  const Dialect& d = dialect(backend);
  std::string assignments;
  auto assign = [&](std::string_view column, std::string_view value) {
    if (!assignments.empty()) assignments += ", ";
    assignments += concat({quote_ident(backend, column), " = ", value});
  };
  for (const auto& col : columns) {
    if (col != "_id") assign(col, format_message(d.inserted_value, {quote_ident(backend, col)}));
  }
  // Columns no incoming row names are cleared: the stored row is replaced,
  // not merged with the one before it.
  for (const auto& [name, field] : schema.fields) {
    if (name != "_id" && !has_column(columns, name)) assign(name, "NULL");
  }
  const std::string id = quote_ident(backend, "_id");
  return text + (d.names_conflict_target ? format_message(d.upsert, {id, assignments})
                                         : format_message(d.upsert, {assignments}));
}

}  // namespace velmora
