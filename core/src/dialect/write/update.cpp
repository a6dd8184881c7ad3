/*
 * Turns $set, $inc and $unset update documents into SQL and builds the "updateMany" statement and
 * each backend's way of doing "findOneAndUpdate". build_assignments makes one SET fragment per
 * written field and adds the "__present" upkeep last; the callers add a filter condition or a
 * one-row condition from first_match, which picks the matching row with the lowest "_id" under the
 * dialect's row lock. translate_find_one_and_update hands off through the dialect entry to one of
 * the update_one_* variants, and each returns its statements in the order they must run.
 */
#include "dialect/write/update.hpp"

#include <algorithm>

#include "dialect/column.hpp"
#include "dialect/target.hpp"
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

// Without RETURNING the row's id is kept in a session variable: the update
// and the reads around it address that row even when the update changes
// the fields the filter named.
constexpr std::string_view kRowVariable = "@__velmora_row";

// The new "__present" list: unset keys removed, set keys removed and
// appended, so that each key is listed once however often it is set. The
// empty list (",,") is worked on as "," so that keys join without doubled
// commas, and turns back into ",," when nothing is left. Keys are bound.
Fragment present_assignment(Backend backend, const std::vector<std::string>& unset_keys,
                            const std::vector<std::string>& set_keys, std::string_view current) {
  // The start of the list is never NULL or ",,": either becomes ",", so a removal or an append
  // always works on a list that opens and closes with a comma.
  const Dialect& d = dialect(backend);
  Fragment list(concat({"COALESCE(NULLIF(", current, ", ',,'), ',')"}));
  auto remove = [&](const std::string& key) {
    // Replacing ",k," by "," keeps the commas the neighbours share. For example, removing "a"
    // turns ",a,b," into ",b,".
    list = fill("REPLACE({}, {}, ',')", {std::move(list), bound(framed_key(key))});
  };
  for (const auto& key : unset_keys) remove(key);
  for (const auto& key : set_keys) {
    // Removing before appending keeps a key that is already listed from appearing twice. For
    // example, setting "b" on ",a,b," gives ",a," and then ",a,b,".
    remove(key);
    list = fill(d.append, {std::move(list), bound(key + ",")});
  }
  // A list left with no keys comes out as "," and is stored back as ",,".
  return fill("{} = COALESCE(NULLIF({}, ','), ',,')", {quote_ident(backend, "__present"), std::move(list)});
}

// The id of the first row the filter matches, as a scalar subquery. The
// order makes every statement that asks pick the same row.
Fragment first_match(Backend backend, const CommandTarget& target, const JsonValue& filter) {
  // When no row matches, the subquery yields NULL, and "t._id = NULL" matches no row, so nothing
  // is written.
  const std::string id = quote_ident(backend, "_id");
  Fragment out(concat({"(SELECT t.", id, " FROM ", target.table, " t"}));
  out += where_of(backend, target.schema, filter);
  out += concat({" ORDER BY t.", id, " LIMIT 1", dialect(backend).lock_rows, ")"});
  return out;
}

// " WHERE t._id = " the row `row` names.
Fragment by_row(Backend backend, Fragment&& row) {
  Fragment out(concat({" WHERE t.", quote_ident(backend, "_id"), " = "}));
  out += std::move(row);
  return out;
}

SqlStmt select_columns(Backend backend, const CommandTarget& target, const std::vector<std::string>& columns,
                       Fragment&& where, bool lock) {
  // Only this read's rows rebuild documents, so it gets a row shape and is not marked as a write.
  Fragment sql(concat({"SELECT ", quote_join(backend, columns, "t."), " FROM ", target.table, " t"}));
  sql += std::move(where);
  if (lock) sql += dialect(backend).lock_rows;
  SqlStmt stmt = statement(backend, std::move(sql));
  stmt.row_shape = returning_shape(target.schema, columns);
  return stmt;
}

// "UPDATE table AS t SET " and the assignments.
Fragment update_head(const CommandTarget& target, std::vector<Fragment>&& assignments) {
  Fragment sql(concat({"UPDATE ", target.table, " AS t SET "}));
  sql += joined(std::move(assignments), ", ");
  return sql;
}

SqlStmt update_stmt(Backend backend, const CommandTarget& target, std::vector<Fragment>&& assignments,
                    Fragment&& rest) {
  Fragment sql = update_head(target, std::move(assignments));
  sql += std::move(rest);
  SqlStmt stmt = statement(backend, std::move(sql));
  stmt.is_write = true;
  return stmt;
}

std::vector<Fragment> assignments_of(Backend backend, const Schema& schema, const JsonValue& update,
                                     std::string_view qualifier) {
  // For example, an update whose only operator is $setOnInsert passes build_assignments but yields
  // no assignment, and it is refused here.
  std::vector<Fragment> assignments = build_assignments(backend, schema, update, qualifier);
  if (assignments.empty()) fail(kNothingToUpdate);
  return assignments;
}

}  // namespace

std::vector<Fragment> build_assignments(Backend backend, const Schema& schema, const JsonValue& update,
                                        std::string_view qualifier) {
  // Every operator's field set is checked before any SQL exists, so a bad field refuses the whole
  // update.
  if (!update.is_object()) fail(kUpdateNotObject);
  if (update.empty()) fail(kNothingToUpdate);
  // Only the value expressions read through `qualifier`. The assigned column on the left of "="
  // stays bare.
  auto read = [&](std::string_view name) {
    const std::string quoted = quote_ident(backend, name);
    return qualifier.empty() ? quoted : concat({qualifier, ".", quoted});
  };
  std::vector<Fragment> out;
  std::vector<std::string> set_keys;
  std::vector<std::string> unset_keys;
  // Each field's first operator is kept. A second write to the same field fails and names both
  // operators, as with {"$set": {"a": 1}, "$inc": {"a": 2}}.
  std::vector<std::pair<std::string_view, std::string_view>> written;  // field, operator
  for (const auto& [op, fields] : update.get_ref<const JsonObject&>()) {
    // $setOnInsert is accepted but assigns nothing on this path. An operator whose body is not an
    // object is passed over.
    if (op != "$inc" && op != "$set" && op != "$unset" && op != "$setOnInsert") fail(kUnsupportedOperator, {op});
    if (op == "$setOnInsert" || !fields.is_object()) continue;
    for (const auto& [field, value] : fields.get_ref<const JsonObject&>()) {
      if (field == "_id") fail(kIdImmutable);
      // A field without a column is never stored: removing it is done.
      const bool no_column = field.find('.') == std::string::npos && schema.field(field) == nullptr;
      // Only an undotted name with no column is skipped. A dotted name goes on to
      // check_written_field.
      if (op == "$unset" && no_column) continue;
      check_written_field(schema, field);
      auto seen = std::find_if(written.begin(), written.end(), [&](const auto& w) { return w.first == field; });
      if (seen != written.end()) fail(kFieldConflict, {field, seen->second, op});
      written.emplace_back(field, op);
      const std::string column = quote_ident(backend, field);
      // The checks run in order: JSON columns, then booleans, then the value's kind, then the
      // column's own rule, such as no fraction for an integer column.
      if (op == "$inc") {
        if (is_json_field(schema, field)) fail(kIncJson, {field});
        if (field_is_bool(schema, field)) fail(kIncBool, {field});
        if (!value.is_number()) fail(kIncNotNumber, {field});
        check_column_value(schema, field, value);
        // A NULL stored value counts as 0, so $inc of 5 on NULL stores 5.
        out.push_back(fill("{} = COALESCE({}, 0) + {}", {column, read(field), bound(value)}));
        set_keys.push_back(field);
      } else if (op == "$set") {
        // bind_value turns an array or object into JSON text for its column.
        out.push_back(fill("{} = {}", {column, bound(bind_value(schema, field, value))}));
        set_keys.push_back(field);
      } else {
        // Unlike $set to null, $unset also drops the key from "__present", so the document no
        // longer has it.
        out.emplace_back(column + " = NULL");
        unset_keys.push_back(field);
      }
    }
  }
  // Skipping the upkeep when nothing was written leaves `out` empty, so callers can refuse the
  // update or hand back no statement.
  if (!set_keys.empty() || !unset_keys.empty()) {
    out.push_back(present_assignment(backend, unset_keys, set_keys, read("__present")));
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
  std::vector<Fragment> assignments = build_assignments(backend, target.schema, update, "");
  // This happens when no operator assigned anything, for example only $setOnInsert or only $unset
  // of fields with no column.
  if (assignments.empty()) return std::nullopt;
  Fragment where = where_of(backend, target.schema, filter);
  // The planner refuses blank conditions; a condition that still renders to
  // nothing must not become an update of every row.
  if (where.empty()) fail(kUpdateAll);
  return update_stmt(backend, target, std::move(assignments), std::move(where));
}

std::vector<SqlStmt> translate_find_one_and_update(Backend backend, const CommandTarget& target,
                                                   const JsonValue& filter, const JsonValue& update, bool before) {
  // The backend's dialect entry chooses the variant, so every backend shares this one entry point.
  return dialect(backend).update_one(backend, target, filter, update, before);
}

std::vector<SqlStmt> update_one_through_variable(Backend backend, const CommandTarget& target,
                                                 const JsonValue& filter, const JsonValue& update, bool before) {
  // The statements share the session variable. The SET must run first, and then comes the read
  // before the update (`before`) or after it.
  const std::vector<std::string> columns = returning_cols(target.schema);
  auto this_row = [&] { return by_row(backend, Fragment(std::string(kRowVariable))); };
  std::vector<Fragment> assignments = assignments_of(backend, target.schema, update, "");
  Fragment remember(concat({"SET ", kRowVariable, " = "}));
  remember += first_match(backend, target, filter);
  std::vector<SqlStmt> out;
  out.push_back(statement(backend, std::move(remember)));
  // No lock is needed on this read because first_match already locked the row while setting the
  // variable.
  if (before) out.push_back(select_columns(backend, target, columns, this_row(), false));
  out.push_back(update_stmt(backend, target, std::move(assignments), this_row()));
  if (!before) out.push_back(select_columns(backend, target, columns, this_row(), false));
  return out;
}

std::vector<SqlStmt> update_one_from_copy(Backend backend, const CommandTarget& target, const JsonValue& filter,
                                          const JsonValue& update, bool before) {
  // The state after the write is plain RETURNING. Only the state before needs the joined copy.
  if (!before) return update_one_returning(backend, target, filter, update);
  // The joined copy of the row is its state before the update.
  const Schema& schema = target.schema;
  const std::vector<std::string> columns = returning_cols(schema);
  const std::string id = quote_ident(backend, "_id");
  // The qualifier is "t" because the derived table "o" has the same column names, so a bare name
  // would be ambiguous.
  Fragment sql = update_head(target, assignments_of(backend, schema, update, "t"));
  sql += concat({" FROM (SELECT ", quote_join(backend, columns, "t."), " FROM ", target.table, " t"});
  sql += where_of(backend, schema, filter);
  // "o" holds the first match before the write. RETURNING reads its columns through "o.", so the
  // rows handed back are the old document.
  sql += concat({" ORDER BY t.", id, " LIMIT 1", dialect(backend).lock_rows, ") AS o WHERE t.", id, " = o.", id});
  return {write_with_returning(backend, schema, std::move(sql), columns, "o.")};
}

std::vector<SqlStmt> update_one_read_first(Backend backend, const CommandTarget& target, const JsonValue& filter,
                                           const JsonValue& update, bool before) {
  if (!before) return update_one_returning(backend, target, filter, update);
  // RETURNING sees only the new row here: read the row first, in the same
  // transaction, then update that same row.
  std::vector<Fragment> assignments = assignments_of(backend, target.schema, update, "");
  // The read and the update each build their own first_match. With the same filter and the order
  // by "_id", both address the same row.
  Fragment update_row = by_row(backend, first_match(backend, target, filter));
  std::vector<SqlStmt> out;
  // This read must run before the update: it is the only place the old state is seen.
  out.push_back(select_columns(backend, target, returning_cols(target.schema),
                               by_row(backend, first_match(backend, target, filter)), false));
  out.push_back(update_stmt(backend, target, std::move(assignments), std::move(update_row)));
  return out;
}

std::vector<SqlStmt> update_one_returning(Backend backend, const CommandTarget& target, const JsonValue& filter,
                                          const JsonValue& update) {
  Fragment sql = update_head(target, assignments_of(backend, target.schema, update, ""));
  // The first match is found inside the UPDATE itself, so only that row changes and RETURNING
  // hands back its new state.
  sql += by_row(backend, first_match(backend, target, filter));
  return {write_with_returning(backend, target.schema, std::move(sql), returning_cols(target.schema))};
}

SqlStmt write_with_returning(Backend backend, const Schema& schema, Fragment&& sql,
                             const std::vector<std::string>& columns, std::string_view source) {
  // An empty `source` leaves the names bare, which reads the row as written.
  sql += concat({" RETURNING ", quote_join(backend, columns, source)});
  SqlStmt stmt = statement(backend, std::move(sql));
  // The returned column names are kept beside the row shape so the caller can match each RETURNING
  // cell to its field.
  stmt.returning = columns;
  stmt.row_shape = returning_shape(schema, columns);
  stmt.is_write = true;
  return stmt;
}

SqlStmt read_back(Backend backend, const CommandTarget& target, const JsonValue& filter,
                  const std::vector<std::string>& columns, bool lock) {
  // `lock` adds the dialect's row lock, so the rows read stay as read until the transaction ends.
  return select_columns(backend, target, columns, where_of(backend, target.schema, filter), lock);
}

}  // namespace velmora
