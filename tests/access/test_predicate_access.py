"""Relation predicates from an attacker's seat: a caller learns through a
predicate which parents have related documents, and their values through
counts, sums and comparisons. So it may name a predicate only over a
relation it may follow, a related model it may read and fields it may
read there (one level further too), and the documents counted are only
those it may read."""
import pytest

import velmora_py
from outcome import outcome_of

NO_READ = "ERR_PERMISSION:无访问权限"
WITH_COUNT = ("query_with_count 暂不支持关系聚合谓词条件（§9.6）：total 无法与 items 保持一致，"
              "请改用 query 并在调用方自行统计")

CUSTOMER = {
    "name": "Customer", "collection": "customers", "timestamps": False, "read": ["staff", "boss"],
    "fields": {"_id": "string", "name": "string", "partnerId": {"type": "string", "read": ["boss"]}},
    "relations": {
        "orders": {"model": "Order", "foreignField": "customerId"},
        "audits": {"model": "Audit", "foreignField": "customerId", "read": ["boss"]},
        "memos": {"model": "Memo", "foreignField": "customerId"},
        "partner": {"model": "Customer", "type": "one", "localField": "partnerId", "foreignField": "_id"},
    },
}
ORDER = {
    "name": "Order", "collection": "orders", "timestamps": False, "read": ["staff", "boss", "creator"],
    "fields": {"_id": "string", "customerId": "string", "status": "string", "amount": {"type": "number",
                                                                                       "read": ["boss"]},
               "createdBy": "string"},
    "relations": {"lines": {"model": "Line", "foreignField": "orderId"},
                  "memos": {"model": "Memo", "foreignField": "orderId"}},
}
LINE = {"name": "Line", "collection": "lines", "timestamps": False,
        "fields": {"_id": "string", "orderId": "string", "sku": "string", "cost": {"type": "int", "read": ["boss"]}}}
MEMO = {"name": "Memo", "collection": "memos", "timestamps": False, "read": ["boss"],
        "fields": {"_id": "string", "customerId": "string", "orderId": "string", "text": "string"}}
AUDIT = {"name": "Audit", "collection": "audits", "timestamps": False,
         "fields": {"_id": "string", "customerId": "string", "text": "string"}}

STAFF = {"userId": "s1", "roles": ["staff"]}
BOSS = {"userId": "b1", "roles": ["boss"]}
SYSTEM = velmora_py.system_context()

ENTRIES = {
    "plan_query": lambda r, params, ctx: r.plan_query("Customer(condition: $c) { name }", params, ctx),
    "plan_query_one": lambda r, params, ctx: r.plan_query_one("Customer(condition: $c) { name }", params, ctx),
    "plan_query_with_count": lambda r, params, ctx: r.plan_query_with_count("Customer(condition: $c) { name }",
                                                                           params, ctx),
    "build_pipeline": lambda r, params, ctx: r.build_pipeline("Customer(condition: $c) { name }", params, ctx),
    "plan_federated": lambda r, params, ctx: r.plan_federated("Customer(condition: $c) { name }", params, ctx),
}


@pytest.fixture
def reg():
    r = velmora_py.Registry()
    for model in (CUSTOMER, ORDER, LINE, MEMO, AUDIT):
        r.register(model)
    return r


ATTACKS = {
    "relation closed to the caller": {"audits": {"$exists": True}},
    "relation through a hidden local field": {"partner": {"$exists": False}},
    "related model closed": {"memos": {"$exists": True}},
    "related model closed, negated": {"$not": {"memos": {"$count": {"$gt": 0}}}},
    "hidden field in the plain form": {"orders": {"amount": {"$gt": 5}}},
    "hidden field in $filter": {"orders": {"$filter": {"amount": 1}, "$exists": True}},
    "hidden field summed": {"orders": {"$sum": {"$of": "amount", "$gt": 100}}},
    "hidden field counted": {"orders": {"$count": {"$of": "amount", "$gt": 0}}},
    "hidden field compared by max": {"orders": {"$max": {"$of": "amount", "$gte": 1000}}},
    "hidden field in the main form's agg": {"orders": {"agg": {"s": {"$avg": "amount"}}, "having": {"s": {"$gt": 1}}}},
    "hidden field in the main form's filter": {"orders": {"filter": {"amount": 5}, "agg": {"n": {"$count": "*"}},
                                                          "having": {"n": {"$gt": 0}}}},
    "hidden nested field": {"orders": {"lines.cost": {"$gt": 3}}},
    "closed nested model": {"orders": {"memos.text": "x"}},
    "inside $or": {"$or": [{"name": "x"}, {"orders": {"amount": 1}}]},
    "deep inside $nor and $and": {"$and": [{"$nor": [{"orders": {"$min": {"$of": "amount", "$lt": 0}}}]}]},
}


@pytest.mark.parametrize("entry", ENTRIES)
@pytest.mark.parametrize("condition", ATTACKS.values(), ids=ATTACKS.keys())
def test_a_predicate_over_what_the_caller_may_not_read_is_refused(reg, entry, condition):
    plan = ENTRIES[entry]
    assert outcome_of(lambda: plan(reg, {"c": condition}, STAFF)) == NO_READ
    # The same predicate by a caller who may read it all, and by the system.
    for ctx in (BOSS, SYSTEM):
        assert outcome_of(lambda: plan(reg, {"c": condition}, ctx)) == (
            WITH_COUNT if entry == "plan_query_with_count" else None), ctx


def test_a_policy_that_narrows_the_fields_narrows_the_predicates(reg):
    reg.set_rbac({"grants": [{"role": "staff", "model": "Customer", "actions": ["read"]},
                             {"role": "staff", "model": "Order", "actions": ["read"],
                              "readFields": ["customerId", "status"]}]})
    plan = ENTRIES["plan_query"]
    assert outcome_of(lambda: plan(reg, {"c": {"orders": {"createdBy": "x"}}}, STAFF)) == NO_READ
    assert outcome_of(lambda: plan(reg, {"c": {"orders": {"status": "x"}}}, STAFF)) is None


def test_a_model_the_policy_closes_cannot_be_probed(reg):
    reg.set_rbac({"mode": "enforce", "roles": {"staff": {}, "boss": {}},
                  "grants": [{"role": "staff", "model": "Customer", "actions": ["read"]},
                             {"role": "boss", "model": "*", "actions": ["read"]}]})
    params = {"c": {"orders": {"$exists": True}}}
    assert outcome_of(lambda: ENTRIES["plan_query"](reg, params, STAFF)) == NO_READ
    assert outcome_of(lambda: ENTRIES["plan_query"](reg, params, BOSS)) is None


def lookup_match(plan):
    (cmd,) = plan["commands"]
    return cmd["pipeline"][0]["$lookup"]["pipeline"][0]["$match"]


def test_only_the_related_documents_the_caller_may_read_are_counted(reg):
    # A guest reads orders as their owner only; a policy narrows staff to
    # paid orders.
    reg.set_rbac({"grants": [{"role": "staff", "model": "Customer", "actions": ["read"]},
                             {"role": "guest", "model": "Customer", "actions": ["read"]},
                             {"role": "guest", "model": "Order", "actions": ["read"]},
                             {"role": "staff", "model": "Order", "actions": ["read"],
                              "condition": {"status": "paid"}}]})
    reg.set_exempt_roles([])
    guest = {"userId": "g1", "roles": ["guest"]}
    reg.register({**CUSTOMER, "read": ["staff", "boss", "guest"]})
    params = {"c": {"orders": {"$count": {"$gte": 2}}}}
    join = {"$expr": {"$eq": ["$customerId", "$$rel__id"]}}
    assert lookup_match(reg.plan_query("Customer(condition: $c) { name }", params, guest)) == {
        "$and": [join, {"createdBy": "g1"}]}
    assert lookup_match(reg.plan_query("Customer(condition: $c) { name }", params, STAFF)) == {
        "$and": [join, {"status": "paid"}]}
    assert lookup_match(reg.plan_query("Customer(condition: $c) { name }", params, SYSTEM)) == join
