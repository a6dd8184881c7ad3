// The type half of the dialect table: catalogue types read back as field
// types (the types a derived definition may use), and the storage
// convention's column types read back as the kinds they store.
#include <gtest/gtest.h>

#include <algorithm>

#include "dialect/backend.hpp"
#include "dialect/introspect.hpp"

namespace velmora {
namespace {

constexpr std::array<Backend, 3> kBackends = {Backend::MySql, Backend::Postgres, Backend::Sqlite};

TEST(CatalogueTypes, ReadBackAsFieldTypesByTheFirstMatchingRule) {
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"VARCHAR(20)", "string"},
      {"jsonb", "object"},
      {"integer ARRAY", "array"},
      {"BOOLEAN", "boolean"},
      {"TIMESTAMPTZ", "date"},
      {"NUMERIC(10,2)", "number"},
      {"", "string"},
      {"text", "string"},
      {"datetime", "date"},
      {"timestamp(3) with time zone", "date"},
      {"tinyint(1)", "number"},
      // Names that hold a number type's name without storing numbers.
      {"INT[]", "array"},
      {"text[]", "array"},
      {"interval", "string"},
      {"interval day to second", "string"},
      {"point", "string"},
      {"MULTIPOINT", "string"},
      {"int4range", "string"},
      {"tstzrange", "string"},
      // What parentheses enclose is not read: an ENUM's members are text.
      {"enum('draft','printed')", "string"},
      {"set('json','point')", "string"},
  };
  for (Backend backend : kBackends) {
    for (const auto& [type, field] : cases) {
      EXPECT_EQ(field_type_of_column(backend, type), field) << backend_name(backend) << " " << type;
    }
  }
}

TEST(CatalogueTypes, GiveOnlyTheFieldTypesADerivationWrites) {
  for (Backend backend : kBackends) {
    for (const CatalogueType& rule : dialect(backend).catalogue_types) {
      EXPECT_NE(std::find(kDerivedFieldTypes.begin(), kDerivedFieldTypes.end(), rule.field_type),
                kDerivedFieldTypes.end())
          << backend_name(backend) << " " << rule.contains;
    }
  }
}

TEST(ColumnTypes, ReadBackAsTheKindTheyStore) {
  for (Backend backend : kBackends) {
    const ColumnTypes& types = dialect(backend).column_types;
    EXPECT_EQ(field_type_of_column(backend, types.text), "string") << backend_name(backend);
    EXPECT_EQ(field_type_of_column(backend, types.integer), "number") << backend_name(backend);
    EXPECT_EQ(field_type_of_column(backend, types.floating), "number") << backend_name(backend);
    EXPECT_EQ(field_type_of_column(backend, types.json), backend == Backend::Sqlite ? "string" : "object")
        << backend_name(backend);
    // SQLite has no boolean type: an integer column holds 0 and 1.
    EXPECT_EQ(field_type_of_column(backend, types.boolean), backend == Backend::Sqlite ? "number" : "boolean")
        << backend_name(backend);
  }
}

}  // namespace
}  // namespace velmora
