// Internals of the SELECT builders that no command reaches yet: the
// LIMIT/OFFSET text, the count-field pattern, null-aware ORDER BY items.
#include <gtest/gtest.h>

#include "dialect/backend.hpp"
#include "dialect/json_expr.hpp"
#include "dialect/select.hpp"
#include "error.hpp"

namespace velmora {
namespace {

// Calls SELECT-building helpers directly on each backend. It covers LIMIT/OFFSET text and the
// values it binds, recognition of the count-field pattern, ORDER BY items, JSON path text and
// extraction, JSON equality templates, and table qualification. Every case compares exact text.
// Where values are bound, the fragment goes through statement, so marks are numbered after any
// values already in the statement.
struct LimitCase {
  Backend backend;
  std::optional<int64_t> limit;
  int64_t skip;
  std::string text;  // after "SELECT ? AS a, ? AS b" with two values bound
  JsonValue params;
};

TEST(LimitOffset, EveryBackendAndShape) {
  // A skip of zero or less binds no OFFSET, and a missing limit binds no LIMIT. When only OFFSET
  // is needed, SQLite and MySQL first write a literal no-limit LIMIT (-1, or the largest unsigned
  // 64-bit value). Postgres numbers from $3 because two values come before.
  const std::vector<LimitCase> cases = {
      {Backend::Postgres, 10, 20, " LIMIT $3 OFFSET $4", "[1,2,10,20]"_json},
      {Backend::Postgres, 10, 0, " LIMIT $3", "[1,2,10]"_json},
      {Backend::Postgres, std::nullopt, 5, " OFFSET $3", "[1,2,5]"_json},
      {Backend::Sqlite, std::nullopt, 5, " LIMIT -1 OFFSET ?", "[1,2,5]"_json},
      {Backend::Sqlite, 3, 4, " LIMIT ? OFFSET ?", "[1,2,3,4]"_json},
      {Backend::MySql, std::nullopt, 5, " LIMIT 18446744073709551615 OFFSET ?", "[1,2,5]"_json},
      {Backend::MySql, 7, -3, " LIMIT ?", "[1,2,7]"_json},
      {Backend::MySql, std::nullopt, 0, "", "[1,2]"_json},
      {Backend::Postgres, std::nullopt, -1, "", "[1,2]"_json},
  };
  for (const auto& c : cases) {
    // Two values are bound ahead of the clause, so the clause's marks must continue the numbering
    // rather than restart at 1.
    Fragment sql("SELECT ");
    sql.bind(1);
    sql += " AS a, ";
    sql.bind(2);
    sql += " AS b";
    sql += limit_offset_sql(c.backend, c.limit, c.skip);
    const SqlStmt stmt = statement(c.backend, std::move(sql));
    const std::string head = c.backend == Backend::Postgres ? "SELECT $1 AS a, $2 AS b" : "SELECT ? AS a, ? AS b";
    EXPECT_EQ(stmt.text, head + c.text);
    EXPECT_EQ(JsonValue(stmt.params), c.params) << c.text;
  }
}

TEST(CountFieldPattern, RecognisesOnlyTheExactShape) {
  // The pattern is $cond over an $eq that compares an $ifNull of a $-prefixed path with null, with
  // 0 then 1 as the branches; the path comes back without the $.
  EXPECT_EQ(count_field_pattern(R"({"$cond": [{"$eq": [{"$ifNull": ["$score", 0]}, null]}, 0, 1]})"_json), "score");
  // An $ifNull holding only the path, and a third item in $eq, still match.
  EXPECT_EQ(count_field_pattern(R"({"$cond": [{"$eq": [{"$ifNull": ["$a.b"]}, null, 9]}, 0, 1]})"_json), "a.b");
  // Near misses that must fail: a path without $, a comparison with 0, swapped branches, a 0.0
  // branch, an empty $ifNull, a missing else branch, and another operator.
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
  // Only Postgres writes NULLS FIRST/LAST, with nulls first on ascending and last on descending;
  // the other backends get the bare direction.
  EXPECT_EQ(order_item(Backend::Postgres, "t.\"a\"", false), "t.\"a\" ASC NULLS FIRST");
  EXPECT_EQ(order_item(Backend::Postgres, "t.\"a\"", true), "t.\"a\" DESC NULLS LAST");
  EXPECT_EQ(order_item(Backend::MySql, "t.`a`", true), "t.`a` DESC");
  EXPECT_EQ(order_item(Backend::Sqlite, "t.\"a\"", false), "t.\"a\" ASC");
}

TEST(JsonPaths, PlainSegmentsBareOthersQuoted) {
  EXPECT_EQ(json_path_dollar({"a", "b"}), "$.a.b");
  // Segments made of letters, digits and underscores that do not start with a digit stay bare, so
  // _c1 is bare while "a b" and "1x" are double-quoted.
  EXPECT_EQ(json_path_dollar({"a b", "_c1", "1x"}), "$.\"a b\"._c1.\"1x\"");
  // A single quote inside a segment is doubled, as in any SQL string literal.
  EXPECT_EQ(json_path_literal(Backend::MySql, {"it's"}), "'$.\"it''s\"'");
  EXPECT_EQ(json_path_literal(Backend::Postgres, {"a", "b c", "it's"}), "'{a,\"b c\",\"it''s\"}'");
  EXPECT_EQ(json_extract_scalar(Backend::MySql, "t.`meta`", {"a", "b"}), "JSON_UNQUOTE(JSON_EXTRACT(t.`meta`, '$.a.b'))");
  EXPECT_EQ(json_extract_scalar(Backend::Postgres, "t.\"meta\"", {"a", "b"}), "(t.\"meta\" #>> '{a,b}')");
  EXPECT_EQ(json_extract_scalar(Backend::Sqlite, "t.\"meta\"", {"a"}), "json_extract(t.\"meta\", '$.a')");
}

TEST(JsonValueEq, Templates) {
  const auto text = [](Backend backend, bool negated) {
    return statement(backend, json_value_eq(backend, "c", bound("[1]"), negated)).text;
  };
  EXPECT_EQ(text(Backend::MySql, false), "JSON_EXTRACT(c, '$') = JSON_EXTRACT(?, '$')");
  // Postgres writes the negated form with <> and casts the bound value to jsonb.
  EXPECT_EQ(text(Backend::Postgres, true), "c <> $1::jsonb");
  EXPECT_EQ(text(Backend::Sqlite, false), "json(c) = json(?)");
}

TEST(QualifiedTable, EmptyNamespaceIsNone) {
  // An empty namespace and a missing one both give the bare quoted table name.
  EXPECT_EQ(qualified_table(Backend::Sqlite, std::string(""), "t"), "\"t\"");
  EXPECT_EQ(qualified_table(Backend::MySql, std::nullopt, "t"), "`t`");
  EXPECT_EQ(qualified_table(Backend::Postgres, std::string("n"), "t"), "\"n\".\"t\"");
}

}  // namespace
}  // namespace velmora
