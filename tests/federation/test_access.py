"""What a caller may read through a federated query, on the real sources:
every unit carries its own model's read checks, owner condition, RBAC row
condition and field rules, exactly as the same query on one database does,
whatever the caller writes into the query."""
import pytest

from fed_data import ADMIN, ONE, OWNER, SALES, SALES_POLICY
from fedkit import comparable

# Conditions a caller might write to reach rows or fields its rules deny.
ATTACKS = {
    "widening relation condition": (
        "Order(sort: $s) { total customer(condition: $cc) { name email createdBy } }",
        {"s": {"_id": 1}, "cc": {"$or": [{"createdBy": "u2"}, {"tier": {"$exists": True}}]}}),
    "hidden fields of another model": ("Customer(sort: $s) { name email orders { total note customerId } }",
                                       {"s": {"_id": 1}}),
    "filter on the related model": ("Customer(sort: $s) { name orders(condition: $oc) { total } }",
                                    {"s": {"_id": 1}, "oc": {"createdBy": "u2"}}),
    "relation read whole": ("Order(sort: $s) { total customer {} }", {"s": {"_id": 1}}),
}


@pytest.mark.parametrize("caller", ["owner", "sales", "admin"])
@pytest.mark.parametrize("attack", ATTACKS)
def test_a_caller_reads_what_the_one_source_layout_would_give_it(federated, one_source, attack, caller):
    gql, params = ATTACKS[attack]
    ctx = {"owner": OWNER, "sales": SALES, "admin": ADMIN}[caller]
    fed, one = federated(SALES_POLICY), one_source(SALES_POLICY)
    try:
        expected = one.ordinary(gql, params, ctx)
    except RuntimeError as refused:
        # sales staff may not filter orders by their owner, which they may not read
        assert (attack, caller, str(refused)) == ("filter on the related model", "sales", "ERR_PERMISSION:无访问权限")
        with pytest.raises(RuntimeError) as err:
            fed.query(gql, params, ctx)
        assert str(err.value) == str(refused)
        return
    _, merged = fed.query(gql, params, ctx)
    if attack == "relation read whole":
        # whole related documents, with every member the caller may read
        assert merged == expected
        return
    assert comparable(merged, fed.reg, gql, ONE, True) == comparable(expected, one.reg, gql, ONE, True)


def test_the_owner_sees_its_own_rows_only(federated):
    _, merged = federated(SALES_POLICY).query(*ATTACKS["widening relation condition"], OWNER)
    assert merged == [
        {"_id": "o1", "customer": {"createdBy": "u1", "name": "Ann"}, "score": 80, "total": 40},
        {"_id": "o3", "customer": {"createdBy": "u1", "name": "Ann"}, "score": 140, "total": 70},
        {"_id": "o4", "customer": {"createdBy": "u1", "name": "Cy"}, "score": 20, "total": 10},
        # c4 belongs to u2: the owner's own order shows no customer (and the
        # host's column does not see its tier)
        {"_id": "o6", "customer": None, "score": 30, "total": 30},
    ]


@pytest.mark.parametrize("gql, params", [
    # the root's condition parameter, narrowed for the root by the caller's
    # row condition on orders (region "eu"), which customers do not have
    ("Order(condition: $c, sort: $s) { total customer(condition: $c) { name } }",
     {"c": {"_id": {"$exists": True}}, "s": {"_id": 1}}),
    # the parameter the planner keeps the root's access condition in
    ("Order(sort: $s) { total customer(condition: $__core_owner__) { name } }", {"s": {"_id": 1}}),
])
def test_a_unit_never_inherits_the_roots_access_conditions(federated, gql, params):
    _, merged = federated(SALES_POLICY).query(gql, params, SALES)
    # gold customers only: the sales grant's own row condition on customers
    assert merged == [
        {"_id": "o1", "customer": {"name": "Ann"}, "total": 40},
        {"_id": "o4", "customer": {"name": "Cy"}, "total": 10},
        {"_id": "o5", "customer": None, "total": 60},
        {"_id": "o6", "customer": None, "total": 30},
    ]


def test_models_the_caller_may_not_read_stay_closed_in_every_unit(federated, one_source):
    gql = "Customer(sort: $s) { name events { action } }"
    for layout in (federated(SALES_POLICY), one_source(SALES_POLICY)):
        with pytest.raises(RuntimeError) as err:
            layout.query(gql, {"s": {"_id": 1}}, OWNER)
        assert str(err.value) == "ERR_PERMISSION:无访问权限"
