"""A statement whose fragments were built out of order (a select item with a
value, then the WHERE, then HAVING) binds the right value to each
placeholder: the statements core/tests/dialect/fragment_test.cpp builds and
pins, run here on the three databases."""
import pytest

from plan_kit import plain
from sqlkit import loaded_tables, table_name

ORDERS = {"name": "Order", "collection": table_name("fragment_orders"), "timestamps": False,
          "fields": {"_id": "int", "customerId": "string", "status": "string", "total": "int"}}
DOCS = [
    {"_id": 1, "customerId": "c1", "status": "paid", "total": 30},
    {"_id": 2, "customerId": "c1", "status": "open", "total": 50},
    {"_id": 3, "customerId": "c1", "status": "paid", "total": 5},
    {"_id": 4, "customerId": "c2", "status": "paid", "total": 40},
    {"_id": 5, "customerId": "c3", "status": "paid", "total": 20},
    {"_id": 6, "customerId": "c3", "status": "paid", "total": 15},
    {"_id": 7, "customerId": "c4", "status": "open", "total": 12},
    {"_id": 8, "customerId": "c4", "status": "open", "total": 11},
]

# {table} stands for the table the C++ test names "orders".
STATEMENTS = {
    "postgres": 'SELECT t."customerId" AS "customer", SUM(CASE WHEN t."status" = $1 THEN t."total" ELSE 0 END) '
                'AS "paid" FROM {table} t WHERE t."total" >= $2 GROUP BY t."customerId" HAVING COUNT(*) >= $3 '
                'ORDER BY t."customerId" ASC NULLS FIRST',
    "mysql": "SELECT t.`customerId` AS `customer`, SUM(CASE WHEN t.`status` = ? THEN t.`total` ELSE 0 END) "
             "AS `paid` FROM {table} t WHERE t.`total` >= ? GROUP BY t.`customerId` HAVING COUNT(*) >= ? "
             "ORDER BY t.`customerId` ASC",
    "sqlite": 'SELECT t."customerId" AS "customer", SUM(CASE WHEN t."status" = ? THEN t."total" ELSE 0 END) '
              'AS "paid" FROM {table} t WHERE t."total" >= ? GROUP BY t."customerId" HAVING COUNT(*) >= ? '
              'ORDER BY t."customerId" ASC',
}
PARAMS = ["paid", 10, 2]


@pytest.fixture(scope="module")
def orders(databases):
    return loaded_tables(databases, (ORDERS, DOCS))


@pytest.mark.parametrize("backend", sorted(STATEMENTS))
def test_values_built_out_of_order_bind_where_the_text_has_them(orders, backend):
    db = orders(backend)
    text = STATEMENTS[backend].replace("{table}", db.qualified(ORDERS["collection"]))
    rows = [{k: plain(v) for k, v in row.items()} for row in db.rows({"text": text, "params": PARAMS})]
    # c2 has one order of 10 or more; c1's order of 5 is not counted.
    assert rows == [{"customer": "c1", "paid": 30}, {"customer": "c3", "paid": 35}, {"customer": "c4", "paid": 0}]
