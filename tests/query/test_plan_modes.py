"""Query plans: the find, two-phase and aggregate shapes, the owner and RBAC
row conditions merged into them, dependency injection recorded in
"postprocess", and plan_query_one."""

import pytest

from query_shapes import (ADMIN, OWNER, SALES, SALES_POLICY, SYSTEM, cmd, join, lookup, post, rel, same, tree,
                          unwind)

CONDITION = {"tier": "gold"}
CUSTOMER_QUERY = "Customer(condition: $c) { name }"


@pytest.mark.parametrize("ctx, filter_", [
    (None, CONDITION),
    (SYSTEM, CONDITION),
    (ADMIN, CONDITION),
    # the caller reads customers as their owner only
    (OWNER, {"$and": [CONDITION, {"createdBy": "u1"}]}),
])
def test_find_plan(reg, ctx, filter_):
    same(reg.plan_query(CUSTOMER_QUERY, {"c": CONDITION}, ctx), {
        "collection": "customers",
        "commands": [cmd("find", "customers", filter=filter_, projection={"_id": 1, "name": 1})],
        "mode": "find",
        "postprocess": post(tree("Customer", ["name"], params={"condition": "$c"})),
        "sort": None,
    })


def test_without_a_condition_the_owner_condition_gets_a_parameter_of_its_own(reg):
    # No condition and no owner condition: no $match, so no find.
    same(reg.plan_query("Customer { name }", None, ADMIN), {
        "collection": "customers",
        "commands": [cmd("aggregate", "customers", pipeline=[{"$project": {"_id": 1, "name": 1}}])],
        "mode": "aggregate",
        "postprocess": post(tree("Customer", ["name"])),
        "sort": None,
    })
    same(reg.plan_query("Customer { name }", None, OWNER), {
        "collection": "customers",
        "commands": [cmd("find", "customers", filter={"createdBy": "u1"}, projection={"_id": 1, "name": 1})],
        "mode": "find",
        "postprocess": post(tree("Customer", ["name"], params={"condition": "@__core_owner__"})),
        "sort": None,
    })


@pytest.mark.parametrize("condition, merged", [
    ({"total": 5}, {"$and": [{"total": 5}, {"region": "eu"}]}),
    # an empty or null condition gives way to the row condition alone
    ({}, {"region": "eu"}),
    (None, {"region": "eu"}),
])
def test_rbac_row_condition_joins_the_condition(reg, condition, merged):
    reg.set_rbac(SALES_POLICY)
    plan = reg.plan_query("Order(condition: $c) { status }", {"c": condition}, SALES)
    assert plan["commands"][0]["pipeline"][0] == {"$match": merged}


def test_owner_and_row_conditions_together(reg):
    # A buyer holding an owner-only RBAC grant on orders: both narrowings,
    # the caller's condition first.
    reg.set_rbac({"grants": [{"role": "buyer", "model": "Order", "actions": ["read"], "condition": {"region": "eu"}}]})
    plan = reg.plan_query("Order(condition: $c) { status }", {"c": {"total": 5}}, OWNER)
    assert plan["commands"][0]["pipeline"][0] == {
        "$match": {"$and": [{"$and": [{"total": 5}, {"createdBy": "u1"}]}, {"region": "eu"}]}}
    plan = reg.plan_query("Order { status }", None, OWNER)
    assert plan["commands"][0]["pipeline"][0] == {"$match": {"$and": [{"createdBy": "u1"}, {"region": "eu"}]}}
    assert plan["postprocess"]["ast"]["params"] == {"condition": "@__core_owner__"}


LINES_QTY = lookup("lines", "rel__id", "_id",
                   [{"$match": join("orderId", "rel__id")}, {"$project": {"_id": 1, "qty": 1}}], "lines")
RISK_INJECTED = {"inject": {"fields": ["total"], "relations": {"lines": "__all__"}}}


def test_dependencies_of_asynchronous_columns_are_fetched_and_recorded(reg):
    # risk needs total and lines { qty }: both are added to the query and
    # recorded for strip_query; the postprocess tree holds them too.
    same(reg.plan_query("Order(condition: $c) { status }", {"c": {"status": "open"}}), {
        "collection": "orders",
        "commands": [cmd("aggregate", "orders", pipeline=[
            {"$match": {"status": "open"}},
            LINES_QTY,
            {"$project": {"_id": 1, "lines": 1, "status": 1, "total": 1}},
        ])],
        "mode": "aggregate",
        "postprocess": post(tree("Order", ["status", "total"], {"lines": rel(["qty"])}, {"condition": "$c"}),
                            RISK_INJECTED),
        "sort": None,
    })


def test_a_root_that_selects_nothing_stays_whole(reg):
    # No field is appended (the documents come whole, unprojected) and the
    # postprocess tree still selects nothing, so post-processing keeps every
    # field; the injected relation is recorded to be stripped.
    same(reg.plan_query("Order"), {
        "collection": "orders",
        "commands": [cmd("aggregate", "orders", pipeline=[LINES_QTY])],
        "mode": "aggregate",
        "postprocess": post(tree("Order"), {"inject": {"relations": {"lines": "__all__"}}}),
        "sort": None,
    })


def test_a_root_that_selects_only_relations_still_gets_its_field_dependencies(reg):
    # Post-processing keeps only what the tree names, so total must be named
    # for the asynchronous function to find it.
    plan = reg.plan_query("Order { customer { name } }")
    assert plan["postprocess"]["ast"]["fields"] == ["total"]
    assert plan["postprocess"]["inject"] == RISK_INJECTED
    assert plan["commands"][0]["pipeline"][-1] == {"$project": {"_id": 1, "customer": 1, "lines": 1, "total": 1}}


def test_object_fields_are_flattened_in_the_postprocess_tree(reg):
    plan = reg.plan_query("Order { address { city } }")
    assert plan["postprocess"]["ast"]["fields"] == ["total", "address.city"]
    assert plan["postprocess"]["ast"]["relations"] == {"lines": rel(["qty"])}


PAGED = "Order(condition: $c, sort: $s, skip: $k, limit: $n) { status customer { name } }"
PAGED_PARAMS = {"c": {"status": "open"}, "s": {"total": -1}, "k": 20, "n": 10}


@pytest.mark.parametrize("ctx, match, customer_match", [
    (None, {"status": "open"}, join("_id", "rel_customerId")),
    # the owner reads their own orders, and their own customers in the lookup
    (OWNER, {"$and": [{"status": "open"}, {"createdBy": "u1"}]},
     {"$and": [join("_id", "rel_customerId"), {"createdBy": "u1"}]}),
])
def test_two_phase_plan(reg, ctx, match, customer_match):
    same(reg.plan_query(PAGED, PAGED_PARAMS, ctx), {
        "collection": "orders",
        "commands": [
            cmd("aggregate", "orders", pipeline=[
                {"$match": match}, {"$sort": {"total": -1}}, {"$skip": 20}, {"$limit": 10}, {"$project": {"_id": 1}},
            ]),
            cmd("aggregate", "orders", pipeline=[
                {"$match": {"_id": {"$in": "{{phase1.ids}}"}}},
                lookup("customers", "rel_customerId", "customerId",
                       [{"$match": customer_match}, {"$project": {"_id": 1, "name": 1}}], "customer"),
                unwind("customer"),
                LINES_QTY,
                {"$project": {"_id": 1, "customer": 1, "lines": 1, "status": 1, "total": 1}},
            ]),
        ],
        "mode": "two_phase",
        "postprocess": post(tree("Order", ["status", "total"], {"customer": rel(["name"]), "lines": rel(["qty"])},
                                 {"condition": "$c", "limit": "$n", "skip": "$k", "sort": "$s"}), RISK_INJECTED),
        "sort": {"$sort": {"total": -1}},
    })


def test_two_phase_without_a_sort_has_no_sort(reg):
    plan = reg.plan_query("Order(limit: $n) { status }", {"n": 3})
    assert plan["mode"] == "two_phase"
    assert plan["sort"] is None
    assert plan["commands"][0]["pipeline"] == [{"$limit": 3}, {"$project": {"_id": 1}}]


def test_relation_aggregate_column_pages_once_in_phase_one(reg):
    # The aggregate column's lookup comes after paging and is the first
    # relation lookup: phase 1 takes $sort, $skip and $limit once each.
    same(reg.plan_query("Customer(sort: $s, skip: $k, limit: $n) { name orderCount }",
                        {"s": {"name": 1}, "k": 1, "n": 2})["commands"], [
        cmd("aggregate", "customers", pipeline=[
            {"$sort": {"name": 1}}, {"$skip": 1}, {"$limit": 2}, {"$project": {"_id": 1}}]),
        cmd("aggregate", "customers", pipeline=[
            {"$match": {"_id": {"$in": "{{phase1.ids}}"}}},
            lookup("orders", "aggv", "_id", [{"$match": join("customerId", "aggv")}], "_orderCount"),
            {"$addFields": {"orderCount": {"$size": {"$ifNull": ["$_orderCount", []]}}}},
            {"$project": {"_id": 1, "name": 1, "orderCount": 1}},
        ]),
    ])


def test_root_relation_and_aggregate_column_in_phase_two(reg):
    same(reg.plan_query("Order(sort: $s, skip: $k, limit: $n) { lineCount }", {"s": {"_id": 1}, "k": 1, "n": 2},
                        SYSTEM)["commands"], [
        cmd("aggregate", "orders", pipeline=[
            {"$sort": {"_id": 1}}, {"$skip": 1}, {"$limit": 2}, {"$project": {"_id": 1}}]),
        cmd("aggregate", "orders", pipeline=[
            {"$match": {"_id": {"$in": "{{phase1.ids}}"}}},
            LINES_QTY,
            lookup("lines", "aggv", "_id", [{"$match": join("orderId", "aggv")}], "_lineCount"),
            {"$addFields": {"lineCount": {"$size": {"$ifNull": ["$_lineCount", []]}}}},
            {"$project": {"_id": 1, "lineCount": 1, "lines": 1, "total": 1}},
        ]),
    ])


@pytest.mark.parametrize("gql, params", [
    # unpaged: every relation is followed in one pipeline
    ("Order(sort: $s) { status customer { name } }", {"s": {"total": 1}}),
    # sorted by a related document's field: paging must follow the lookup
    ("Order(sort: $s, limit: $n) { status customer { name } }", {"s": {"customer.name": 1}, "n": 5}),
])
def test_aggregate_plans_that_follow_relations(reg, gql, params):
    plan = reg.plan_query(gql, params)
    assert (plan["mode"], plan["sort"], len(plan["commands"])) == ("aggregate", None, 1)
    stages = [next(iter(s)) for s in plan["commands"][0]["pipeline"]]
    assert stages.count("$lookup") == 2 and stages[-1] == "$project"


def test_text2query_always_pages(t2q):
    # The forced limit of 1000 makes a relation query two-phase and a plain
    # one an aggregate rather than a find.
    plan = t2q.plan_query("Order(sort: $s) { status customer { name } }", {"s": {"total": 1}}, ADMIN)
    assert plan["mode"] == "two_phase"
    assert plan["commands"][0]["pipeline"] == [{"$sort": {"total": 1}}, {"$limit": 1000}, {"$project": {"_id": 1}}]
    same(t2q.plan_query("Tag(condition: $c) { label }", {"c": {"hidden": False}}, ADMIN)["commands"], [{
        "collection": "tags", "kind": "aggregate", "namespace": "shop", "source": "pg",
        "pipeline": [{"$match": {"hidden": False}}, {"$limit": 1000}, {"$project": {"_id": 1, "label": 1}}],
    }])


def test_unreadable_fields_leave_the_projection(reg):
    reg.set_rbac(SALES_POLICY)
    # note is for admins; the policy also narrows sales to four fields
    assert reg.plan_query("Order(condition: $c) { status note region }", {"c": {}}, SALES)["commands"][0][
        "pipeline"][-1] == {"$project": {"_id": 1, "lines": 1, "region": 1, "status": 1, "total": 1}}
    assert reg.plan_query("Customer { name email }", None, OWNER)["commands"][0]["projection"] == {
        "_id": 1, "name": 1}


@pytest.mark.parametrize("gql, params, mode, stages", [
    (CUSTOMER_QUERY, {"c": CONDITION}, "aggregate",
     [{"$match": CONDITION}, {"$limit": 1}, {"$project": {"_id": 1, "name": 1}}]),
    # an explicit limit stays, whatever its value (even a missing one)
    ("Customer(condition: $c, limit: $n) { name }", {"c": CONDITION, "n": 7}, "aggregate",
     [{"$match": CONDITION}, {"$limit": 7}, {"$project": {"_id": 1, "name": 1}}]),
    ("Customer(condition: $c, limit: $n) { name }", {"c": CONDITION}, "find", None),
])
def test_plan_query_one(reg, gql, params, mode, stages):
    plan = reg.plan_query_one(gql, params)
    assert plan["mode"] == mode
    if stages is not None:
        assert plan["commands"][0]["pipeline"] == stages


def test_plan_query_one_records_its_limit_in_the_tree(reg):
    plan = reg.plan_query_one("Customer { name orders { status } }", None, SYSTEM)
    assert plan["postprocess"]["ast"]["params"] == {"limit": "@__core_one_limit__"}
    assert plan["mode"] == "two_phase"
    assert plan["commands"][0]["pipeline"] == [{"$limit": 1}, {"$project": {"_id": 1}}]


def test_plans_do_not_change_the_hosts_parameters(reg):
    params = {"c": CONDITION}
    reg.plan_query_one(CUSTOMER_QUERY, params, OWNER)
    reg.plan_query_with_count(CUSTOMER_QUERY, dict(params, page=1), OWNER)
    assert params == {"c": CONDITION}


@pytest.mark.parametrize("params", [[1, 2], "text", None])
def test_parameters_that_are_not_an_object_are_none(reg, params):
    plan = reg.plan_query("Customer(condition: $c) { name }", params)
    assert plan["commands"][0]["pipeline"] == [{"$project": {"_id": 1, "name": 1}}]


def test_text2query_two_phase_plan(t2q):
    same(t2q.plan_query("Customer(condition: $c, limit: $n) { name orders { status } }",
                        {"c": {"tier": "gold"}, "n": 5000}, OWNER), {
        "collection": "customers",
        "commands": [
            cmd("aggregate", "customers", pipeline=[
                {"$match": {"$and": [{"tier": "gold"}, {"createdBy": "u1"}]}}, {"$limit": 1000},
                {"$project": {"_id": 1}}]),
            cmd("aggregate", "customers", pipeline=[
                {"$match": {"_id": {"$in": "{{phase1.ids}}"}}},
                lookup("orders", "rel__id", "_id", [
                    {"$match": {"$and": [join("customerId", "rel__id"), {"createdBy": "u1"}]}},
                    {"$project": {"_id": 1, "status": 1}}], "orders"),
                {"$project": {"_id": 1, "name": 1, "orders": 1}}]),
        ],
        "mode": "two_phase",
        "postprocess": post(tree("Customer", ["name"], {"orders": rel(["status"])},
                                 {"condition": "$c", "limit": "$n"})),
        "sort": None,
    })
