"""Grouped query plans: one aggregate over the caller's rows, no
post-processing, plan_query_one and plan_query_with_count (whose count is
the number of groups), the text2query limits, route overrides, and models
with asynchronous computed columns."""
import pytest

from query_shapes import (ADMIN, NO_CONTEXT, NO_READ, OWNER, SALES, SALES_POLICY, SYSTEM, T2Q_NEEDS_CONTEXT, cmd,
                          same)

BY_STATUS = "Order(group: $g, having: $h, sort: $s) { status n }"
GROUP = {"by": ["status"], "agg": {"n": {"$count": "*"}, "sum": {"$sum": "total"}}}
STAGES = [{"$group": {"_id": "$status", "n": {"$sum": 1}}}, {"$project": {"_id": 0, "n": 1, "status": "$_id"}}]


@pytest.mark.parametrize("ctx, head", [
    (None, []),
    (SYSTEM, []),
    (ADMIN, []),
    # The counts count only what the caller may read: its own orders, or
    # the orders its grant's row condition keeps.
    (OWNER, [{"$match": {"createdBy": "u1"}}]),
    (SALES, [{"$match": {"region": "eu"}}]),
])
def test_a_grouped_plan_is_one_aggregate_over_the_callers_rows(reg, ctx, head):
    reg.set_rbac(SALES_POLICY)
    # Order has an asynchronous column whose dependencies would otherwise be
    # injected into the selection, which a grouped query refuses.
    same(reg.plan_query(BY_STATUS, {"g": GROUP}, ctx), {
        "collection": "orders",
        "commands": [cmd("aggregate", "orders", pipeline=head + STAGES)],
        "mode": "aggregate",
        "postprocess": None,
        "sort": None,
    })


def test_the_callers_condition_and_the_row_condition_both_hold_before_grouping(reg):
    reg.set_rbac(SALES_POLICY)
    (command,) = reg.plan_query(BY_STATUS.replace("group", "condition: $c, group"),
                                {"g": GROUP, "c": {"total": {"$gt": 5}}}, SALES)["commands"]
    assert command["pipeline"][0] == {"$match": {"$and": [{"total": {"$gt": 5}}, {"region": "eu"}]}}


def test_plan_query_one_keeps_one_group(reg):
    (command,) = reg.plan_query_one(BY_STATUS, {"g": GROUP}, ADMIN)["commands"]
    assert command["pipeline"] == [STAGES[0], {"$limit": 1}, STAGES[1]]


def test_the_count_of_a_grouped_query_counts_its_groups(reg):
    params = {"g": GROUP, "h": {"sum": {"$gt": 10}}, "s": {"n": -1}, "page": 1, "pageSize": 2}
    plan = reg.plan_query_with_count(BY_STATUS, params, OWNER, 5)
    head = [{"$match": {"createdBy": "u1"}},
            {"$group": {"_id": "$status", "n": {"$sum": 1}, "sum": {"$sum": "$total"}}},
            {"$match": {"sum": {"$gt": 10}}}]
    same(plan["commands"], [cmd("aggregate", "orders", pipeline=head + [
        {"$sort": {"n": -1}}, {"$skip": 2}, {"$limit": 2}, {"$project": {"_id": 0, "n": 1, "status": "$_id"}}])])
    # The groups before their order, page and projection, counted.
    same(plan["countCommand"], cmd("aggregate", "orders", pipeline=head + [{"$count": "total"}]))
    assert (plan["page"], plan["pageSize"], plan["hasMore"], plan["postprocess"]) == (1, 2, True, None)


def test_the_count_of_one_group_over_everything_is_one(reg):
    plan = reg.plan_query_with_count("Order(group: $g) { n }", {"g": {"agg": {"n": {"$count": "*"}}}}, ADMIN)
    stages = plan["countCommand"]["pipeline"]
    assert [list(s)[0] for s in stages] == ["$group", "$facet", "$replaceRoot", "$count"]


def test_text2query_needs_a_caller_and_limits_the_groups(t2q):
    with pytest.raises(RuntimeError) as err:
        t2q.plan_query(BY_STATUS, {"g": GROUP})
    assert str(err.value) == T2Q_NEEDS_CONTEXT
    (command,) = t2q.plan_query(BY_STATUS, {"g": GROUP, "s": {"n": -1}}, ADMIN)["commands"]
    assert command["pipeline"][-3:] == [{"$sort": {"n": -1}}, {"$limit": 1000}, STAGES[1]]


def test_context_enforcement_holds_for_grouped_queries(reg):
    reg.set_require_context(True)
    with pytest.raises(RuntimeError) as err:
        reg.plan_query(BY_STATUS, {"g": GROUP})
    assert str(err.value) == NO_CONTEXT


def test_route_override_reaches_the_grouped_and_the_count_commands(reg):
    route = {"source": "replica", "namespace": "tenant7"}
    plan = reg.plan_query_with_count(BY_STATUS, {"g": GROUP}, ADMIN, None, route)
    assert [(c["source"], c["namespace"]) for c in plan["commands"] + [plan["countCommand"]]] == [
        ("replica", "tenant7")] * 2


@pytest.mark.parametrize("group", [
    {"by": ["note"]},  # for admins only
    {"agg": {"n": {"$max": "note"}}},
    # the policy narrows sales to some fields of an order
    {"by": ["address.city"]},
    {"agg": {"n": {"$count": "createdBy"}}},
    # a field of the related model only admins read
    {"by": ["customer.email"]},
])
def test_a_caller_groups_only_by_what_it_may_read(reg, group):
    reg.set_rbac(SALES_POLICY)
    gql = "Order(group: $g) { n }"
    with pytest.raises(RuntimeError) as err:
        reg.plan_query(gql, {"g": {"agg": {"n": {"$count": "*"}}, **group}}, SALES)
    assert str(err.value) == NO_READ
    for ctx in (ADMIN, SYSTEM):
        assert reg.plan_query(gql, {"g": {"agg": {"n": {"$count": "*"}}, **group}}, ctx)["mode"] == "aggregate"
