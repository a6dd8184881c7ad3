// Internals of the SELECT builders that no command reaches yet: the
// LIMIT/OFFSET text, the count-field pattern, null-aware ORDER BY items.
#include <gtest/gtest.h>

#include "dialect/ir.hpp"
#include "dialect/select.hpp"
#include "error.hpp"

namespace velmora {
namespace {

struct LimitCase {
  Backend backend;
  std::optional<int64_t> limit;
  int64_t skip;
  size_t counter;
  std::string text;
  JsonValue params;
};

TEST(LimitOffset, EveryBackendAndShape) {
  const std::vector<LimitCase> cases = {
      {Backend::Postgres, 10, 20, 2, " LIMIT $3 OFFSET $4", "[10,20]"_json},
      {Backend::Postgres, 10, 0, 0, " LIMIT $1", "[10]"_json},
      {Backend::Postgres, std::nullopt, 5, 1, " OFFSET $2", "[5]"_json},
      {Backend::Sqlite, std::nullopt, 5, 0, " LIMIT -1 OFFSET ?", "[5]"_json},
      {Backend::Sqlite, 3, 4, 0, " LIMIT ? OFFSET ?", "[3,4]"_json},
      {Backend::MySql, std::nullopt, 5, 0, " LIMIT 18446744073709551615 OFFSET ?", "[5]"_json},
      {Backend::MySql, 7, -3, 0, " LIMIT ?", "[7]"_json},
      {Backend::MySql, std::nullopt, 0, 0, "", "[]"_json},
      {Backend::Postgres, std::nullopt, -1, 4, "", "[]"_json},
  };
  for (const auto& c : cases) {
    size_t counter = c.counter;
    auto [text, params] = limit_offset_sql(c.backend, c.limit, c.skip, counter);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(JsonValue(params), c.params) << c.text;
    EXPECT_EQ(counter, c.counter + params.size());
  }
}

TEST(CountFieldPattern, RecognisesOnlyTheExactShape) {
  EXPECT_EQ(count_field_pattern(R"({"$cond": [{"$eq": [{"$ifNull": ["$score", 0]}, null]}, 0, 1]})"_json), "score");
  EXPECT_EQ(count_field_pattern(R"({"$cond": [{"$eq": [{"$ifNull": ["$a.b"]}, null, 9]}, 0, 1]})"_json), "a.b");
  for (const char* other : {
           R"({"$cond": [{"$eq": [{"$ifNull": ["score", 0]}, null]}, 0, 1]})",
           R"({"$cond": [{"$eq": [{"$ifNull": ["$score", 0]}, 0]}, 0, 1]})",
           R"({"$cond": [{"$eq": [{"$ifNull": ["$score", 0]}, null]}, 1, 0]})",
           R"({"$cond": [{"$eq": [{"$ifNull": ["$score", 0]}, null]}, 0.0, 1]})",
           R"({"$cond": [{"$eq": [{"$ifNull": []}, null]}, 0, 1]})",
           R"({"$cond": [{"$eq": [{"$ifNull": ["$s"]}, null]}, 0]})",
           R"({"$sum": 1})",
       }) {
    EXPECT_EQ(count_field_pattern(JsonValue::parse(other)), std::nullopt) << other;
  }
}

TEST(OrderItem, NullsSortAsTheDocumentDatabaseSortsThem) {
  EXPECT_EQ(order_item(Backend::Postgres, "t.\"a\"", false), "t.\"a\" ASC NULLS FIRST");
  EXPECT_EQ(order_item(Backend::Postgres, "t.\"a\"", true), "t.\"a\" DESC NULLS LAST");
  EXPECT_EQ(order_item(Backend::MySql, "t.`a`", true), "t.`a` DESC");
  EXPECT_EQ(order_item(Backend::Sqlite, "t.\"a\"", false), "t.\"a\" ASC");
}

TEST(JsonPaths, PlainSegmentsBareOthersQuoted) {
  EXPECT_EQ(json_path_dollar({"a", "b"}), "$.a.b");
  EXPECT_EQ(json_path_dollar({"a b", "_c1", "1x"}), "$.\"a b\"._c1.\"1x\"");
  EXPECT_EQ(json_path_literal(Backend::MySql, {"it's"}), "'$.\"it''s\"'");
  EXPECT_EQ(json_path_literal(Backend::Postgres, {"a", "b c", "it's"}), "'{a,\"b c\",\"it''s\"}'");
  EXPECT_EQ(json_extract_scalar(Backend::MySql, "t.`meta`", {"a", "b"}), "JSON_UNQUOTE(JSON_EXTRACT(t.`meta`, '$.a.b'))");
  EXPECT_EQ(json_extract_scalar(Backend::Postgres, "t.\"meta\"", {"a", "b"}), "(t.\"meta\" #>> '{a,b}')");
  EXPECT_EQ(json_extract_scalar(Backend::Sqlite, "t.\"meta\"", {"a"}), "json_extract(t.\"meta\", '$.a')");
}

TEST(JsonValueEq, Templates) {
  EXPECT_EQ(json_value_eq(Backend::MySql, "c", "?", false), "c = CAST(? AS JSON)");
  EXPECT_EQ(json_value_eq(Backend::Postgres, "c", "$1", true), "c <> $1::jsonb");
  EXPECT_EQ(json_value_eq(Backend::Sqlite, "c", "?", false), "json(c) = json(?)");
}

TEST(Binder, NumbersPlaceholdersInBindOrder) {
  Binder pg(Backend::Postgres);
  EXPECT_EQ(pg.bind(1), "$1");
  EXPECT_EQ(pg.bind("x"), "$2");
  EXPECT_EQ(pg.bind(nullptr), "$3");
  EXPECT_EQ(JsonValue(pg.params()), R"([1, "x", null])"_json);
  Binder my(Backend::MySql);
  EXPECT_EQ(my.bind(1), "?");
  EXPECT_EQ(my.bind(2), "?");
  EXPECT_EQ(my.count(), 2u);
}

TEST(QualifiedTable, EmptyNamespaceIsNone) {
  EXPECT_EQ(qualified_table(Backend::Sqlite, std::string(""), "t"), "\"t\"");
  EXPECT_EQ(qualified_table(Backend::MySql, std::nullopt, "t"), "`t`");
  EXPECT_EQ(qualified_table(Backend::Postgres, std::string("n"), "t"), "\"n\".\"t\"");
}

}  // namespace
}  // namespace velmora
