/*
 * Turns catalogue rows supplied by the host into model definitions. read_tables collects tables by
 * name and attaches column and foreign-key rows by pointer into the input, so rows must outlive
 * the Tables. It also notes the presence column and orders primary-key columns by their pk
 * position. add_relations adds one-relations and reverse many-relations. schema_def_from_rows
 * emits one definition per table, and the std::map gives name order. Missing or mistyped members
 * read as empty, absent or zero, so malformed rows are skipped rather than refused.
 */
#include "dialect/introspect.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "text.hpp"

namespace velmora {
namespace {

// The storage convention's list of a document's keys: bookkeeping, never a field.
constexpr std::string_view kPresentColumn = "__present";

// A shared static empty array stands in for a missing or non-array part, so callers can always
// iterate.
const JsonArray& array_member(const JsonValue& rows, std::string_view key) {
  static const JsonArray kNone;
  const JsonValue* value = member(rows, key);
  return value != nullptr && value->is_array() ? value->get_ref<const JsonArray&>() : kNone;
}

// The fallback is used whenever text_member finds no text under key.
std::string_view text_or(const JsonValue& row, std::string_view key, std::string_view fallback) {
  const std::string* text = text_member(row, key);
  return text != nullptr ? std::string_view(*text) : fallback;
}

// An integer member above 0 (a boolean or a fraction is no integer).
bool positive(const JsonValue& row, std::string_view key, int64_t* value = nullptr) {
  const JsonValue* v = member(row, key);
  if (v == nullptr || !v->is_number_integer()) return false;
  if (v->is_number_unsigned()) {
    if (value != nullptr) *value = static_cast<int64_t>(std::min<uint64_t>(v->get<uint64_t>(), INT64_MAX));
    return v->get<uint64_t>() > 0;
  }
  if (value != nullptr) *value = v->get<int64_t>();
  return v->get<int64_t>() > 0;
}

// Any nonzero integer counts. A boolean notnull is not an integer and reads as false.
bool nonzero_integer(const JsonValue& row, std::string_view key) {
  const JsonValue* v = member(row, key);
  if (v == nullptr || !v->is_number_integer()) return false;
  return v->is_number_unsigned() ? v->get<uint64_t>() != 0 : v->get<int64_t>() != 0;
}

// columns and fks point into the rows JSON passed to read_tables.
struct Table {
  std::optional<std::string> ns;
  std::vector<const JsonValue*> columns;
  std::vector<const JsonValue*> fks;
  bool keeps_presence = false;
  std::vector<std::string> key;  // the primary-key columns, by key position
  // Relations keyed by relation name, filled by add_relations.
  JsonValue relations = JsonValue::object();

  // The column that holds "_id": the one key column.
  bool is_id(std::string_view column) const { return key.size() == 1 && key.front() == column; }
  // The field a column is read as.
  std::string_view field_of(std::string_view column) const { return is_id(column) ? "_id" : column; }
};

using Tables = std::map<std::string, Table, std::less<>>;

// Nameless tables are skipped. A repeated name reuses its entry, so the last namespace wins, and
// an empty namespace is stored as none.
Tables read_tables(const JsonValue& rows) {
  Tables tables;
  for (const JsonValue& row : array_member(rows, "tables")) {
    const std::string_view name = text_or(row, "name", "");
    if (name.empty()) continue;
    Table& table = tables[std::string(name)];
    const std::string_view ns = text_or(row, "namespace", "");
    table.ns = ns.empty() ? std::nullopt : std::optional<std::string>(ns);
  }
  // Column and key rows naming an unknown table are dropped.
  for (const JsonValue& row : array_member(rows, "columns")) {
    auto table = tables.find(text_or(row, "table", ""));
    if (table != tables.end()) table->second.columns.push_back(&row);
  }
  for (const JsonValue& row : array_member(rows, "fks")) {
    auto table = tables.find(text_or(row, "table", ""));
    if (table != tables.end()) table->second.fks.push_back(&row);
  }
  // stable_sort keeps catalogue order among equal positions, and duplicate names keep their first
  // place. pk b:2, a:1 gives key [a, b].
  for (auto& [name, table] : tables) {
    std::vector<std::pair<int64_t, std::string>> key;
    for (const JsonValue* column : table.columns) {
      const std::string_view column_name = text_or(*column, "name", "");
      table.keeps_presence = table.keeps_presence || column_name == kPresentColumn;
      int64_t position = 0;
      if (positive(*column, "pk", &position) && !column_name.empty()) key.emplace_back(position, column_name);
    }
    std::stable_sort(key.begin(), key.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [position, column] : key) {
      if (std::find(table.key.begin(), table.key.end(), column) == table.key.end()) {
        table.key.push_back(std::move(column));
      }
    }
  }
  return tables;
}

// One field per named column other than the presence column. The single key column is stored as
// "_id" and is always required. A repeated column name overwrites the earlier field.
JsonValue fields_of(Backend backend, const Table& table) {
  JsonValue fields = JsonValue::object();
  for (const JsonValue* column : table.columns) {
    const std::string_view name = text_or(*column, "name", "");
    if (name.empty() || name == kPresentColumn) continue;
    const std::string_view type = derived_field_type(backend, name, text_or(*column, "type", ""));
    const bool required = table.is_id(name) || nonzero_integer(*column, "notnull");
    fields[std::string(table.field_of(name))] = JsonValue{{"required", required}, {"type", std::string(type)}};
  }
  return fields;
}

JsonValue relation(std::string_view model, std::string_view type, std::string_view local, std::string_view foreign) {
  return JsonValue{{"foreignField", std::string(foreign)},
                   {"localField", std::string(local)},
                   {"model", std::string(model)},
                   {"type", std::string(type)}};
}

// Each foreign key of T to R gives T the one-relation R and, when R is a
// table here, R the many-relation T. A many-relation never replaces a
// one-relation of R's own: when R already has a relation named T (a key of
// R to T, or T is R itself), it is named "{T}_by_{column}" instead.
void add_relations(Tables& tables) {
  // Reverse relations are collected first and placed only after every one-relation exists, so the
  // name check does not depend on map iteration order.
  struct Reverse {
    Table* owner;
    std::string name;
    std::string fallback;
    JsonValue def;
  };
  std::vector<Reverse> reverses;
  for (auto& [name, table] : tables) {
    for (const JsonValue* fk : table.fks) {
      const std::string_view column = text_or(*fk, "column", "");
      const std::string_view ref_table = text_or(*fk, "refTable", "");
      if (column.empty() || ref_table.empty()) continue;
      const auto ref = tables.find(ref_table);
      // refColumn defaults to "_id". For a known referenced table, its single key column maps to
      // "_id". An fk orders.user_id to users.id, with users keyed on [id], gives orders "users"
      // {one, user_id, _id} and users "orders" {many, _id, user_id}.
      std::string_view foreign = text_or(*fk, "refColumn", "_id");
      if (ref != tables.end()) foreign = ref->second.field_of(foreign);
      const std::string_view local = table.field_of(column);
      // A later key to the same table replaces the earlier one-relation of that name.
      table.relations[std::string(ref_table)] = relation(ref_table, "one", local, foreign);
      if (ref != tables.end()) {
        reverses.push_back(Reverse{&ref->second, name, concat({name, "_by_", column}),
                                   relation(name, "many", foreign, local)});
      }
    }
  }
  // A snapshot of the one-relation names before any reverse is placed.
  std::map<const Table*, std::set<std::string, std::less<>>> own;
  for (const auto& [name, table] : tables) {
    for (const auto& [relation_name, def] : table.relations.items()) own[&table].insert(relation_name);
  }
  for (Reverse& reverse : reverses) {
    const bool taken = own[reverse.owner].count(reverse.name) > 0;
    reverse.owner->relations[taken ? reverse.fallback : reverse.name] = std::move(reverse.def);
  }
}

}  // namespace

// The name suffix wins over the column's type; only other names ask the backend.
std::string_view derived_field_type(Backend backend, std::string_view column, std::string_view column_type) {
  if (column.ends_with("_object")) return "object";
  if (column.ends_with("_list")) return "array";
  return field_type_of_column(backend, column_type);
}

// Every definition gets an empty idPrefix and timestamps false. primaryKey is written only for
// tables without the presence column.
JsonValue schema_def_from_rows(Backend backend, const JsonValue& rows) {
  Tables tables = read_tables(rows);
  add_relations(tables);
  JsonValue out = JsonValue::array();
  for (auto& [name, table] : tables) {
    JsonValue def = {
        {"collection", name},
        {"fields", fields_of(backend, table)},
        {"idPrefix", ""},
        {"name", name},
        {"relations", std::move(table.relations)},
        {"timestamps", false},
    };
    // namespace is written only when the catalogue gave a non-empty one.
    if (table.ns) def["namespace"] = *table.ns;
    if (!table.keeps_presence) {
      JsonValue key = JsonValue::array();
      for (const std::string& column : table.key) key.push_back(column);
      def["primaryKey"] = std::move(key);
    }
    out.push_back(std::move(def));
  }
  return out;
}

}  // namespace velmora
