"""The host's road: plan a query, run its commands on the oracle (with the
phase-1 ids and the order restoration of a two-phase plan), finalize the
documents, and check what each kind of caller finally sees."""

import pytest

from host_road import fetch, query, run
from query_shapes import NO_CONTEXT, OWNER, SALES, SALES_POLICY, SYSTEM
from shop_data import ASYNC_FNS, SHOP

ORDERS = ("Order(condition: $c, sort: $s, skip: $k, limit: $n) "
          "{ status total note risk lineCount customer { name email } }")
OPEN_BY_TOTAL = {"c": {"status": "open"}, "s": {"total": -1}, "k": 0, "n": 3}

EVERYTHING = [
    {"_id": "o2", "customer": {"email": "bob@example.org", "name": "Bob"}, "lineCount": 1, "note": "n2", "risk": 450,
     "status": "open", "total": 90},
    {"_id": "o1", "customer": {"email": "ann@example.org", "name": "Ann"}, "lineCount": 2, "note": "n1", "risk": 120,
     "status": "open", "total": 40},
    {"_id": "o6", "customer": {"email": "cy@example.org", "name": "Cy"}, "lineCount": 2, "note": "n6", "risk": 60,
     "status": "open", "total": 30},
]


@pytest.fixture
def shop(reg):
    reg.set_rbac(SALES_POLICY)
    return reg


@pytest.mark.parametrize("ctx, expected", [
    # The owner: their own open orders, most expensive first (phase 2 returns
    # them in stored order, o1 o4 o6); the admin's note and the customer's
    # email are pruned; the injected lines are stripped after risk used them.
    (OWNER, [
        {"_id": "o1", "customer": {"name": "Ann"}, "lineCount": 2, "risk": 120, "status": "open", "total": 40},
        {"_id": "o6", "customer": {"name": "Cy"}, "lineCount": 2, "risk": 60, "status": "open", "total": 30},
        {"_id": "o4", "customer": {"name": "Cy"}, "lineCount": 1, "risk": 40, "status": "open", "total": 10},
    ]),
    # Sales: European orders only, narrowed to four fields, so neither the
    # aggregate column nor the asynchronous one is theirs.
    (SALES, [
        {"_id": "o1", "customer": {"name": "Ann"}, "status": "open", "total": 40},
        {"_id": "o6", "customer": {"name": "Cy"}, "status": "open", "total": 30},
        {"_id": "o4", "customer": {"name": "Cy"}, "status": "open", "total": 10},
    ]),
    (SYSTEM, EVERYTHING),
    (None, EVERYTHING),
])
def test_two_phase_orders_for_each_caller(shop, oracle, ctx, expected):
    assert shop.plan_query(ORDERS, OPEN_BY_TOTAL, ctx)["mode"] == "two_phase"
    assert query(shop, oracle, SHOP, ORDERS, OPEN_BY_TOTAL, ctx, ASYNC_FNS) == expected


def test_without_a_context_under_enforcement_nothing_is_planned(shop):
    shop.set_require_context(True)
    with pytest.raises(RuntimeError) as err:
        shop.plan_query(ORDERS, OPEN_BY_TOTAL)
    assert str(err.value) == NO_CONTEXT
    assert shop.plan_query(ORDERS, OPEN_BY_TOTAL, SYSTEM)["mode"] == "two_phase"


def test_a_later_page(shop, oracle):
    page = query(shop, oracle, SHOP, ORDERS, {**OPEN_BY_TOTAL, "k": 2, "n": 2}, OWNER, ASYNC_FNS)
    assert [d["_id"] for d in page] == ["o4"]


def test_whole_orders_keep_every_readable_field(shop, oracle):
    # A query that selects nothing returns whole documents; risk still finds
    # its inputs and only the injected lines go.
    docs = query(shop, oracle, SHOP, "Order", None, OWNER, ASYNC_FNS)
    assert docs == [
        {"_id": "o1", "address": {"city": "Oslo", "zip": "01"}, "createdBy": "u1", "customerId": "c1", "region": "eu",
         "risk": 120, "status": "open", "total": 40},
        {"_id": "o3", "address": {"city": "Lima", "zip": "03"}, "createdBy": "u1", "customerId": "c1", "region": "us",
         "risk": 210, "status": "paid", "total": 70},
        {"_id": "o4", "address": {"city": "Bonn", "zip": "04"}, "createdBy": "u1", "customerId": "c3", "region": "eu",
         "risk": 40, "status": "open", "total": 10},
        {"_id": "o6", "address": {"city": "Graz", "zip": "06"}, "createdBy": "u1", "customerId": "c3", "region": "eu",
         "risk": 60, "status": "open", "total": 30},
    ]
    docs = query(shop, oracle, SHOP, "Order", None, SYSTEM, ASYNC_FNS)
    assert len(docs) == 6 and docs[1]["note"] == "n2" and "lines" not in docs[1]


@pytest.mark.parametrize("ctx, page", [
    # by name: Ann, Bob, Cy; the second page of one holds Bob, and Cy for the
    # owner of Ann and Cy only. Skipping twice would leave nothing.
    (SYSTEM, [{"_id": "c2", "name": "Bob", "orderCount": 2}]),
    (OWNER, [{"_id": "c3", "name": "Cy", "orderCount": 2}]),
])
def test_aggregate_column_page_is_the_right_one(shop, oracle, ctx, page):
    gql = "Customer(sort: $s, skip: $k, limit: $n) { name orderCount }"
    params = {"s": {"name": 1}, "k": 1, "n": 1}
    assert shop.plan_query(gql, params, ctx)["mode"] == "two_phase"
    assert query(shop, oracle, SHOP, gql, params, ctx) == page


CUSTOMERS = "Customer(sort: $s) { name orders(sort: $os, limit: $ol) { status total lines { sku } } }"
BY_NAME = {"s": {"name": -1}, "os": {"total": -1}, "ol": 2}
CY = {"_id": "c3", "name": "Cy", "orders": [{"lines": [{"sku": "A"}, {"sku": "C"}], "status": "open", "total": 30},
                                            {"lines": [{"sku": "B"}], "status": "open", "total": 10}]}


@pytest.mark.parametrize("ctx, expected", [
    (OWNER, [CY, {"_id": "c1", "name": "Ann", "orders": [
        {"lines": [{"sku": "C"}], "status": "paid", "total": 70},
        {"lines": [{"sku": "A"}, {"sku": "B"}], "status": "open", "total": 40}]}]),
    # the row condition reaches the orders lookup
    (SALES, [CY,
             {"_id": "c2", "name": "Bob", "orders": [{"lines": [], "status": "paid", "total": 60}]},
             {"_id": "c1", "name": "Ann", "orders": [{"lines": [{"sku": "A"}, {"sku": "B"}], "status": "open",
                                                      "total": 40}]}]),
    (SYSTEM, [CY,
              {"_id": "c2", "name": "Bob", "orders": [{"lines": [{"sku": "A"}], "status": "open", "total": 90},
                                                      {"lines": [], "status": "paid", "total": 60}]},
              {"_id": "c1", "name": "Ann", "orders": [
                  {"lines": [{"sku": "C"}], "status": "paid", "total": 70},
                  {"lines": [{"sku": "A"}, {"sku": "B"}], "status": "open", "total": 40}]}]),
])
def test_nested_relations_for_each_caller(shop, oracle, ctx, expected):
    assert shop.plan_query(CUSTOMERS, BY_NAME, ctx)["mode"] == "aggregate"
    assert query(shop, oracle, SHOP, CUSTOMERS, BY_NAME, ctx) == expected


@pytest.mark.parametrize("ctx, total, ids", [
    (OWNER, 4, ["o1", "o3"]), (SALES, 4, ["o1", "o4"]), (SYSTEM, 6, ["o1", "o2"]),
])
def test_count_plan(shop, oracle, ctx, total, ids):
    gql = "Order(condition: $c, sort: $s) { status }"
    params = {"c": {}, "s": {"_id": 1}, "page": 0, "pageSize": 2}
    plan = shop.plan_query_with_count(gql, params, ctx)
    assert [d["_id"] for d in fetch(shop, oracle, SHOP, plan)] == ids
    [counted] = run(oracle, SHOP, [plan["countCommand"]])
    assert counted == total
    assert shop.plan_query_with_count(gql, params, ctx, counted)["hasMore"] is True
    assert shop.plan_query_with_count(gql, {**params, "page": 2}, ctx, counted)["hasMore"] is False
    [alone] = run(oracle, SHOP, [shop.plan_count("Order", {}, ctx)])
    assert alone == total


def test_exists_probe(shop, oracle):
    probes = [shop.plan_exists("Order", {"total": 70}), shop.plan_exists("Order", {"total": 1})]
    found, missing = run(oracle, SHOP, probes)
    assert (found, missing) == ({"_id": "o3"}, None)
