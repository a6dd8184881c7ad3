"""Relation filters end to end: planned from GQL, translated, run on SQLite,
PostgreSQL and MariaDB, restored, and compared with the oracle (mingo)
running the same plan over the same customers, orders and lines. Each
query also names the parents it must find, so that a fault the oracle and
the translation share cannot pass unseen."""
import pytest

import velmora_py
from plan_kit import as_selected, fetch_sql, oracle_by_name, planned
from relation_filter_data import CLERK, DATA, ONE, OWNER, relation_filter_registry
from sqlkit import BACKENDS, by_id

CALLERS = {"none": None, "system": velmora_py.system_context(), "owner": OWNER, "clerk": CLERK}
ROOT = "Customer(condition: $c) { name }"


def amount(op, value):
    return {"$of": "amount", op: value}


# name: (GQL, parameters, caller, the ids of the parents found, in order
# when the query sorts)
QUERIES = {
    "exists": (ROOT, {"c": {"orders": {"$exists": True}}}, "none", ["c1", "c2", "c3", "c5", "c6"]),
    "not_exists": (ROOT, {"c": {"orders": {"$exists": False}}}, "none", ["c4"]),
    "not_wrapping_exists": (ROOT, {"c": {"$not": {"orders": {"$exists": True}}}}, "none", ["c4"]),
    "plain_form": (ROOT, {"c": {"orders": {"status": "unpaid"}}}, "none", ["c1", "c6"]),
    "count_above_one": (ROOT, {"c": {"orders": {"$count": {"$gt": 1}}}}, "none", ["c1", "c3", "c5"]),
    # c3's orders have no amount: a count of the field is 0 there, and a
    # parent without orders has no count at all.
    "count_of_a_field_is_zero": (ROOT, {"c": {"orders": {"$count": amount("$eq", 0)}}}, "none", ["c3"]),
    "sum_at_least": (ROOT, {"c": {"orders": {"$sum": amount("$gte", 100)}}}, "none", ["c1", "c2", "c6"]),
    # A sum over nulls and missing values is 0, as the document database
    # gives it; the parent without orders has none.
    "sum_of_nothing_is_zero": (ROOT, {"c": {"orders": {"$sum": amount("$eq", 0)}}}, "none", ["c3"]),
    "avg_above": (ROOT, {"c": {"orders": {"$avg": amount("$gt", 40)}}}, "none", ["c1", "c2", "c6"]),
    "avg_of_nothing_is_null": (ROOT, {"c": {"orders": {"$avg": amount("$eq", None)}}}, "none", ["c3"]),
    "min_below": (ROOT, {"c": {"orders": {"$min": amount("$lt", 40)}}}, "none", ["c5"]),
    "max_at_least": (ROOT, {"c": {"orders": {"$max": amount("$gte", 100)}}}, "none", ["c2", "c6"]),
    "max_of_a_boolean": (ROOT, {"c": {"orders": {"$max": {"$of": "paid", "$eq": False}}}}, "none", ["c6"]),
    "filtered_count": (ROOT, {"c": {"orders": {"$filter": {"status": "paid"}, "$count": {"$gte": 2}}}}, "none",
                       ["c5"]),
    "main_form": (ROOT, {"c": {"orders": {
        "filter": {"status": {"$in": ["paid", "unpaid"]}},
        "agg": {"n": {"$count": "*"}, "s": {"$sum": "amount"}, "unused": {"$max": "status"}},
        "having": {"$or": [{"n": {"$gte": 3}}, {"s": {"$gt": 150}}]}}}}, "none", ["c1", "c6"]),
    "nested_relation": (ROOT, {"c": {"orders": {"lines.sku": "A1"}}}, "none", ["c1", "c5"]),
    # One line must meet both: c5 has an A1 line and a line of 4, not one.
    "nested_conditions_on_one_document": (ROOT, {"c": {"orders": {"lines.sku": "A1", "lines.qty": {"$gte": 3}}}},
                                          "none", ["c1"]),
    "nested_filter_counted": (ROOT, {"c": {"orders": {"$filter": {"lines.qty": {"$gt": 1}}, "$count": {"$gte": 2}}}},
                              "none", ["c1"]),
    "nested_and_own_field": (ROOT, {"c": {"orders": {"status": "paid", "lines.sku": "B2"}}}, "none", ["c1", "c5"]),
    "under_or": (ROOT, {"c": {"$or": [{"orders": {"$exists": False}}, {"tier": "gold"}]}}, "none",
                 ["c1", "c3", "c4", "c6"]),
    "not_count": (ROOT, {"c": {"$not": {"orders": {"$count": {"$gt": 1}}}}}, "none", ["c2", "c4", "c6"]),
    "nor": (ROOT, {"c": {"$nor": [{"orders": {"status": "paid"}}]}}, "none", ["c3", "c4", "c6"]),
    "same_relation_twice": (ROOT, {"c": {"orders": {"status": "paid"},
                                         "$and": [{"orders": {"$sum": amount("$lt", 100)}}]}}, "none", ["c5"]),
    "with_a_plain_field": (ROOT, {"c": {"orders": {"$count": {"$gte": 2}}, "tier": "gold"}}, "none", ["c1", "c3"]),
    "whole_documents": ("Customer(condition: $c)", {"c": {"orders": {"lines.qty": {"$gte": 10}}}}, "none", ["c6"]),
    "with_relations_and_paging": (
        "Customer(condition: $c, sort: $s, skip: $k, limit: $n) { name orders(sort: $os) { status amount } }",
        {"c": {"orders": {"$exists": True}}, "s": {"name": -1}, "k": 1, "n": 3, "os": {"_id": 1}}, "none",
        ["c5", "c3", "c2"]),
    "with_an_aggregate_column": ("Customer(condition: $c) { name orderCount }", {"c": {"orders": {"status": "paid"}}},
                                 "none", ["c1", "c2", "c5"]),
    # Sorted through a relation: one statement pages the parents, then joins.
    "sorted_through_a_relation": (
        "Order(condition: $c, sort: $s, limit: $n) { status customer { name } }",
        {"c": {"lines": {"$exists": True}}, "s": {"customer.name": 1}, "n": 3}, "none", ["o1", "o2", "o4"]),
    # Callers count only the related documents they may read: u1 owns o1,
    # o3, o5, o6 and o7; clerks read paid orders.
    "owner_counts_own_orders": (ROOT, {"c": {"orders": {"$count": {"$gte": 2}}}}, "owner", ["c1", "c3"]),
    "owner_without_own_orders": (ROOT, {"c": {"orders": {"$exists": False}}}, "owner", []),
    "clerk_reads_paid_orders": (ROOT, {"c": {"orders": {"$exists": True}}}, "clerk", ["c1", "c2", "c5"]),
    "clerk_counts_paid_orders": (ROOT, {"c": {"orders": {"$count": {"$gte": 2}}}}, "clerk", ["c5"]),
    "system_reads_everything": (ROOT, {"c": {"orders": {"$count": {"$gte": 3}}}}, "system", ["c1"]),
}
SORTED = {"with_relations_and_paging", "sorted_through_a_relation"}


@pytest.fixture(scope="module")
def expected(oracle):
    reg = relation_filter_registry()
    return oracle_by_name(reg, oracle, DATA, {name: planned(reg, q, CALLERS) for name, q in QUERIES.items()})


def comparable(plan, docs, name):
    docs = as_selected(docs, plan["postprocess"]["ast"], ONE)
    return docs if name in SORTED else by_id(docs)


@pytest.mark.parametrize("name", list(QUERIES))
def test_the_oracle_finds_the_expected_parents(expected, name):
    ids = [d["_id"] for d in expected[name]]
    assert ids == QUERIES[name][3] if name in SORTED else sorted(ids) == QUERIES[name][3]
    # The lookups' outputs decide the match only.
    assert all(not k.startswith("__rp") for d in expected[name] for k in d)


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("name", list(QUERIES))
def test_relation_filter_plan_matches_the_oracle(shop, expected, backend, name):
    reg = relation_filter_registry()
    plan = planned(reg, QUERIES[name], CALLERS)
    docs = fetch_sql(reg, shop(backend), plan)
    assert comparable(plan, docs, name) == comparable(plan, expected[name], name)


def test_paging_with_relations_runs_in_two_phases():
    reg = relation_filter_registry()
    plan = planned(reg, QUERIES["with_relations_and_paging"], CALLERS)
    assert plan["mode"] == "two_phase"
    # Phase 1 filters and pages the parents; phase 2 follows their orders.
    first, second = (c["pipeline"] for c in plan["commands"])
    assert [next(iter(s)) for s in first] == ["$lookup", "$match", "$project", "$sort", "$skip", "$limit", "$project"]
    assert first[0]["$lookup"]["as"] == "__rp0__orders"
    assert [s["$lookup"]["as"] for s in second if "$lookup" in s] == ["orders"]
