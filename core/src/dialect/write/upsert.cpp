#include "dialect/write/upsert.hpp"

#include <algorithm>

#include "dialect/column.hpp"
#include "dialect/target.hpp"
#include "dialect/write.hpp"
#include "dialect/write/update.hpp"
#include "error.hpp"
#include "schema/definition.hpp"
#include "text.hpp"

namespace velmora {
namespace {

constexpr std::string_view kNeedsObject = "upsert 需要条件对象";
constexpr std::string_view kEquality = "upsert 条件 {} 需为等值（唯一键）条件";
constexpr std::string_view kNeedsKey = "upsert 需要唯一键条件（_id 或 unique 索引字段）";
constexpr std::string_view kNoAssignments = "upsert 无冲突更新字段";
constexpr std::string_view kNeedsId =
    "upsert 插入的文档缺少 _id：请在条件或 $setOnInsert 中提供 _id（该模型的 _id 不由数据库生成）";
constexpr std::string_view kIgnoredCondition =
    "upsert 条件中的 {} 不参与冲突判定：冲突时的更新会越过它，拒绝静默放宽";
constexpr std::string_view kChangesKey = "upsert 会改变冲突键字段 \"{}\"：SQL 的冲突判定无法如实执行，拒绝翻译";

// The condition whose equalities name the unique key: the first branch of
// a "$or" (the planner lists the id condition, then each unique index), or
// the filter itself.
const JsonValue& examined_condition(const JsonValue& filter) {
  const JsonValue* any = member(filter, "$or");
  if (any != nullptr && any->is_array() && !any->empty() && (*any)[0].is_object()) return (*any)[0];
  return filter;
}

bool is_scalar(const JsonValue& value) { return value.is_boolean() || value.is_number() || value.is_string(); }

// The key pairs of the condition, as a condition of their own. Whatever the
// conflict cannot take into account is refused: the update on conflict
// would otherwise reach rows the condition excludes.
JsonValue key_pairs(const Schema& schema, const JsonValue& filter) {
  const JsonValue& condition = examined_condition(filter);
  std::vector<std::string_view> ignored;
  JsonValue keys = JsonValue::object();
  for (const auto& [key, value] : condition.get_ref<const JsonObject&>()) {
    if (key.starts_with('$') || !scalar_column(schema, key)) {
      ignored.push_back(key);
      continue;
    }
    if (!is_scalar(value)) fail(kEquality, {key});
    check_written_field(schema, key);
    keys[key] = value;
  }
  if (keys.empty()) fail(kNeedsKey);
  if (&condition != &filter) {
    for (const auto& [key, value] : filter.get_ref<const JsonObject&>()) {
      if (key != "$or") ignored.push_back(key);
    }
  }
  if (!ignored.empty()) fail(kIgnoredCondition, {ignored.front()});
  return keys;
}

// The document an insert creates, as the document database builds it: the
// key pairs, then $setOnInsert, $set and $inc (a missing field is
// incremented from zero); the first value given for a column wins.
UpsertRow insert_part(const Schema& schema, const JsonValue& keys, const JsonValue& update) {
  UpsertRow part;
  for (const auto& [key, value] : keys.get_ref<const JsonObject&>()) {
    part.columns.push_back(key);
    part.values.push_back(value);
  }
  for (std::string_view op : {"$setOnInsert", "$set", "$inc", "$unset"}) {
    const JsonValue* fields = member(update, op);
    if (fields == nullptr || !fields->is_object()) continue;
    const bool unset = op == "$unset";
    for (const auto& [field, value] : fields->get_ref<const JsonObject&>()) {
      // $inc of null is refused with the update; a null set is stored.
      if (value.is_null() && op == "$inc") continue;
      if (const JsonValue* key = member(keys, field)) {
        const bool same = (op == "$set" || op == "$setOnInsert") && strict_equal(value, *key);
        if (!same) fail(kChangesKey, {field});
        continue;
      }
      if (unset) continue;
      check_written_field(schema, field);
      if (part.has(field)) continue;
      part.columns.push_back(field);
      part.values.push_back(op == "$inc" ? value : bind_value(schema, field, value));
    }
  }
  return part;
}

// The row an upsert may insert needs an id unless the database assigns one:
// the insert would fail, or store a document without "_id", even when the
// key names an existing row.
void check_inserted_id(const Schema& schema, const UpsertRow& part) {
  if (!part.has("_id") && !schema.id_is_autoincrement()) fail(kNeedsId);
}

// The inserted columns; an auto-increment id the database assigns counts.
std::string present_of(const Schema& schema, const std::vector<std::string>& columns) {
  std::vector<std::string_view> keys(columns.begin(), columns.end());
  if (schema.id_is_autoincrement() && std::find(keys.begin(), keys.end(), "_id") == keys.end()) keys.push_back("_id");
  std::sort(keys.begin(), keys.end());
  return present_list(keys);
}

// The VALUES of the row the upsert may insert, "__present" last.
Fragment inserted_cells(const Schema& schema, UpsertRow& row) {
  Fragment cells;
  for (auto& value : row.values) {
    cells.bind(std::move(value));
    cells += ", ";
  }
  cells.bind(present_of(schema, row.columns));
  row.columns.emplace_back("__present");
  return cells;
}

}  // namespace

std::vector<SqlStmt> translate_upsert(Backend backend, const CommandTarget& target, const JsonValue& filter,
                                      const JsonValue& update, bool before) {
  if (!filter.is_object()) fail(kNeedsObject);
  const JsonValue keys = key_pairs(target.schema, filter);
  UpsertRow row = insert_part(target.schema, keys, update);
  return dialect(backend).upsert(backend, target, keys, std::move(row), update, before);
}

// ON DUPLICATE KEY UPDATE fires on a clash with any unique key, so an
// insert that clashes with another row on some other key (its "_id", say)
// would update that row instead. The row the key pairs name is updated
// first; only when there is none is the document inserted, and a clash on
// any other key then fails, as on the backends whose conflict clause names
// the key. (Two writers racing on one new key: the second insert fails on
// the unique index rather than updating.)
std::vector<SqlStmt> upsert_update_then_insert(Backend backend, const CommandTarget& target, const JsonValue& keys,
                                               UpsertRow&& row, const JsonValue& update, bool before) {
  const Schema& schema = target.schema;
  std::optional<SqlStmt> change = update_rows(backend, target, keys, update);
  if (!change) fail(kNoAssignments);
  check_inserted_id(schema, row);

  Fragment cells = inserted_cells(schema, row);
  Fragment insert(concat({"INSERT INTO ", target.table, " (", quote_join(backend, row.columns), ") SELECT "}));
  insert += std::move(cells);
  insert += concat({" FROM DUAL WHERE NOT EXISTS (SELECT 1 FROM ", target.table, " AS t"});
  insert += where_of(backend, schema, keys);
  insert += ")";
  SqlStmt inserted = statement(backend, std::move(insert));
  inserted.is_write = true;

  // The row is found again by its unique key, which the update cannot
  // change (refused above): the same row whatever else the update sets.
  const std::vector<std::string> columns = returning_cols(schema);
  std::vector<SqlStmt> out;
  if (before) out.push_back(read_back(backend, target, keys, columns, true));
  out.push_back(std::move(*change));
  out.push_back(std::move(inserted));
  if (!before) out.push_back(read_back(backend, target, keys, columns, false));
  return out;
}

std::vector<SqlStmt> upsert_on_conflict(Backend backend, const CommandTarget& target, const JsonValue& keys,
                                        UpsertRow&& row, const JsonValue& update, bool before) {
  const Schema& schema = target.schema;
  Fragment sql(concat({"INSERT INTO ", target.table, " ("}));
  Fragment cells = inserted_cells(schema, row);
  sql += concat({quote_join(backend, row.columns), ") VALUES ("});
  sql += std::move(cells);
  sql += ")";
  // Columns are read through the table's name: on PostgreSQL a bare name
  // would be ambiguous with the proposed row.
  std::vector<Fragment> assignments = build_assignments(backend, schema, update, target.table);
  if (assignments.empty()) fail(kNoAssignments);
  check_inserted_id(schema, row);
  std::vector<std::string> key_columns;
  for (const auto& [key, value] : keys.get_ref<const JsonObject&>()) key_columns.push_back(key);
  sql += fill(kOnConflictUpdate, {quote_join(backend, key_columns), joined(std::move(assignments), ", ")});

  const std::vector<std::string> columns = returning_cols(schema);
  if (!before && dialect(backend).returning) {
    return {write_with_returning(backend, schema, std::move(sql), columns)};
  }
  SqlStmt write = statement(backend, std::move(sql));
  write.is_write = true;
  // The row is found again by its unique key, which the update cannot
  // change (refused above): the same row whatever else the update sets.
  if (before) return {read_back(backend, target, keys, columns, true), std::move(write)};
  std::vector<SqlStmt> out;
  out.push_back(std::move(write));
  out.push_back(read_back(backend, target, keys, columns, false));
  return out;
}

}  // namespace velmora
