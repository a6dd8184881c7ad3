"""Relation-aggregate predicates in SQL: each predicate lookup becomes a
correlated EXISTS (or NOT EXISTS) subquery with GROUP BY and HAVING, a
nested relation an EXISTS inside it, and the filter's marker is replaced by
it. Shapes the subquery could not render exactly are refused."""
import pytest

import velmora_py
from plan_kit import run_sql
from relation_filter_data import DATA, relation_filter_registry
from relation_filter_data import CUSTOMER as SHOP_CUSTOMER, ORDER as SHOP_ORDER
from sqlkit import BACKENDS

CUSTOMER = {
    "name": "Customer", "collection": "customers", "timestamps": False,
    "fields": {"_id": "string", "name": "string", "tier": "string", "tagIds": "array"},
    "relations": {"orders": {"model": "Order", "foreignField": "customerId"},
                  "tagged": {"model": "Tag", "localField": "tagIds", "foreignField": "_id"}},
}
ORDER = {
    "name": "Order", "collection": "orders", "namespace": "shop", "timestamps": False,
    "fields": {"_id": "string", "customerId": "string", "status": "string", "amount": "number", "paid": "boolean",
               "meta": "object"},
    "relations": {"lines": {"model": "Line", "foreignField": "orderId"}},
}
LINE = {"name": "Line", "collection": "lines", "timestamps": False,
        "fields": {"_id": "string", "orderId": "string", "sku": "string", "qty": "int"}}
TAG = {"name": "Tag", "collection": "tags", "timestamps": False, "fields": {"_id": "string", "label": "string"}}


@pytest.fixture
def shop_reg():
    reg = velmora_py.Registry()
    for model in (CUSTOMER, ORDER, LINE, TAG):
        reg.register(model)
    return reg


def aggregate(pipeline, collection="customers"):
    return {"kind": "aggregate", "collection": collection, "source": "default", "pipeline": pipeline}


def test_a_planned_query_with_two_predicates_one_nested(shop_reg):
    condition = {"tier": {"$in": ["gold", "x"]},
                 "orders": {"$filter": {"lines.sku": "A1", "status": {"$ne": "void"}},
                            "$avg": {"$of": "amount", "$gt": 2.5}},
                 "$not": {"orders": {"lines.qty": {"$gt": 3}}}}
    plan = shop_reg.plan_query("Customer(condition: $c, sort: $s, limit: $n) { name }",
                               {"c": condition, "s": {"name": 1}, "n": 5})
    out = shop_reg.dialect_translate("postgres", plan["commands"][0])
    (stmt,) = out["stmts"]
    # Placeholders follow the text: the subqueries' values, then the rest.
    assert stmt["text"] == (
        'SELECT t."_id", t."name", t.__present AS __present FROM "customers" t WHERE '
        '((NOT EXISTS (SELECT 1 FROM "shop"."orders" c WHERE c."customerId" = t."_id" '
        'AND EXISTS (SELECT 1 FROM "lines" n0 WHERE n0."orderId" = c."_id" AND n0."qty" > $1) '
        'GROUP BY c."customerId" HAVING COUNT(*) > $2) '
        'AND EXISTS (SELECT 1 FROM "shop"."orders" c WHERE c."customerId" = t."_id" '
        'AND (c."status" = $3) IS NOT TRUE '
        'AND EXISTS (SELECT 1 FROM "lines" n0 WHERE n0."orderId" = c."_id" AND n0."sku" = $4) '
        'GROUP BY c."customerId" HAVING AVG(CAST(c."amount" AS DOUBLE PRECISION)) > CAST($5 AS double precision))) '
        'AND t."tier" IN ($6, $7)) ORDER BY t."name" ASC NULLS FIRST, t."_id" ASC LIMIT $8')
    assert stmt["params"] == [3, 0, "void", "A1", 2.5, "gold", "x", 5]
    assert (out["warnings"], out["unsupported"]) == ([], [])


@pytest.mark.parametrize("backend, average", [
    ("mysql", "AVG(CAST(c.`amount` AS DOUBLE)) > ?"),
    ("postgres", 'AVG(CAST(c."amount" AS DOUBLE PRECISION)) > $1'),
    ("sqlite", 'AVG(CAST(c."amount" AS REAL)) > ?'),
])
def test_an_average_is_taken_in_the_backends_floating_type(shop_reg, backend, average):
    plan = shop_reg.plan_query("Customer(condition: $c) { name }", {"c": {"orders": {"$avg": {"$of": "amount",
                                                                                             "$gt": 2}}}})
    assert f"HAVING {average})" in shop_reg.dialect_translate(backend, plan["commands"][0])["stmts"][0]["text"]


@pytest.mark.parametrize("accumulator, value, having", [
    ({"$sum": 1}, 0, "COUNT(*) > $1"),
    ({"$sum": {"$cond": [{"$eq": [{"$ifNull": ["$amount", None]}, None]}, 0, 1]}}, 0, 'COUNT(c."amount") > $1'),
    ({"$sum": "$amount"}, 0, 'COALESCE(SUM(c."amount"), (CASE WHEN COUNT(*) > 0 THEN 0 END)) > $1'),
    # Text adds up to 0 on the document database.
    ({"$sum": "$status"}, 0, "(CASE WHEN COUNT(*) > 0 THEN 0 END) > $1"),
    ({"$min": "$amount"}, 0, 'MIN(c."amount") > $1'),
    ({"$max": "$status"}, "a", 'MAX(c."status") > $1'),
    ({"$max": "$paid"}, False, 'BOOL_OR(c."paid") > $1'),
    # A text never compares greater than a number on the document database.
    ({"$max": "$status"}, 0, "FALSE"),
])
def test_accumulators(shop_reg, accumulator, value, having):
    pipeline = [lookup([{"$group": {"_id": "$customerId", "n": accumulator}}, {"$match": {"n": {"$gt": value}}}]),
                MARK]
    text = shop_reg.dialect_translate("postgres", aggregate(pipeline))["stmts"][0]["text"]
    assert text.endswith(f'GROUP BY c."customerId" HAVING {having})')


def lookup(stages, as_="__rp0__orders"):
    return {"$lookup": {"as": as_, "from": "orders", "let": {"rel__id": "$_id"}, "pipeline": stages}}


def nested(as_="__rn0__lines", stages=()):
    return {"$lookup": {"as": as_, "from": "lines", "let": {"nrel__id": "$_id"}, "pipeline": list(stages)}}


GROUP = {"$group": {"_id": "$customerId", "n": {"$sum": 1}}}
HAVING = {"$match": {"n": {"$gt": 0}}}
MARK = {"$match": {"__rp0__orders.0": {"$exists": True}}}
PRED = lookup([GROUP, HAVING])
P = "关系聚合谓词 $lookup \"__rp0__orders\" "


@pytest.mark.parametrize("pipeline, message", [
    ([lookup([GROUP, HAVING], "__rp0"), MARK], "关系聚合谓词 $lookup.as \"__rp0\" 形态非法"),
    ([lookup([GROUP, HAVING], "__rp0__nope")], "关系聚合谓词引用的关系 \"nope\" 未在 schema \"Customer\" 中定义"),
    ([lookup([{"$match": {}}]), MARK], "关系聚合谓词 $lookup 子 pipeline 缺少 $group"),
    ([lookup([nested("lines"), GROUP, HAVING]), MARK],
     "关系聚合谓词内层 $lookup.as \"lines\" 形态非法（应为 __rn{序号}__{关系名}）"),
    ([lookup([nested("__rn0__nope"), GROUP, HAVING]), MARK],
     "关系聚合谓词嵌套关系 \"nope\" 未在 schema \"Order\" 中定义"),
    ([lookup([{"$group": 5}, HAVING]), MARK], "关系聚合谓词 $group 阶段必须是对象"),
    ([lookup([{"$group": {"_id": "$customerId"}}, HAVING]), MARK], "关系聚合谓词 $group 没有聚合列"),
    ([lookup([GROUP]), MARK], "关系聚合谓词 $lookup 子 pipeline 缺少 $group 之后的 $match（having）"),
    ([lookup([GROUP, {"$sort": {"n": 1}}]), MARK], "关系聚合谓词 $lookup 子 pipeline 缺少 $group 之后的 $match（having）"),
    ([lookup([nested(), {"$match": {"$or": [{"status": "x"}, {"__rn0__lines.sku": "A"}]}}, GROUP, HAVING]), MARK],
     "嵌套关系条件 \"__rn0__lines.sku\" 出现在逻辑组（$or/$nor）内，SQL 下推无法与 Mongo 语义逐字节对齐（内部不变量破裂）"),
    ([lookup([nested(), {"$match": {"$nor": [{"__rn0__lines": {"$elemMatch": {"sku": "A"}}}]}}, GROUP, HAVING]),
      MARK],
     "嵌套关系条件 \"__rn0__lines\" 出现在逻辑组（$or/$nor）内，SQL 下推无法与 Mongo 语义逐字节对齐（内部不变量破裂）"),
    ([lookup([nested(), {"$match": {"__rn0__lines": {"$size": 1}}}, GROUP, HAVING]), MARK],
     "关系聚合谓词嵌套关系条件 \"__rn0__lines\" 形态非法（须为 {\"$elemMatch\": 条件} 或 __rn0__lines.<字段>）"),
    # Accumulators.
    ([lookup([{"$group": {"_id": "$customerId", "n": 5}}, HAVING]), MARK], "关系聚合谓词累积器必须恰有一个算子键"),
    ([lookup([{"$group": {"_id": "$customerId", "n": {"$sum": 1, "$max": "$qty"}}}, HAVING]), MARK],
     "关系聚合谓词累积器必须恰有一个算子键（内部不变量破裂）"),
    ([lookup([{"$group": {"_id": "$customerId", "n": {"$sum": "$nope"}}}, HAVING]), MARK],
     "关系聚合谓词聚合字段 \"nope\" 无法映射到标量列"),
    ([lookup([{"$group": {"_id": "$customerId", "n": {"$max": "$meta"}}}, HAVING]), MARK],
     "关系聚合谓词聚合字段 \"meta\" 无法映射到标量列"),
    ([lookup([{"$group": {"_id": "$customerId", "n": {"$sum": 2}}}, HAVING]), MARK], "关系聚合谓词无法翻译 $sum 累积器 2"),
    ([lookup([{"$group": {"_id": "$customerId", "n": {"$avg": 3}}}, HAVING]), MARK], "关系聚合谓词 $avg 累积器必须带字段引用"),
    ([lookup([{"$group": {"_id": "$customerId", "n": {"$first": "$status"}}}, HAVING]), MARK],
     "关系聚合谓词不支持的累积器 $first（白名单 $count/$sum/$avg/$min/$max）"),
    # Stages the subquery would drop, and a group that is not per parent.
    ([lookup([{"$limit": 1}, GROUP, HAVING]), MARK], P + "子 pipeline 中的阶段 $limit 无法翻译：拒绝静默忽略"),
    ([lookup([GROUP, HAVING, {"$match": {"n": 1}}]), MARK], P + "子 pipeline 中的阶段 $match 无法翻译：拒绝静默忽略"),
    ([lookup([nested(stages=[{"$limit": 1}]), GROUP, HAVING]), MARK],
     P + "子 pipeline 中的阶段 $limit 无法翻译：拒绝静默忽略"),
    ([lookup([{"$group": {"_id": "$status", "n": {"$sum": 1}}}, HAVING]), MARK],
     "关系聚合谓词 $lookup \"__rp0__orders\" 的 $group._id 必须是外键 \"$customerId\"（SQL 按外键分组）：收到 \"$status\""),
    # Keys and having.
    ([lookup([{"$group": {"_id": "$_id", "n": {"$sum": 1}}}, HAVING], "__rp0__tagged"),
      {"$match": {"__rp0__tagged.0": {"$exists": True}}}],
     "关系聚合谓词 \"__rp0__tagged\" 的本地键 \"tagIds\" 无法映射到根表标量列"),
    ([lookup([GROUP, {"$match": {}}]), MARK],
     "关系聚合谓词 \"__rp0__orders\" 的 having 未翻译出任何条件（规划与翻译口径不一致）"),
    ([lookup([GROUP, {"$match": {"m": 1}}]), MARK],
     "SQL 后端无法翻译字段 \"m\" 的过滤条件（复杂 JSON 或未声明字段）：拒绝静默丢弃后返回全表"),
    # The marker: only after its lookup, only "<as>.0", only {"$exists": bool}.
    ([MARK, PRED], "关系聚合谓词代理字段 \"__rp0__orders.0\" 没有对应的 $lookup"),
    ([PRED, {"$match": {"__rp1__orders.0": {"$exists": True}}}],
     "关系聚合谓词代理字段 \"__rp1__orders.0\" 没有对应的 $lookup"),
    ([PRED, {"$match": {"__rp0__orders": {"$exists": True}}}],
     "关系聚合谓词代理字段 \"__rp0__orders\" 形态非法（须为 __rp0__orders.0）"),
    ([PRED, {"$match": {"__rp0__orders.n": {"$exists": True}}}],
     "关系聚合谓词代理字段 \"__rp0__orders.n\" 形态非法（须为 __rp0__orders.0）"),
    ([PRED, {"$match": {"__rp0__orders.0": {"$exists": 1}}}],
     "关系聚合谓词代理字段 \"__rp0__orders.0\" 的条件非法（须为 {\"$exists\": bool}）"),
    ([PRED, {"$match": {"__rp0__orders.0": {"$exists": True, "$ne": None}}}],
     "关系聚合谓词代理字段 \"__rp0__orders.0\" 的条件非法（须为 {\"$exists\": bool}）"),
    # A grouped statement reads its groups, not the predicate's output.
    ([PRED, {"$group": {"_id": "$tier", "n": {"$sum": 1}}}, {"$match": {"__rp0__orders.0": {"$exists": True}}}],
     "SQL 后端无法翻译字段 \"__rp0__orders.0\" 的过滤条件（复杂 JSON 或未声明字段）：拒绝静默丢弃后返回全表"),
    ([{"$match": {"__rp0__orders.0": {"$exists": True}}}, {"$group": {"_id": "$tier", "n": {"$sum": 1}}}],
     "关系聚合谓词代理字段 \"__rp0__orders.0\" 没有对应的 $lookup"),
])
def test_refusals(shop_reg, pipeline, message):
    for backend in BACKENDS:
        with pytest.raises(RuntimeError) as err:
            shop_reg.dialect_translate(backend, aggregate(pipeline))
        assert str(err.value) == message, backend


def test_a_nested_condition_written_as_a_path_is_one_nested_document(shop_reg):
    pipeline = [lookup([nested(), {"$match": {"$and": [{"__rn0__lines.sku": "A"}, {"status": "x"}]}},
                        {"$match": {"__rn0__lines.qty": 2}}, GROUP, HAVING]), MARK]
    stmt = shop_reg.dialect_translate("sqlite", aggregate(pipeline))["stmts"][0]
    assert stmt["text"].endswith(
        'WHERE EXISTS (SELECT 1 FROM "shop"."orders" c WHERE c."customerId" = t."_id" AND c."status" = ? '
        'AND EXISTS (SELECT 1 FROM "lines" n0 WHERE n0."orderId" = c."_id" AND (n0."sku" = ? AND n0."qty" = ?)) '
        'GROUP BY c."customerId" HAVING COUNT(*) > ?)')
    assert stmt["params"] == ["x", "A", 2, 0]


@pytest.mark.parametrize("backend", BACKENDS)
def test_a_grouped_pipeline_counts_only_the_parents_its_predicate_keeps(shop, oracle, backend):
    reg = relation_filter_registry()
    rp = {"$lookup": {"as": "__rp0__orders", "from": SHOP_ORDER["collection"], "let": {"rel__id": "$_id"},
                      "pipeline": [{"$match": {"$expr": {"$eq": ["$customerId", "$$rel__id"]}}},
                                   {"$group": {"_id": "$customerId", "n": {"$sum": 1}}},
                                   {"$match": {"n": {"$gte": 2}}}]}}
    pipeline = [rp, {"$match": {"__rp0__orders.0": {"$exists": True}}},
                {"$group": {"_id": "$tier", "n": {"$sum": 1}}}, {"$sort": {"_id": 1}}]
    cmd = aggregate(pipeline, SHOP_CUSTOMER["collection"])
    _, docs = run_sql(reg, shop(backend), cmd)
    (expected,) = oracle(DATA, [cmd])
    # c1 and c3 (gold) and c5 (no tier) have two orders or more.
    assert docs == expected == [{"_id": None, "n": 1}, {"_id": "gold", "n": 2}]

