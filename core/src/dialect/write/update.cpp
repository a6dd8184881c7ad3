#include "dialect/write/update.hpp"

#include <algorithm>

#include "dialect/select.hpp"
#include "dialect/write.hpp"
#include "error.hpp"
#include "schema/definition.hpp"
#include "text.hpp"

namespace velmora {
namespace {

constexpr std::string_view kUpdateNotObject = "update 必须是对象";
constexpr std::string_view kNothingToUpdate = "没有提供要更新的字段";
constexpr std::string_view kUnsupportedOperator = "translate: 不支持的操作符 {}（写路径仅支持 $set/$inc/$unset）";
constexpr std::string_view kIncJson = "SQL 后端不支持对 object/array 字段 \"{}\" 执行 $inc（JSON 列无法数值自增）";
constexpr std::string_view kIncBool = "SQL 后端不支持对布尔字段 \"{}\" 执行 $inc（文档数据库同样拒绝）";
constexpr std::string_view kIncNotNumber = "$inc 需要数值（字段 \"{}\"）：拒绝翻译";
constexpr std::string_view kIdImmutable = "update 不能修改 _id（文档 id 不可变）：拒绝翻译";
constexpr std::string_view kFieldConflict = "update 对字段 \"{}\" 同时使用了 {} 与 {}：同一列只能赋值一次，拒绝翻译";
constexpr std::string_view kUpdateAll = "updateMany 没有更新条件：拒绝生成改写整表的语句";

// The new "__present" list: unset keys removed, set keys removed and
// appended, so that each key is listed once however often it is set. The
// empty list (",,") is worked on as "," so that keys join without doubled
// commas, and turns back into ",," when nothing is left. Keys are bound.
std::string present_assignment(Binder& binder, const std::vector<std::string>& unset_keys,
                               const std::vector<std::string>& set_keys, std::string_view current) {
  const Dialect& d = dialect(binder.backend());
  std::string list = concat({"COALESCE(NULLIF(", current, ", ',,'), ',')"});
  auto remove = [&](const std::string& key) {
    list = concat({"REPLACE(", list, ", ", binder.bind(framed_key(key)), ", ',')"});
  };
  for (const auto& key : unset_keys) remove(key);
  for (const auto& key : set_keys) {
    remove(key);
    list = format_message(d.append, {list, binder.bind(key + ",")});
  }
  return concat({quote_ident(binder.backend(), "__present"), " = COALESCE(NULLIF(", list, ", ','), ',,')"});
}

// The id of the first row the filter matches, as a scalar subquery. The
// order makes every statement that asks pick the same row.
std::string first_match(Binder& binder, const CommandTarget& target, const JsonValue& filter) {
  const std::string id = quote_ident(binder.backend(), "_id");
  const std::string where = where_of(binder, target.schema, filter);
  return concat({"(SELECT t.", id, " FROM ", target.table, " t", where, " ORDER BY t.", id, " LIMIT 1",
                 dialect(binder.backend()).lock_rows, ")"});
}

SqlStmt select_columns(Backend backend, const CommandTarget& target, const std::vector<std::string>& columns,
                       std::string_view where, JsonArray params, bool lock) {
  SqlStmt stmt;
  stmt.text = concat({"SELECT ", quote_join(backend, columns, "t."), " FROM ", target.table, " t", where,
                      lock ? dialect(backend).lock_rows : ""});
  stmt.params = std::move(params);
  stmt.row_shape = returning_shape(target.schema, columns);
  return stmt;
}

SqlStmt update_stmt(const CommandTarget& target, const std::vector<std::string>& assignments, std::string_view rest,
                    JsonArray params) {
  SqlStmt stmt;
  stmt.text = concat({"UPDATE ", target.table, " AS t SET ", comma_join(assignments), rest});
  stmt.params = std::move(params);
  stmt.is_write = true;
  return stmt;
}

// Without RETURNING the row's id is kept in a session variable: the update
// and the reads around it address that row even when the update changes
// the fields the filter named.
std::vector<SqlStmt> one_row_by_variable(Backend backend, const CommandTarget& target, const JsonValue& filter,
                                         const JsonValue& update, bool before) {
  const Dialect& d = dialect(backend);
  const std::vector<std::string> columns = returning_cols(target.schema);
  const std::string by_row = concat({" WHERE t.", quote_ident(backend, "_id"), " = ", d.row_variable});
  Binder binder(backend);
  const std::vector<std::string> assignments = build_assignments(binder, target.schema, update, "");
  if (assignments.empty()) fail(kNothingToUpdate);
  Binder pick(backend);
  SqlStmt remember;
  remember.text = concat({"SET ", d.row_variable, " = ", first_match(pick, target, filter)});
  remember.params = std::move(pick.params());
  std::vector<SqlStmt> out;
  out.push_back(std::move(remember));
  if (before) out.push_back(select_columns(backend, target, columns, by_row, {}, false));
  out.push_back(update_stmt(target, assignments, by_row, std::move(binder.params())));
  if (!before) out.push_back(select_columns(backend, target, columns, by_row, {}, false));
  return out;
}

}  // namespace

std::vector<std::string> build_assignments(Binder& binder, const Schema& schema, const JsonValue& update,
                                           std::string_view qualifier) {
  if (!update.is_object()) fail(kUpdateNotObject);
  if (update.empty()) fail(kNothingToUpdate);
  const Backend backend = binder.backend();
  auto read = [&](std::string_view name) {
    const std::string quoted = quote_ident(backend, name);
    return qualifier.empty() ? quoted : concat({qualifier, ".", quoted});
  };
  std::vector<std::string> out;
  std::vector<std::string> set_keys;
  std::vector<std::string> unset_keys;
  std::vector<std::pair<std::string_view, std::string_view>> written;  // field, operator
  for (const auto& [op, fields] : update.get_ref<const JsonObject&>()) {
    if (op != "$inc" && op != "$set" && op != "$unset" && op != "$setOnInsert") fail(kUnsupportedOperator, {op});
    if (op == "$setOnInsert" || !fields.is_object()) continue;
    for (const auto& [field, value] : fields.get_ref<const JsonObject&>()) {
      // A null in update data means "not given", as the planner reads it.
      if (op == "$set" && value.is_null()) continue;
      if (field == "_id") fail(kIdImmutable);
      // A field without a column is never stored: removing it is done.
      const bool no_column = field.find('.') == std::string::npos && schema.field(field) == nullptr;
      if (op == "$unset" && no_column) continue;
      check_written_field(schema, field);
      auto seen = std::find_if(written.begin(), written.end(), [&](const auto& w) { return w.first == field; });
      if (seen != written.end()) fail(kFieldConflict, {field, seen->second, op});
      written.emplace_back(field, op);
      const std::string column = quote_ident(backend, field);
      if (op == "$inc") {
        if (is_json_field(schema, field)) fail(kIncJson, {field});
        if (field_is_bool(schema, field)) fail(kIncBool, {field});
        if (!value.is_number()) fail(kIncNotNumber, {field});
        check_column_value(schema, field, value);
        out.push_back(concat({column, " = COALESCE(", read(field), ", 0) + ", binder.bind(value)}));
        set_keys.push_back(field);
      } else if (op == "$set") {
        out.push_back(concat({column, " = ", binder.bind(bind_value(schema, field, value))}));
        set_keys.push_back(field);
      } else {
        out.push_back(column + " = NULL");
        unset_keys.push_back(field);
      }
    }
  }
  if (!set_keys.empty() || !unset_keys.empty()) {
    out.push_back(present_assignment(binder, unset_keys, set_keys, read("__present")));
  }
  return out;
}

SqlStmt translate_update_many(Backend backend, const CommandTarget& target, const JsonValue& filter,
                              const JsonValue& update) {
  std::optional<SqlStmt> stmt = update_rows(backend, target, filter, update);
  if (!stmt) fail(kNothingToUpdate);
  return std::move(*stmt);
}

std::optional<SqlStmt> update_rows(Backend backend, const CommandTarget& target, const JsonValue& filter,
                                   const JsonValue& update) {
  Binder binder(backend);
  const std::vector<std::string> assignments = build_assignments(binder, target.schema, update, "");
  if (assignments.empty()) return std::nullopt;
  const std::string where = where_of(binder, target.schema, filter);
  // The planner refuses blank conditions; a condition that still renders to
  // nothing must not become an update of every row.
  if (where.empty()) fail(kUpdateAll);
  return update_stmt(target, assignments, where, std::move(binder.params()));
}

std::vector<SqlStmt> translate_find_one_and_update(Backend backend, const CommandTarget& target,
                                                   const JsonValue& filter, const JsonValue& update, bool before) {
  const Dialect& d = dialect(backend);
  if (!d.returning) return one_row_by_variable(backend, target, filter, update, before);
  const Schema& schema = target.schema;
  const std::vector<std::string> columns = returning_cols(schema);
  const std::string id = quote_ident(backend, "_id");
  Binder binder(backend);
  if (before && d.returning_from) {
    // The joined copy of the row is its state before the update.
    const std::vector<std::string> assignments = build_assignments(binder, schema, update, "t");
    if (assignments.empty()) fail(kNothingToUpdate);
    const std::string where = where_of(binder, schema, filter);
    std::string text = concat({"UPDATE ", target.table, " AS t SET ", comma_join(assignments), " FROM (SELECT ",
                               quote_join(backend, columns, "t."), " FROM ", target.table, " t", where,
                               " ORDER BY t.", id, " LIMIT 1", d.lock_rows, ") AS o WHERE t.", id, " = o.", id});
    return {write_with_returning(backend, schema, std::move(text), columns, std::move(binder.params()), "o.")};
  }
  const std::vector<std::string> assignments = build_assignments(binder, schema, update, "");
  if (assignments.empty()) fail(kNothingToUpdate);
  const std::string by_row = concat({" WHERE t.", id, " = ", first_match(binder, target, filter)});
  if (!before) {
    return {write_with_returning(backend, schema, concat({"UPDATE ", target.table, " AS t SET ", comma_join(assignments),
                                                          by_row}),
                                 columns, std::move(binder.params()))};
  }
  // RETURNING sees only the new row here: read the row first, in the same
  // transaction, then update that same row.
  Binder pick(backend);
  const std::string picked = concat({" WHERE t.", id, " = ", first_match(pick, target, filter)});
  std::vector<SqlStmt> out;
  out.push_back(select_columns(backend, target, columns, picked, std::move(pick.params()), false));
  out.push_back(update_stmt(target, assignments, by_row, std::move(binder.params())));
  return out;
}

SqlStmt write_with_returning(Backend backend, const Schema& schema, std::string text,
                             const std::vector<std::string>& columns, JsonArray params, std::string_view source) {
  SqlStmt stmt;
  stmt.text = concat({text, " RETURNING ", quote_join(backend, columns, source)});
  stmt.params = std::move(params);
  stmt.returning = columns;
  stmt.row_shape = returning_shape(schema, columns);
  stmt.is_write = true;
  return stmt;
}

SqlStmt read_back(Backend backend, const CommandTarget& target, const JsonValue& filter,
                  const std::vector<std::string>& columns, bool lock) {
  Binder binder(backend);
  const std::string where = where_of(binder, target.schema, filter);
  return select_columns(backend, target, columns, where, std::move(binder.params()), lock);
}

}  // namespace velmora
