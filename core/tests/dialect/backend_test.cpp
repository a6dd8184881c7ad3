// The type half of the dialect table, which no translation reads yet beyond
// the floating type: catalogue types read back as field types, and the
// storage convention's column types read back as the kinds they store.
#include <gtest/gtest.h>

#include "dialect/backend.hpp"

namespace velmora {
namespace {

constexpr std::array<Backend, 3> kBackends = {Backend::MySql, Backend::Postgres, Backend::Sqlite};

TEST(CatalogueTypes, ReadBackAsFieldTypesByTheFirstMatchingRule) {
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"VARCHAR(20)", "string"}, {"jsonb", "object"},  {"INT[]", "number"},       {"integer ARRAY", "array"},
      {"BOOLEAN", "boolean"},    {"TIMESTAMPTZ", "date"}, {"NUMERIC(10,2)", "number"}, {"interval", "number"},
      {"point", "number"},       {"", "string"},          {"text", "string"},          {"datetime", "date"},
  };
  for (Backend backend : kBackends) {
    for (const auto& [type, field] : cases) {
      EXPECT_EQ(field_type_of_column(backend, type), field) << backend_name(backend) << " " << type;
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
