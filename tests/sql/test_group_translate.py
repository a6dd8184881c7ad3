"""The "$group" stage on SQL: statement texts, the pipelines a host writes
itself (their identity "_id", projections, conditions, orders and pages,
counts), run on the three databases against the oracle, and every stage
the translation refuses rather than answer differently."""
import pytest

from plan_kit import plain
from sqlkit import BACKENDS, loaded_tables, table_name

SALE = {
    "name": "Sale", "collection": table_name("sales"), "timestamps": False,
    "fields": {"_id": "string", "region": "string", "amount": "int", "price": "number", "paid": "boolean",
               "meta": "object", "tags": "array", "buyerId": "string"},
    "relations": {"buyer": {"model": "Buyer", "type": "one", "localField": "buyerId", "foreignField": "_id"},
                  "lines": {"model": "Buyer", "foreignField": "saleId"}},
}
BUYER = {"name": "Buyer", "collection": table_name("buyers"), "timestamps": False,
         "fields": {"_id": "string", "name": "string", "saleId": "string"}}
SALES = [
    {"_id": "s1", "region": "east", "amount": 10, "price": 1.5, "paid": True, "meta": {"n": 1, "tag": "a"},
     "buyerId": "b1"},
    {"_id": "s2", "region": "east", "amount": 20, "price": 2.5, "paid": False, "meta": {"n": 1.0}, "buyerId": "b2"},
    {"_id": "s3", "region": "west", "amount": 5, "price": None, "paid": True, "meta": {"n": "1"}, "buyerId": "b1"},
    {"_id": "s4", "region": "west", "price": 4.0, "meta": {"tag": "b"}, "buyerId": "b9"},
    {"_id": "s5", "region": "north", "amount": 7, "price": 3.0, "paid": False},
]
BUYERS = [{"_id": "b1", "name": "Ann"}, {"_id": "b2", "name": "Bob"}]


@pytest.fixture(scope="module")
def sales(databases):
    return loaded_tables(databases, (SALE, SALES), (BUYER, BUYERS))


@pytest.fixture
def sreg(reg):
    reg.register(SALE)
    reg.register(BUYER)
    return reg


def agg(pipeline):
    return {"kind": "aggregate", "collection": SALE["collection"], "source": "default", "namespace": None,
            "pipeline": pipeline}


def sql_docs(reg, db, pipeline):
    out = reg.dialect_translate(db.name, agg(pipeline))
    assert (out["warnings"], out["unsupported"]) == ([], [])
    (stmt,) = out["stmts"]
    rows = [{k: plain(v) for k, v in row.items()} for row in db.rows(stmt)]
    return reg.restore_rows(stmt["rowShape"], rows)


def oracle_docs(oracle, pipeline):
    [docs] = oracle({SALE["collection"]: SALES, BUYER["collection"]: BUYERS}, [agg(pipeline)])
    assert not (isinstance(docs, dict) and "error" in docs), docs
    return docs


def text(reg, pipeline, backend):
    out = reg.dialect_translate(backend, agg(pipeline))
    (stmt,) = out["stmts"]
    return stmt["text"], stmt["params"]


T = f'"{SALE["collection"]}"'


@pytest.mark.parametrize("pipeline, backend, expected", [
    # One group over everything: no GROUP BY, and no row without input
    # unless the pipeline asks for one.
    ([{"$group": {"_id": None, "n": {"$sum": 1}}}, {"$project": {"_id": 0, "n": 1}}], "sqlite",
     f'SELECT COUNT(*) AS "a0" FROM {T} t HAVING COUNT(*) > 0'),
    ([{"$group": {"_id": None, "n": {"$sum": 1}}}, {"$facet": {"__rows": []}},
      {"$replaceRoot": {"newRoot": {"$ifNull": [{"$arrayElemAt": ["$__rows", 0]}, {"_id": None, "n": 0}]}}},
      {"$project": {"_id": 0, "n": 1}}], "sqlite", f'SELECT COUNT(*) AS "a0" FROM {T} t'),
    ([{"$match": {"paid": True}}, {"$group": {"_id": "$region", "total": {"$sum": "$amount"}}},
      {"$match": {"total": {"$gt": 10}}}, {"$sort": {"total": -1}}, {"$limit": 2},
      {"$project": {"_id": 0, "region": "$_id", "total": 1}}], "postgres",
     't."region" AS "b0", COALESCE(SUM(t."amount"), (CASE WHEN COUNT(*) > 0 THEN 0 END)) AS "a0" '
     f'FROM {T} t WHERE t."paid" = $1 GROUP BY t."region" '
     'HAVING COALESCE(SUM(t."amount"), (CASE WHEN COUNT(*) > 0 THEN 0 END)) > $2 '
     'ORDER BY COALESCE(SUM(t."amount"), (CASE WHEN COUNT(*) > 0 THEN 0 END)) DESC NULLS LAST, '
     't."region" ASC NULLS FIRST LIMIT $3'),
    ([{"$group": {"_id": "$region", "avg": {"$avg": "$price"}}}, {"$sort": {"_id": 1}}], "postgres",
     't."region" AS "b0", AVG(CAST(t."price" AS DOUBLE PRECISION)) AS "a0" '
     f'FROM {T} t GROUP BY t."region" ORDER BY t."region" ASC NULLS FIRST'),
    ([{"$group": {"_id": "$region", "avg": {"$avg": "$price"}}}], "mysql",
     f't.`region` AS `b0`, AVG(CAST(t.`price` AS DOUBLE)) AS `a0` FROM `{SALE["collection"]}` t GROUP BY t.`region`'),
    # The projection picks the members: the keys are not selected here.
    ([{"$group": {"_id": "$region", "total": {"$sum": "$amount"}, "n": {"$sum": 1}}},
      {"$project": {"_id": 0, "total": 1}}], "sqlite",
     f'COALESCE(SUM(t."amount"), (CASE WHEN COUNT(*) > 0 THEN 0 END)) AS "a1" FROM {T} t GROUP BY t."region"'),
    # Booleans: the least is false, the largest true.
    ([{"$group": {"_id": None, "lo": {"$min": "$paid"}, "hi": {"$max": "$paid"}}}, {"$project": {"_id": 0}}],
     "postgres", f'BOOL_OR(t."paid") AS "a0", BOOL_AND(t."paid") AS "a1" FROM {T} t HAVING COUNT(*) > 0'),
    # The key through a relation reads the related table through its lookup.
    ([{"$lookup": {"as": "buyer", "from": BUYER["collection"], "let": {"g_buyer": "$buyerId"},
                   "pipeline": [{"$match": {"$and": [{"$expr": {"$eq": ["$_id", "$$g_buyer"]}}, {"name": "Ann"}]}}]}},
      {"$unwind": {"path": "$buyer", "preserveNullAndEmptyArrays": True}},
      {"$group": {"_id": "$buyer.name", "n": {"$sum": 1}}}], "sqlite",
     f'r0."name" AS "b0", COUNT(*) AS "a0" FROM {T} t LEFT JOIN "{BUYER["collection"]}" r0 '
     'ON r0."_id" = t."buyerId" AND r0."name" = ? GROUP BY r0."name"'),
])
def test_statement_texts(sreg, pipeline, backend, expected):
    sql, _ = text(sreg, pipeline, backend)
    assert sql == expected if expected.startswith("SELECT") else sql == "SELECT " + expected


# Pipelines a host writes itself (the planner's own are in
# test_group_plans.py): each must give the document database's documents.
# Sort keys are written in byte order: the planner's objects keep their keys
# so, and a sort applies them in that order.
HOST_PIPELINES = {
    "identity_under_id": [{"$group": {"_id": "$region", "n": {"$sum": 1}}}, {"$sort": {"_id": 1}}],
    "object_identity": [{"$match": {"paid": {"$exists": True}}},
                        {"$group": {"_id": {"r": "$region", "p": {"paid": "$paid"}}, "t": {"$sum": "$amount"}}},
                        {"$sort": {"_id.p.paid": -1, "_id.r": 1}}],
    "null_identity": [{"$group": {"_id": None, "n": {"$sum": 1}, "hi": {"$max": "$price"}}}],
    "nothing_to_group": [{"$match": {"region": "south"}}, {"$group": {"_id": None, "n": {"$sum": 1}}}],
    "renamed_members": [{"$group": {"_id": {"r": "$region", "p": "$paid"}, "t": {"$sum": "$amount"}}},
                        {"$match": {"_id.p": {"$ne": None}}}, {"$sort": {"_id.p": 1, "_id.r": 1}},
                        {"$project": {"where": "$_id.r", "total": "$t", "id": "$_id"}}],
    "conditions_orders_and_pages": [
        {"$sort": {"amount": -1}},
        {"$group": {"_id": "$region", "n": {"$sum": 1}, "a": {"$min": "$amount"}}},
        {"$match": {"n": {"$gte": 1}}}, {"$match": {"_id": {"$ne": "north"}}},
        {"$sort": {"a": 1}}, {"$sort": {"n": -1}}, {"$limit": 2}, {"$skip": 1}],
    "keep_before_group": [{"$project": {"region": 1, "amount": 1}},
                          {"$group": {"_id": "$region", "s": {"$sum": "$amount"}}}, {"$sort": {"_id": -1}},
                          {"$project": {"_id": 0, "s": 1}}],
    "json_values_of_one_kind_group_together": [{"$group": {"_id": "$meta.n", "n": {"$sum": 1}}},
                                               {"$sort": {"_id": 1}}],
    "conditions_on_json_values": [{"$group": {"_id": "$meta.n", "c": {"$sum": 1}}},
                                  {"$match": {"$or": [{"_id": None}, {"_id": {"$in": ["1", 2]}}, {"_id": {"$gt": 0}}]}},
                                  {"$sort": {"_id": -1}}],
    "count_the_groups": [{"$group": {"_id": "$region"}}, {"$count": "groups"}],
    "exclusion_of_the_identity": [{"$group": {"_id": "$paid", "n": {"$sum": 1}, "p": {"$sum": "$price"}}},
                                  {"$sort": {"_id": 1}}, {"$project": {"_id": 0}}],
}


@pytest.fixture(scope="module")
def host_expected(oracle):
    names = list(HOST_PIPELINES)
    results = oracle({SALE["collection"]: SALES, BUYER["collection"]: BUYERS}, [agg(HOST_PIPELINES[n]) for n in names])
    return dict(zip(names, results))


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("name", list(HOST_PIPELINES))
def test_host_pipelines_match_the_oracle(sreg, sales, host_expected, backend, name):
    pipeline = HOST_PIPELINES[name]
    got = sql_docs(sreg, sales(backend), pipeline)
    want = host_expected[name]
    ordered = any("$sort" in s for s in pipeline[1:]) or name.startswith("count") or len(want) < 2
    assert got == want if ordered else sorted(got, key=repr) == sorted(want, key=repr)


@pytest.mark.parametrize("backend", BACKENDS)
def test_no_groups_count_to_no_document(sreg, sales, oracle, backend):
    pipeline = [{"$match": {"region": "south"}}, {"$group": {"_id": "$region"}}, {"$count": "groups"}]
    assert sql_docs(sreg, sales(backend), pipeline) == []
    # Named difference of the oracle: mingo's $count answers 0 without
    # input, where the document database's $count gives no document.
    assert oracle_docs(oracle, pipeline) == [{"groups": 0}]


@pytest.mark.parametrize("backend", BACKENDS)
def test_a_missing_key_inside_an_object_identity_comes_back_null(sreg, sales, oracle, backend):
    pipeline = [{"$group": {"_id": {"r": "$region", "p": "$paid"}, "n": {"$sum": 1}}}, {"$match": {"_id.r": "west"}},
                {"$sort": {"_id.p": 1}}]
    # Named difference: a row has no missing value, so s4's missing "paid"
    # is null; the document database leaves it out of the identity. With
    # one key both give null.
    assert sql_docs(sreg, sales(backend), pipeline) == [{"_id": {"p": None, "r": "west"}, "n": 1},
                                                        {"_id": {"p": True, "r": "west"}, "n": 1}]
    assert oracle_docs(oracle, pipeline) == [{"_id": {"r": "west"}, "n": 1}, {"_id": {"r": "west", "p": True}, "n": 1}]


GROUP = {"$group": {"_id": "$region", "n": {"$sum": 1}}}
AFTER_GROUP = "SQL 后端无法翻译位于 $group 之后的 {} 阶段：拒绝静默忽略后返回与管道不同的分组"
AFTER_PROJECT = "SQL 后端无法翻译位于 $group 之后 $project 之后的 {} 阶段（字段已改名）"
ONE_ROW = ("SQL 后端无法翻译 $group 之后的 {} 阶段：只支持紧跟 $group 的单组兜底（$facet {{\"__rows\": []}} 与随后的 "
           "$replaceRoot）")
SORT = 'sort 键 "{}" 的方向必须是 1 或 -1，实际为 {}'
COUNT_NAME = "$count 阶段需要非空、不以 $ 开头且不含点号的字段名，收到 {}"
MEMBER = "SQL 后端无法翻译 $group 之后 $project 的成员 \"{}\"（仅支持 1、_id 的 0、\"$_id…\" 与 \"$<累积器名>\"）"
SORT_KEY = "$sort 键 \"{}\" 不在 $group 的 by 键 / agg 别名域内"
KEY_UNMAPPED = "SQL 后端无法把 $group 的 by 键 \"{}\" 映射到本表标量列（object/array 点号路径未映射为列）"
AGG_UNMAPPED = "$group 聚合字段 \"{}\" 无法映射到本表标量列（\"{}\"）"
FALLBACK = {"$replaceRoot": {"newRoot": {"$ifNull": [{"$arrayElemAt": ["$__rows", 0]}, {"_id": None, "n": 0}]}}}
BUYER_LOOKUP = {"$lookup": {"as": "buyer", "from": BUYER["collection"], "let": {"g_buyer": "$buyerId"},
                            "pipeline": [{"$match": {"$expr": {"$eq": ["$_id", "$$g_buyer"]}}}]}}


@pytest.mark.parametrize("pipeline, message", [
    # Rows cut before the group change every group.
    ([{"$limit": 2}, GROUP], "SQL 后端无法翻译位于 $group 之前的 $skip/$limit：分组前截取的行无法在同一条 SQL 中表达，"
                             "拒绝返回与管道不同的分组"),
    ([{"$project": {"amount": 1}}, GROUP], "SQL 后端无法翻译 $group 字段 \"region\"：$group 之前的 $project 已去掉它"),
    ([{"$project": {"region": 0}}, GROUP], "SQL 后端无法翻译 $group 字段 \"region\"：$group 之前的 $project 已去掉它"),
    # After the group: only conditions, orders, pages, one projection, the
    # one-row fallback and a closing count.
    ([GROUP, GROUP], AFTER_GROUP.format("$group")),
    ([GROUP, BUYER_LOOKUP], AFTER_GROUP.format("$lookup")),
    ([GROUP, {"$unwind": {"path": "$x", "preserveNullAndEmptyArrays": True}}], AFTER_GROUP.format("$unwind")),
    ([GROUP, {"$addFields": {"x": 1}}], AFTER_GROUP.format("$addFields")),
    ([GROUP, {"$match": {"n": 1}, "$sort": {"n": 1}}], AFTER_GROUP.format("$match")),
    ([GROUP, "$match"], AFTER_GROUP.format("?")),
    ([GROUP, {"$limit": 1}, {"$match": {"n": 1}}],
     "SQL 后端无法翻译位于 $skip/$limit 之后的 $match 阶段：SQL 先过滤、排序再分页，拒绝返回与管道不同的文档"),
    ([GROUP, {"$skip": 1}, {"$sort": {"n": 1}}],
     "SQL 后端无法翻译位于 $skip/$limit 之后的 $sort 阶段：SQL 先过滤、排序再分页，拒绝返回与管道不同的文档"),
    ([GROUP, {"$limit": 1.5}], "$limit 的取值 1.5 不是非负整数：SQL 后端拒绝静默忽略或改写分页"),
    ([GROUP, {"$skip": -1}], "$skip 的取值 -1 不是非负整数：SQL 后端拒绝静默忽略或改写分页"),
    ([GROUP, {"$project": {"n": 1}}, {"$sort": {"n": 1}}], AFTER_PROJECT.format("$sort")),
    ([GROUP, {"$project": {"n": 1}}, {"$match": {"n": 1}}], AFTER_PROJECT.format("$match")),
    ([GROUP, {"$project": {"n": 1}}, {"$project": {"n": 1}}], AFTER_PROJECT.format("$project")),
    ([GROUP, {"$count": "c"}, {"$limit": 1}], "SQL 后端无法翻译位于 $count 之后的 $limit 阶段"),
    ([GROUP, {"$count": ""}], COUNT_NAME.format('""')),
    ([GROUP, {"$count": "$c"}], COUNT_NAME.format('"$c"')),
    ([GROUP, {"$count": "a.b"}], COUNT_NAME.format('"a.b"')),
    ([GROUP, {"$count": 1}], COUNT_NAME.format("1")),
    # The one-row fallback: right after a group without keys, with the
    # document the SQL gives for no input.
    ([GROUP, {"$facet": {"__rows": []}}, FALLBACK], ONE_ROW.format("$facet")),
    ([{"$group": {"_id": None, "n": {"$sum": 1}}}, {"$facet": {"rows": []}}, FALLBACK], ONE_ROW.format("$facet")),
    ([{"$group": {"_id": None, "n": {"$sum": 1}}}, {"$facet": {"__rows": []}}], ONE_ROW.format("$facet")),
    ([{"$group": {"_id": None, "n": {"$sum": 1}}}, FALLBACK], ONE_ROW.format("$replaceRoot")),
    ([{"$group": {"_id": None, "n": {"$sum": 1}}}, {"$match": {"n": 1}}, {"$facet": {"__rows": []}}, FALLBACK],
     ONE_ROW.format("$facet")),
    ([{"$group": {"_id": None, "n": {"$sum": 1}}}, {"$facet": {"__rows": []}},
      {"$replaceRoot": {"newRoot": {"$ifNull": [{"$arrayElemAt": ["$__rows", 0]}, {"_id": None, "n": None}]}}}],
     ONE_ROW.format("$facet")),
    ([{"$group": {"_id": None, "s": {"$sum": "$amount"}}}, {"$facet": {"__rows": []}},
      {"$replaceRoot": {"newRoot": {"$ifNull": [{"$arrayElemAt": ["$__rows", 0]}, {"_id": None, "s": 0}]}}}],
     ONE_ROW.format("$facet")),
    # Orders: 1 or -1 by a name the group gives.
    ([GROUP, {"$sort": {"n": 2}}], SORT.format("n", "2")),
    ([GROUP, {"$sort": {"n": "desc"}}], SORT.format("n", '"desc"')),
    ([GROUP, {"$sort": [["n", True]]}], SORT.format("n", "true")),
    ([GROUP, {"$sort": [["n", 1, 2]]}], 'sort 列表项 ["n",1,2] 不是 [\"键\", 1 或 -1] 对'),
    ([GROUP, {"$sort": "n"}], 'sort 必须是对象 {"键": 1 或 -1} 或 ["键", 1 或 -1] 对的列表，实际为 "n"'),
    ([GROUP, {"$sort": [["region", 1]]}], SORT_KEY.format("region")),
    ([GROUP, {"$sort": {"region": 1}}], SORT_KEY.format("region")),
    ([{"$group": {"_id": {"r": "$region"}, "n": {"$sum": 1}}}, {"$sort": {"_id": 1}}], SORT_KEY.format("_id")),
    ([{"$group": {"_id": None, "n": {"$sum": 1}}}, {"$sort": {"_id": 1}}], SORT_KEY.format("_id")),
    ([GROUP, {"$sort": {"_id.x": 1}}], SORT_KEY.format("_id.x")),
    ([GROUP, {"$match": {"region": "east"}}],
     "SQL 后端无法翻译字段 \"region\" 的过滤条件（复杂 JSON 或未声明字段）：拒绝静默丢弃后返回全表"),
    # Projections: copies of the identity and the accumulators only.
    ([GROUP, {"$project": {"x": {"$add": ["$n", 1]}}}], MEMBER.format("x")),
    ([GROUP, {"$project": {"n": 0}}], MEMBER.format("n")),
    ([GROUP, {"$project": {"x": "$$ROOT"}}], MEMBER.format("x")),
    ([GROUP, {"$project": ["n"]}], MEMBER.format('["n"]')),
    ([GROUP, {"$project": {"x": "$_id", "x.y": "$n"}}],
     "SQL 后端无法翻译 $group 之后的 $project：输出路径 \"x\" 与 \"x.y\" 冲突"),
    ([GROUP, {"$project": {"_id": 0, "ghost": 1}}], "$group 查询没有可输出的分组键 / 聚合列"),
    # Keys: columns of the table, or of a to-one relation joined by its lookup.
    ([{"$group": {"_id": "$lines.name"}}],
     "SQL 后端不支持 $group 的 by 键 \"lines.name\"（many 关系路径扇出会破坏聚合语义）"),
    ([{"$group": {"_id": "$buyer.name"}}],
     "SQL 后端无法把 $group 的 by 键 \"buyer.name\" 映射到关系 \"buyer\"：管道中没有该关系的 $lookup（拒绝绕过关系查找的行条件）"),
    ([BUYER_LOOKUP, {"$group": {"_id": "$buyer.saleId.x"}}],
     "SQL 后端无法把 $group 的 by 键 \"buyer.saleId.x\" 映射到关系 \"buyer\" 的标量列"),
    ([{"$group": {"_id": "$meta"}}], KEY_UNMAPPED.format("meta")),
    ([{"$group": {"_id": "$region.x"}}], KEY_UNMAPPED.format("region.x")),
    ([{"$group": {"_id": {"a": {"b": "$tags"}}}}], KEY_UNMAPPED.format("a.b")),
    ([{"$group": {"_id": "$buyer"}}], KEY_UNMAPPED.format("buyer")),
    ([{"$group": {"_id": None, "s": {"$sum": "$meta.n"}}}], AGG_UNMAPPED.format("meta.n", "s")),
    ([{"$group": {"_id": None, "s": {"$max": "$buyer.name"}}}], AGG_UNMAPPED.format("buyer.name", "s")),
    ([{"$group": {"_id": None, "s": {"$max": "$amount.x"}}}], AGG_UNMAPPED.format("amount.x", "s")),
    # The stage itself.
    ([{"$group": 1}], "$group 阶段必须是对象"),
    ([{"$group": {"_id": "region"}}], "$group._id 仅支持字段引用，收到 region"),
    ([{"$group": {"_id": {"a": "$$ROOT"}}}], "$group._id 仅支持字段引用，收到 $$ROOT"),
    ([{"$group": {"_id": 5}}], "$group._id 仅支持字段引用 / 字段嵌套对象 / null，收到 5"),
    ([{"$group": {"_id": {}}}], "$group._id 仅支持字段引用 / 字段嵌套对象 / null，收到 {}"),
    ([{"$group": {"_id": None, "n": 1}}], "$group 累积器必须恰有一个算子键"),
    ([{"$group": {"_id": None, "n": {"$sum": 1, "$max": "$a"}}}], "$group 累积器必须恰有一个算子键"),
    ([{"$group": {"_id": None, "n": {"$first": "$amount"}}}],
     "SQL 后端不支持的 $group 累积器 $first（白名单 $count/$sum/$avg/$min/$max）"),
    ([{"$group": {"_id": None, "n": {"$sum": "amount"}}}], "$group 累积器仅支持字段引用，收到 amount"),
    ([{"$group": {"_id": None, "n": {"$avg": "$$ROOT"}}}], "$group 累积器仅支持字段引用，收到 $$ROOT"),
    ([{"$group": {"_id": None, "n": {"$sum": 2}}}], "SQL 后端无法翻译 $group 的 $sum 累积器 2"),
    ([{"$group": {"_id": None, "n": {"$avg": 1}}}], "$group 的 $avg 累积器必须带字段引用"),
])
def test_refusals(sreg, pipeline, message):
    for backend in BACKENDS:
        with pytest.raises(RuntimeError) as err:
            sreg.dialect_translate(backend, agg(pipeline))
        assert str(err.value) == message, backend
