// Fragments built in another order than the statement writes them: their
// values are numbered where the text puts them, on every backend. No
// translation builds a statement this way yet (grouped queries will: a
// select item with a value, the WHERE, then HAVING), so it is built here;
// tests/sql/test_fragment_order.py runs these statements on the three
// databases.
#include <gtest/gtest.h>

#include "dialect/backend.hpp"
#include "dialect/filter.hpp"
#include "dialect/fragment.hpp"
#include "dialect/select.hpp"
#include "error.hpp"
#include "schema/registry.hpp"
#include "text.hpp"

namespace velmora {
namespace {

// Per customer with at least 2 orders of 10 or more: the total of those
// that are paid. Built HAVING first, then WHERE, then the select item.
SqlStmt grouped_orders(Backend backend, const Schema& orders) {
  Fragment having = fill("COUNT(*) >= {}", {bound(2)});
  Ctx ctx(backend, "t", schema_columns(orders), nullptr);
  Fragment where = Ctx::root(ctx, R"({"total": {"$gte": 10}})"_json);
  const auto column = [&](std::string_view name) { return concat({"t.", quote_ident(backend, name)}); };
  Fragment paid = fill("SUM(CASE WHEN {} = {} THEN {} ELSE 0 END) AS {}",
                       {column("status"), bound("paid"), column("total"), quote_ident(backend, "paid")});

  Fragment sql(concat({"SELECT ", column("customerId"), " AS ", quote_ident(backend, "customer"), ", "}));
  sql += std::move(paid);
  sql += concat({" FROM ", tname(backend, orders), " t WHERE "});
  sql += std::move(where);
  sql += concat({" GROUP BY ", column("customerId"), " HAVING "});
  sql += std::move(having);
  sql += concat({" ORDER BY ", order_item(backend, column("customerId"), false)});
  return statement(backend, std::move(sql));
}

struct GroupedCase {
  Backend backend;
  std::string text;
};

TEST(Fragment, ValuesAreNumberedInTextOrderWhateverOrderTheyWereBuiltIn) {
  Registry registry;
  registry.register_schema(
      R"({"name": "Order", "collection": "orders", "fields": {"customerId": "string", "status": "string",
          "total": "int"}})"_json);
  const Schema& orders = registry.get("Order");
  const std::vector<GroupedCase> cases = {
      {Backend::Postgres,
       "SELECT t.\"customerId\" AS \"customer\", SUM(CASE WHEN t.\"status\" = $1 THEN t.\"total\" ELSE 0 END) AS "
       "\"paid\" FROM \"orders\" t WHERE t.\"total\" >= $2 GROUP BY t.\"customerId\" HAVING COUNT(*) >= $3 "
       "ORDER BY t.\"customerId\" ASC NULLS FIRST"},
      {Backend::MySql,
       "SELECT t.`customerId` AS `customer`, SUM(CASE WHEN t.`status` = ? THEN t.`total` ELSE 0 END) AS `paid` "
       "FROM `orders` t WHERE t.`total` >= ? GROUP BY t.`customerId` HAVING COUNT(*) >= ? "
       "ORDER BY t.`customerId` ASC"},
      {Backend::Sqlite,
       "SELECT t.\"customerId\" AS \"customer\", SUM(CASE WHEN t.\"status\" = ? THEN t.\"total\" ELSE 0 END) AS "
       "\"paid\" FROM \"orders\" t WHERE t.\"total\" >= ? GROUP BY t.\"customerId\" HAVING COUNT(*) >= ? "
       "ORDER BY t.\"customerId\" ASC"},
  };
  for (const auto& c : cases) {
    const SqlStmt stmt = grouped_orders(c.backend, orders);
    EXPECT_EQ(stmt.text, c.text);
    EXPECT_EQ(JsonValue(stmt.params), R"(["paid", 10, 2])"_json) << backend_name(c.backend);
  }
}

TEST(Fragment, FillTakesTheValuesOfItsFragmentsInTemplateOrder) {
  Fragment first = bound(1);
  first += " + ";
  first.bind(2);
  const SqlStmt stmt = statement(Backend::Postgres, fill("f({}, {}, {})", {std::move(first), "x", bound(3)}));
  EXPECT_EQ(stmt.text, "f($1 + $2, x, $3)");
  EXPECT_EQ(JsonValue(stmt.params), "[1, 2, 3]"_json);
}

TEST(Fragment, JoinedSkipsEmptyPartsAndKeepsTheValuesOfTheOthers) {
  std::vector<Fragment> parts;
  parts.push_back(bound("a"));
  parts.emplace_back();
  parts.push_back(fill("b = {}", {bound("b")}));
  const SqlStmt stmt = statement(Backend::Sqlite, joined(std::move(parts), " AND "));
  EXPECT_EQ(stmt.text, "? AND b = ?");
  EXPECT_EQ(JsonValue(stmt.params), R"(["a", "b"])"_json);
}

TEST(Fragment, AStatementWhoseMarksAndValuesDisagreeIsRefused) {
  Fragment mark_without_value(std::string("a = ") + kBoundMark);
  try {
    statement(Backend::MySql, std::move(mark_without_value));
    FAIL() << "a mark without its value was assembled";
  } catch (const CoreError& err) {
    EXPECT_EQ(err.message(), "SQL 语句有 1 个参数位置却绑定了 0 个值：拒绝生成错位绑定的语句");
  }
  Fragment value_without_mark("a = 1");
  value_without_mark.params.push_back(1);
  EXPECT_THROW(statement(Backend::Postgres, std::move(value_without_mark)), CoreError);
}

}  // namespace
}  // namespace velmora
