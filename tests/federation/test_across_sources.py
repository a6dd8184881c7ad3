"""One query across PostgreSQL, MariaDB, SQLite and the document database:
the merged documents equal what the same query gives when every model lives
in one SQLite database, for each caller."""
import pytest

from fed_data import ADMIN, ONE, OWNER, SALES, SALES_POLICY, SYSTEM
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
    "whole documents, a dependency in another source": ("Order(sort: $s)", BY_ID),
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
    plan, merged = fed.query(gql, params, ctx)
    expected = one.ordinary(gql, params, ctx)
    assert plan["degraded"] == []
    assert len(plan["sources"]) > 1
    keep_order = "sort" in gql
    assert comparable(merged, fed.reg, gql, ONE, keep_order) == comparable(expected, one.reg, gql, ONE, keep_order)


CHILD_PAGING = "把该关系的 $sort/$skip/$limit 上移到根查询，或由 Host 在内存 join 后自行分页"


def test_a_paged_relation_across_sources_is_paged_as_a_whole(federated, one_source):
    gql = "Customer(sort: $s) { name orders(sort: $os, limit: $n) { total } }"
    params = {**BY_ID, "os": {"total": -1}, "n": 2}
    plan, merged = federated().query(gql, params, SYSTEM)
    assert plan["degraded"] == [
        {"code": "crossSourceChildPaging", "layer": "federation", "hint": CHILD_PAGING,
         "message": f"跨源关系 Customer.orders 的 ${arg} 无法按父下推"} for arg in ("sort", "limit")]
    # the two largest orders of all, not two per customer
    assert merged == [{"_id": "c1", "name": "Ann", "orders": [{"total": 70}]},
                      {"_id": "c2", "name": "Bob", "orders": [{"total": 90}]},
                      {"_id": "c3", "name": "Cy", "orders": []},
                      {"_id": "c4", "name": "Di", "orders": []}]
    assert [[o["total"] for o in d["orders"]] for d in one_source().ordinary(gql, params, SYSTEM)] == [
        [70, 40], [90, 60], [10], [30]]


def test_a_root_sort_on_another_source_is_left_to_the_host(federated, one_source):
    gql = "Order(sort: $s) { total customer { name } }"
    plan, merged = federated().query(gql, {"s": {"customer.name": -1}}, SYSTEM)
    assert plan["degraded"] == [{"code": "crossSourceSort", "layer": "federation",
                                 "message": "跨源排序无法下推: customer.name",
                                 "hint": "排序改用本源字段，或由 Host 在内存 join 后自行排序"}]
    # the host sorts the merged documents itself (ties by "_id")
    def host_sorted(docs):
        docs = sorted(docs, key=lambda d: d["_id"])
        return sorted(docs, key=lambda d: (d["customer"] or {}).get("name", ""), reverse=True)
    expected = one_source().ordinary("Order { total customer { name } }", None, SYSTEM)
    assert host_sorted(merged) == host_sorted(expected)
    assert [d["_id"] for d in host_sorted(merged)] == ["o6", "o4", "o2", "o5", "o1", "o3", "o7"]
