#pragma once
// The normalized model of one schema and the normalization of a host's
// definition object into it.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "types.hpp"

namespace velmora {

struct FieldDef {
  std::string type;
  NameList read;
  NameList write;
  std::optional<std::string> strategy;  // only ever "autoincrement"
  std::optional<JsonValue> default_value;
  std::optional<JsonValue> fields;  // nested field definitions, kept raw
  bool required = false;
};

struct RelationDef {
  std::string model;
  std::string type;
  std::string local_field;
  std::string foreign_field;
  NameList read;
};

struct ComputeDef {
  std::string type;
  std::vector<std::string> depends;
  std::optional<std::string> fn_ref;
  NameList read;
  std::optional<JsonValue> agg;  // the validated aggregate object
  bool is_fn = false;
  bool is_async = false;

  // The reference a callback is registered under: fn_ref, else the column name.
  const std::string& reference(const std::string& column) const { return fn_ref ? *fn_ref : column; }
};

template <class T>
using NameMap = std::map<std::string, T, std::less<>>;

struct Schema {
  std::string name;
  std::string collection;
  std::string id_prefix;
  // Evaluation order: ascending byte order of column names.
  std::vector<std::pair<std::string, ComputeDef>> computes;
  JsonArray indexes;
  NameList read;
  NameList write;
  std::optional<std::string> datasource;
  std::optional<std::string> namespace_;
  NameMap<FieldDef> fields;
  NameMap<RelationDef> relations;
  bool timestamps = true;
  // Set on the archive the registry derives: the model it archives.
  std::optional<std::string> archive_of;
  // "primaryKey": the model is a table the host already has, described by
  // its catalogue. "_id" is stored in its key column, and the table keeps
  // no "__present" list: a NULL column is a missing field. Absent for the
  // tables of the storage convention.
  NameList primary_key;

  bool id_is_autoincrement() const;
  bool keeps_presence() const { return !primary_key.has_value(); }
  // The column "_id" is stored in: "_id", or the one key column.
  std::string_view id_column() const;
  const FieldDef* field(std::string_view name) const;
  const RelationDef* relation(std::string_view name) const;
  const ComputeDef* compute(std::string_view name) const;
  // "default" when the schema names no data source.
  std::string_view source_name() const { return datasource ? std::string_view(*datasource) : "default"; }
  // The namespace, where an empty text counts as none.
  std::optional<std::string> effective_namespace() const;
};

NameMap<FieldDef> normalize_fields(const JsonValue* fields);
Schema build_schema(const JsonValue& defn, const std::string& name, const std::string& collection);

// The zero value that defaults use for a field type.
JsonValue get_default(std::string_view type);

}  // namespace velmora
