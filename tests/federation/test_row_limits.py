"""A unit whose rows may have been cut short is refused by the merge rather
than joined as if whole, on the document database with two namespaces."""
import pytest

import velmora_py
from fedkit import Layout

CALLER = {"userId": "u1", "roles": ["clerk"]}
SHOP = {"name": "Shop", "collection": "shops", "namespace": "tenant_a", "timestamps": False,
        "fields": {"name": "string"}, "relations": {"items": {"model": "Item", "foreignField": "shopId"}}}
ITEM = {"name": "Item", "collection": "items", "namespace": "tenant_b", "timestamps": False,
        "fields": {"shopId": "string", "n": "int"}}
SHOPS = [{"_id": "s1", "name": "one"}, {"_id": "s2", "name": "two"}]


def layout(oracle, items):
    reg = velmora_py.Registry()
    reg.set_profile("text2query")
    reg.register(SHOP)
    reg.register(ITEM)
    # the other namespace holds a collection of the same name, which no unit reaches
    stray = [{"_id": "x", "shopId": "s1", "n": -1}]
    return Layout(reg, None, {}, {"tenant_a": {"shops": SHOPS, "items": stray}, "tenant_b": {"items": items}}, oracle)


def items(count):
    return [{"_id": f"i{n}", "shopId": f"s{n % 2 + 1}", "n": n} for n in range(count)]


def test_a_unit_limited_by_text2query_joins_while_below_the_limit(oracle):
    shops = layout(oracle, items(999))
    plan = shops.plan("Shop { name items { n } }", None, CALLER)
    assert [(s["namespace"], s["rowLimit"]) for s in plan["sources"]] == [("tenant_a", 10000), ("tenant_b", 1000)]
    merged = shops.merged(plan)
    assert [(d["name"], len(d["items"])) for d in merged] == [("one", 500), ("two", 499)]
    assert merged[0]["items"][:2] == [{"_id": "i0", "n": 0, "shopId": "s1"}, {"_id": "i2", "n": 2, "shopId": "s1"}]


@pytest.mark.parametrize("count", [1000, 1500])
def test_a_unit_that_reaches_the_text2query_limit_is_refused(oracle, count):
    shops = layout(oracle, items(count))
    plan = shops.plan("Shop { name items { n } }", None, CALLER)
    with pytest.raises(RuntimeError) as err:
        shops.merged(plan)
    assert str(err.value) == "第 1 个取数单元返回 1000 行，达到其取数上限 1000，结果可能已被截断（拒绝静默返回不完整的 join）"


def test_a_limit_the_caller_asked_for_is_reported_not_refused(oracle):
    shops = layout(oracle, items(1500))
    plan = shops.plan("Shop { name items(limit: $n) { n } }", {"n": 1000}, CALLER)
    assert [d["code"] for d in plan["degraded"]] == ["crossSourceChildPaging"]
    assert sum(len(d["items"]) for d in shops.merged(plan)) == 1000
