"""One query across PostgreSQL, MariaDB, SQLite and the document database:
the merged documents equal what the same query gives when every model lives
in one SQLite database, for each caller."""
import pytest

from fed_data import ADMIN, ASYNC_FNS, ONE, OWNER, SALES, SALES_POLICY, SYSTEM
from fedkit import comparable

BY_ID = {"s": {"_id": 1}}

QUERIES = {
    "to-one": ("Order(sort: $s) { total status customer { name tier } }", BY_ID),
    "to-many": ("Customer(sort: $s) { name orders { total status } }", BY_ID),
    "two levels": ("Order(sort: $s) { total customer { name events { action at } } }", BY_ID),
    "under a same-source relation": ("Order(sort: $s) { total lines { qty product { sku price } } }", BY_ID),
    "a unit with lookups and a unit below it": (
        "Customer(sort: $s) { name orders { total lines { qty product { sku } } } }", BY_ID),
    "relation condition": ("Customer(sort: $s) { name orders(condition: $oc) { total status } }",
                           {**BY_ID, "oc": {"status": "open"}}),
    "root condition and paging": (
        "Order(condition: $c, sort: $s, skip: $k, limit: $n) { total customer { name } lines { qty } }",
        {"c": {"total": {"$gte": 20}}, "s": {"total": -1}, "k": 1, "n": 3}),
    "asynchronous column over another source": ("Order(sort: $s) { total score }", BY_ID),
    "relation only, no root fields": ("Order(sort: $s) { customer { name } }", BY_ID),
}
CALLERS = {"system": SYSTEM, "admin": ADMIN, "sales": SALES, "owner": OWNER, "none": None}
# Events are for staff: the owner is refused wherever a query selects them.
REFUSED = {("two levels", "owner")}


@pytest.mark.parametrize("caller", CALLERS)
@pytest.mark.parametrize("name", QUERIES)
def test_merged_documents_equal_the_one_source_layout(federated, one_source, name, caller):
    gql, params = QUERIES[name]
    ctx = CALLERS[caller]
    fed, one = federated(SALES_POLICY), one_source(SALES_POLICY)
    if (name, caller) in REFUSED:
        for call in (lambda: fed.query(gql, params, ctx), lambda: one.ordinary(gql, params, ctx)):
            with pytest.raises(RuntimeError) as err:
                call()
            assert str(err.value) == "ERR_PERMISSION:无访问权限"
        return
    plan, merged = fed.query(gql, params, ctx, ASYNC_FNS)
    expected = one.ordinary(gql, params, ctx, ASYNC_FNS)
    assert plan["degraded"] == []
    assert len(plan["sources"]) > 1
    keep_order = "sort" in gql
    assert comparable(merged, fed.reg, gql, ONE, keep_order) == comparable(expected, one.reg, gql, ONE, keep_order)
