#pragma once
// Model definitions derived from a database's own catalogue: one per table,
// with a field per column and relations from the foreign keys. The host
// reads the catalogue; this only turns its rows into definitions.

#include <array>
#include <string_view>

#include "dialect/backend.hpp"
#include "types.hpp"

namespace velmora {

// What a derived definition is made of, and nothing else: its keys, the
// keys of its field and relation definitions, and the field types it uses.
inline constexpr std::array<std::string_view, 8> kDerivedDefinitionKeys = {
    "name", "collection", "idPrefix", "timestamps", "fields", "relations", "namespace", "primaryKey"};
inline constexpr std::array<std::string_view, 2> kDerivedFieldKeys = {"type", "required"};
inline constexpr std::array<std::string_view, 4> kDerivedRelationKeys = {"model", "type", "localField",
                                                                         "foreignField"};
inline constexpr std::array<std::string_view, 6> kDerivedFieldTypes = {"string", "number", "boolean",
                                                                       "date",   "object", "array"};

// rows: {"tables": [{"name", "namespace"}], "columns": [{"table", "name",
// "type", "notnull", "pk"}], "fks": [{"table", "column", "refTable",
// "refColumn"}]}; a missing or malformed part reads as empty. The result is
// an array of definitions in byte order of table names.
//
// A table's one primary-key column becomes the field "_id". A table without
// a "__present" column is one the host already had: its definition carries
// "primaryKey", the list of its key columns, which tells the SQL
// translation where "_id" lives and that no presence list is kept.
JsonValue schema_def_from_rows(Backend backend, const JsonValue& rows);

// The field type of a catalogue column: a name ending in "_object" or
// "_list" says "object" or "array" whatever the column's type; otherwise
// the backend's reading of the type.
std::string_view derived_field_type(Backend backend, std::string_view column, std::string_view column_type);

}  // namespace velmora
