// A derived definition is made only of the keys and field types listed
// beside the derivation: registration may refuse anything else, so the lists
// must hold everything the derivation writes.
#include <gtest/gtest.h>

#include <algorithm>

#include "dialect/introspect.hpp"

namespace velmora {
namespace {

// Builds catalogue rows for two tables, derives definitions from them on each backend, and checks
// every key of each definition, field and relation against the lists beside the derivation. One
// table carries a namespace. The other has a presence column. Each table has one column per kind
// of type string. The field types gathered from both definitions must lie in kDerivedFieldTypes
// and must also cover every entry of it, so a listed type that no column yields fails here.
// `listed` is a linear search of one such fixed list.
template <size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// One catalogue row in the shape the derivation reads. notnull is always 1, and pk is 1 only where
// the caller passes it, which here is the id column, so each table has exactly one primary-key
// column.
JsonValue column(std::string_view table, std::string_view name, std::string_view type, int pk = 0) {
  return JsonValue{{"table", table}, {"name", name}, {"type", type}, {"notnull", 1}, {"pk", pk}};
}

TEST(DerivedDefinitions, UseOnlyTheListedKeysAndTypes) {
  JsonValue columns = JsonValue::array();
  // Tables with and without a presence list, every kind of column type.
  for (std::string_view table : {"plain", "kept"}) {
    columns.push_back(column(table, "id", "INTEGER", 1));
    for (std::string_view type : {"TEXT", "BIGINT", "BOOLEAN", "TIMESTAMP", "JSONB", "INTEGER ARRAY", "INT[]",
                                  "POINT", "interval", "enum('a')", "", "NUMERIC(3,1)"}) {
      // The c_ prefix keeps every type's column distinct; the empty type gives a column named c_
      // alone.
      columns.push_back(column(table, std::string("c_") + std::string(type), type));
    }
    // Two TEXT columns whose names end in _list and _object; whatever field type the derivation
    // gives them must still be listed.
    columns.push_back(column(table, "x_list", "TEXT"));
    columns.push_back(column(table, "x_object", "TEXT"));
  }
  // Only kept gets the __present column, so the two tables differ in having a presence list.
  columns.push_back(column("kept", "__present", "TEXT"));
  // plain carries a namespace and kept does not. One foreign key points to the other table and one
  // points back to plain itself, so relations reach the key check.
  const JsonValue rows = {
      {"tables", {{{"name", "plain"}, {"namespace", "ns"}}, {{"name", "kept"}}}},
      {"columns", columns},
      {"fks", {{{"table", "plain"}, {"column", "c_BIGINT"}, {"refTable", "kept"}, {"refColumn", "id"}},
               {{"table", "plain"}, {"column", "c_TEXT"}, {"refTable", "plain"}, {"refColumn", "id"}}}},
  };
  for (Backend backend : {Backend::MySql, Backend::Postgres, Backend::Sqlite}) {
    const JsonValue defs = schema_def_from_rows(backend, rows);
    // One definition per table, on every backend.
    ASSERT_EQ(defs.size(), 2u);
    std::vector<std::string> types;
    for (const JsonValue& def : defs) {
      for (const auto& [key, value] : def.items()) EXPECT_TRUE(listed(kDerivedDefinitionKeys, key)) << key;
      for (const auto& [name, field] : def["fields"].items()) {
        for (const auto& [key, value] : field.items()) EXPECT_TRUE(listed(kDerivedFieldKeys, key)) << key;
        types.push_back(field["type"].get<std::string>());
      }
      for (const auto& [name, relation] : def["relations"].items()) {
        for (const auto& [key, value] : relation.items()) EXPECT_TRUE(listed(kDerivedRelationKeys, key)) << key;
      }
    }
    // Every listed type is written, and nothing else.
    for (const std::string& type : types) EXPECT_TRUE(listed(kDerivedFieldTypes, type)) << type;
    for (std::string_view type : kDerivedFieldTypes) {
      EXPECT_NE(std::find(types.begin(), types.end(), type), types.end()) << type;
    }
    // Only plain is given a namespace, so the second definition is plain's. The loop above checks
    // only keys that are present; these two checks show that primaryKey and namespace are actually
    // written.
    EXPECT_TRUE(defs[1].contains("primaryKey"));
    EXPECT_TRUE(defs[1].contains("namespace"));
  }
}

}  // namespace
}  // namespace velmora
