#include "dialect/ddl.hpp"

#include "error.hpp"
#include "schema/registry.hpp"
#include "text.hpp"

namespace velmora {

namespace {

constexpr std::string_view kCatalogueModel =
    "模型 {} 描述的是已有的表（primaryKey），不按存储约定建表";
constexpr std::string_view kIndexKeys = "模型 {} 的第 {} 个索引没有可用的 keys（需为字段名数组或 {字段: 方向} 对象）";
// Byte order without padding (with a padding collation "a" and "a " are
// equal), under its name on MySQL and on MariaDB.
constexpr std::string_view kMysqlCollation = "utf8mb4_0900_bin";
constexpr std::string_view kMariadbCollation = "utf8mb4_nopad_bin";

std::string_view column_type(const ColumnTypes& types, std::string_view field_type) {
  if (field_type == "int" || field_type == "integer" || field_type == "long") return types.integer;
  if (field_type == "number" || field_type == "float" || field_type == "double" || field_type == "decimal") {
    return types.floating;
  }
  if (field_type == "boolean" || field_type == "bool") return types.boolean;
  if (field_type == "array" || field_type == "object") return types.json;
  return types.text;
}

std::vector<std::string> index_keys(const Schema& schema, const JsonValue& index, size_t position) {
  std::vector<std::string> keys;
  const JsonValue* given = member(index, "keys");
  if (given && given->is_object()) {
    for (const auto& [name, direction] : given->items()) keys.push_back(name);
  } else if (given && given->is_array()) {
    for (const JsonValue& name : *given) {
      if (name.is_string()) keys.push_back(name.get<std::string>());
    }
  }
  if (keys.empty()) fail(kIndexKeys, {schema.name, std::to_string(position + 1)});
  return keys;
}

bool is_unique(const JsonValue& index) {
  const JsonValue* options = member(index, "options");
  const JsonValue* unique = options ? member(*options, "unique") : nullptr;
  return unique != nullptr && is_truthy(*unique);
}

// The archive write replaces a document archived before under the same
// "_id", so "_id" is its key too (never numbered by the database). A unique
// key is not unique there: a live document may take the value a deleted one
// kept, and its removal must not fail on the archived copy.
void append_table(std::vector<std::string>& out, const Schema& schema, DdlTarget target,
                  const std::optional<std::string>& ns) {
  const Backend backend = target.backend;
  const ColumnTypes& types = dialect(backend).column_types;
  const bool archive = schema.archive_of.has_value();
  const std::string table = qualified_table(backend, ns, schema.collection);

  std::string columns;
  auto add = [&](std::string_view name, std::string_view type) {
    if (!columns.empty()) columns += ", ";
    columns += concat({quote_ident(backend, name), " ", type});
  };
  if (!schema.field("_id")) add("_id", concat({types.text, " PRIMARY KEY"}));
  for (const auto& [name, field] : schema.fields) {
    if (name == "_id") {
      add(name, schema.id_is_autoincrement() && !archive
                    ? std::string(types.identity)
                    : concat({column_type(types, field.type), " PRIMARY KEY"}));
    } else {
      add(name, column_type(types, field.type));
    }
  }
  // Nullable, as the translations allow: a row another writer stored
  // without the list is still read and updated.
  add("__present", types.present);

  std::string create = concat({"CREATE TABLE ", table, " (", columns, ")"});
  create += format_message(types.table_options, {target.mariadb ? kMariadbCollation : kMysqlCollation});
  out.push_back(std::move(create));

  for (size_t i = 0; i < schema.indexes.size(); ++i) {
    const JsonValue& index = schema.indexes[i];
    std::string keys;
    for (const std::string& key : index_keys(schema, index, i)) {
      if (!keys.empty()) keys += ", ";
      keys += quote_ident(backend, key);
    }
    const std::string name = schema.collection + "_i" + std::to_string(i + 1);
    const bool named_in_ns = types.index_in_namespace && ns && !ns->empty();
    out.push_back(concat({is_unique(index) && !archive ? "CREATE UNIQUE INDEX " : "CREATE INDEX ",
                          named_in_ns ? qualified_table(backend, ns, name) : quote_ident(backend, name), " ON ",
                          named_in_ns ? quote_ident(backend, schema.collection) : table, " (", keys, ")"}));
  }
}

}  // namespace

DdlTarget parse_ddl_target(std::string_view name) {
  if (ascii_lower(name) == "mariadb") return {Backend::MySql, true};
  return {parse_backend(name), false};
}

std::vector<std::string> create_table_stmts(const Registry& registry, std::string_view model, DdlTarget target,
                                            const std::optional<std::string>& ns) {
  const Schema& schema = registry.get(model);
  if (!schema.keeps_presence()) fail(kCatalogueModel, {schema.name});
  const std::optional<std::string> where = ns && !ns->empty() ? ns : schema.effective_namespace();
  std::vector<std::string> out;
  append_table(out, schema, target, where);
  if (!schema.archive_of) {
    if (const Schema* archive = registry.find(schema.name + "Deleted"); archive && archive->archive_of == schema.name) {
      append_table(out, *archive, target, where);
    }
  }
  return out;
}

}  // namespace velmora
