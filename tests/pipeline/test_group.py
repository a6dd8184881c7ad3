"""Grouped queries: the stages a group argument builds, the renaming of
group keys in having and sort, the one row of a group over everything, the
lookups of keys through to-one relations, and every refusal."""
import pytest

from pipeline_shapes import MEMBER, NO_READ, T2Q_FEATURE, pipeline, same, unwind

ORDERS = "Post(group: $g, having: $h, sort: $s, skip: $k, limit: $n, condition: $c) {}"


def grouped(reg, selection, params, ctx=None):
    return pipeline(reg, ORDERS.replace("{}", "{ " + selection + " }"), params, ctx)


def planned(reg, selection, params, ctx):
    """The pipeline of the query plan: with the caller's owner and row
    conditions, which the diagnostic build_pipeline leaves out."""
    (cmd,) = reg.plan_query(ORDERS.replace("{}", "{ " + selection + " }"), params, ctx)["commands"]
    return cmd["pipeline"]


def test_one_key_with_having_and_sort_on_an_alias(reg):
    params = {"g": {"by": ["status"], "agg": {"n": {"$count": "*"}, "total": {"$sum": "likes"}}},
              "h": {"n": {"$gt": 1}}, "s": {"n": -1}}
    # total is neither selected, tested nor sorted by: it is not computed.
    same(grouped(reg, "status n", params), [
        {"$group": {"_id": "$status", "n": {"$sum": 1}}},
        {"$match": {"n": {"$gt": 1}}},
        {"$sort": {"n": -1}},
        {"$project": {"_id": 0, "n": 1, "status": "$_id"}},
    ])


def test_a_sorted_alias_is_computed_although_not_selected(reg):
    params = {"g": {"by": ["status"], "agg": {"total": {"$sum": "likes"}}}, "s": {"total": -1}}
    same(grouped(reg, "status", params), [
        {"$group": {"_id": "$status", "total": {"$sum": "$likes"}}},
        {"$sort": {"total": -1}},
        {"$project": {"_id": 0, "status": "$_id"}},
    ])


def test_several_keys_nest_in_the_identity(reg):
    params = {"g": {"by": ["status", "meta.lang", "_id"], "agg": {"c": {"$count": "title"}}},
              "h": {"$or": [{"status": "a"}, {"meta.lang": "en"}, {"c": {"$gt": 1}}]},
              "s": {"meta.lang": 1, "c": -1}, "c": {"likes": {"$gt": 0}}, "k": 5, "n": 10}
    same(grouped(reg, "_id status meta.lang c", params), [
        {"$match": {"likes": {"$gt": 0}}},
        {"$group": {"_id": {"_id": "$_id", "meta": {"lang": "$meta.lang"}, "status": "$status"},
                    "c": {"$sum": {"$cond": [{"$eq": [{"$ifNull": ["$title", None]}, None]}, 0, 1]}}}},
        {"$match": {"$or": [{"_id.status": "a"}, {"_id.meta.lang": "en"}, {"c": {"$gt": 1}}]}},
        {"$sort": {"_id.meta.lang": 1, "c": -1}},
        {"$skip": 5},
        {"$limit": 10},
        {"$project": {"_id": "$_id._id", "c": 1, "meta.lang": "$_id.meta.lang", "status": "$_id.status"}},
    ])


def test_one_key_named_id_keeps_it(reg):
    same(grouped(reg, "_id", {"g": {"by": ["_id"]}}), [
        {"$group": {"_id": "$_id"}}, {"$project": {"_id": 1}}])


@pytest.mark.parametrize("by", [None, [], "absent"])
def test_without_keys_one_group_gives_its_row_even_without_documents(reg, by):
    group = {"agg": {"n": {"$count": "*"}, "c": {"$count": "likes"}, "s": {"$sum": "likes"}, "m": {"$max": "title"}}}
    if by != "absent":
        group["by"] = by
    same(grouped(reg, "n c s m", {"g": group, "h": {"n": {"$gte": 0}}}), [
        {"$group": {"_id": None, "c": {"$sum": {"$cond": [{"$eq": [{"$ifNull": ["$likes", None]}, None]}, 0, 1]}},
                    "m": {"$max": "$title"}, "n": {"$sum": 1}, "s": {"$sum": "$likes"}}},
        {"$facet": {"__rows": []}},
        {"$replaceRoot": {"newRoot": {"$ifNull": [{"$arrayElemAt": ["$__rows", 0]},
                                                  {"_id": None, "c": 0, "m": None, "n": 0, "s": None}]}}},
        {"$match": {"n": {"$gte": 0}}},
        {"$project": {"_id": 0, "c": 1, "m": 1, "n": 1, "s": 1}},
    ])


def test_a_key_through_a_to_one_relation_joins_it_once(reg):
    params = {"g": {"by": ["author.name", "author.age", "status"], "agg": {"n": {"$avg": "likes"}}}}
    same(grouped(reg, "author.name n", params), [
        {"$lookup": {"as": "author", "from": "users", "let": {"g_author": "$authorId"},
                     "pipeline": [{"$match": {"$expr": {"$eq": ["$_id", "$$g_author"]}}}]}},
        unwind("author"),
        {"$group": {"_id": {"author": {"age": "$author.age", "name": "$author.name"}, "status": "$status"},
                    "n": {"$avg": "$likes"}}},
        {"$project": {"_id": 0, "author.name": "$_id.author.name", "n": 1}},
    ])


def test_the_related_rows_a_key_reads_are_those_the_caller_may_read(reg):
    # A member reads posts as their owner, and users of its own team only.
    reg.set_rbac({"grants": [{"role": "member", "model": "User", "actions": ["read"], "condition": {"teamId": "t1"}},
                             {"role": "member", "model": "Post", "actions": ["read"]}]})
    out = planned(reg, "author.name n", {"g": {"by": ["author.name"], "agg": {"n": {"$count": "*"}}}}, MEMBER)
    same(out[:3], [
        {"$lookup": {"as": "author", "from": "users", "let": {"g_author": "$authorId"},
                     "pipeline": [{"$match": {"$and": [{"$expr": {"$eq": ["$_id", "$$g_author"]}},
                                                       {"teamId": "t1"}]}}]}},
        unwind("author"),
        # The root's own rows: the caller's posts only, before grouping.
        {"$match": {"createdBy": "u1"}},
    ])


def test_text2query_limits_the_groups_and_refuses_object_paths(t2q):
    out = grouped(t2q, "status", {"g": {"by": ["status"]}}, MEMBER)
    assert out[-2:] == [{"$limit": 1000}, {"$project": {"_id": 0, "status": "$_id"}}]
    with pytest.raises(RuntimeError) as err:
        grouped(t2q, "meta.lang", {"g": {"by": ["meta.lang"]}}, MEMBER)
    assert str(err.value) == T2Q_FEATURE.format("$group.by object 点号路径")


def test_an_owner_only_model_groups_the_callers_rows(reg):
    out = planned(reg, "status", {"g": {"by": ["status"]}}, MEMBER)
    assert out[0] == {"$match": {"createdBy": "u1"}}


BAD_GROUPS = [
    ("junk", "$group 参数必须是对象 { by, agg }"),
    ({"by": "status"}, "$group.by 必须是字段名数组（省略 / [] = 全表单组）"),
    ({"by": [1]}, "$group.by 的元素必须是字段名字符串"),
    ({"by": ["comments"]}, "$group 的 by 键 \"comments\" 是关系名（分组键仅支持标量域，不支持关系字段）"),
    ({"by": ["author"]}, "$group 的 by 键 \"author\" 是关系名（分组键仅支持标量域，不支持关系字段）"),
    ({"by": ["comments.body"]},
     "$group 的 by 键 \"comments.body\" 走 many 关系 \"comments\"（会扇出行数破坏聚合语义；仅支持 one 关系路径）"),
    ({"by": ["author.ghost"]}, "$group 的 by 键 \"author.ghost\" 引用了关系 \"author\" 的 schema 外字段 \"ghost\""),
    ({"by": ["ghost"]}, "$group 的 by 键 \"ghost\" 引用了 schema 外字段 \"ghost\""),
    ({"by": ["ghost.x"]}, "$group 的 by 键 \"ghost.x\" 引用了 schema 外字段 \"ghost\""),
    ({"by": ["marks"]}, "$group 的 by 键 \"marks\" 是数组字段（分组键仅支持标量域）"),
    ({"by": ["author.tags"]}, "$group 的 by 键 \"author.tags\" 是数组字段（分组键仅支持标量域）"),
    ({"by": ["meta"]}, "$group 的 by 键 \"meta\" 是对象字段（须用点号路径指明子字段，如 \"meta.<子字段>\"）"),
    ({"by": ["author.profile"]},
     "$group 的 by 键 \"author.profile\" 是对象字段（须用点号路径指明子字段，如 \"author.profile.<子字段>\"）"),
    ({"by": ["title.x"]}, "$group 的 by 键 \"title.x\" 是标量字段 \"title\" 下的点号路径（只有对象字段有子字段）"),
    ({"by": ["status", "status"]}, "$group.by 存在重复键 \"status\""),
    ({"by": ["status"], "agg": []}, "$group.agg 必须是对象 { 别名: { 算子: 字段 } }"),
    ({"agg": {"": {"$count": "*"}}}, "$group.agg 的别名不能为空"),
    ({"by": ["status"], "agg": {"status": {"$count": "*"}}}, "$group.agg 别名 \"status\" 与 by 键冲突"),
    ({"by": ["meta.lang"], "agg": {"meta": {"$count": "*"}}}, "$group.agg 别名 \"meta\" 与 by 键冲突"),
    ({"agg": {"_id": {"$count": "*"}}}, "$group.agg 别名 \"_id\" 不能为 _id、含点号或以 $ 开头（分组结果的字段名）"),
    ({"agg": {"a.b": {"$count": "*"}}}, "$group.agg 别名 \"a.b\" 不能为 _id、含点号或以 $ 开头（分组结果的字段名）"),
    ({"agg": {"$n": {"$count": "*"}}}, "$group.agg 别名 \"$n\" 不能为 _id、含点号或以 $ 开头（分组结果的字段名）"),
    ({"agg": {"n": 1}}, "$group.agg \"n\" 的定义必须是对象"),
    ({"agg": {"n": {}}}, "$group.agg \"n\" 必须恰有一个算子键"),
    ({"agg": {"n": {"$sum": "likes", "$max": "likes"}}}, "$group.agg \"n\" 必须恰有一个算子键"),
    ({"agg": {"n": {"$first": "likes"}}}, "$group.agg \"n\" 的算子 $first 不在白名单（$count/$sum/$avg/$min/$max）"),
    ({"agg": {"n": {"$sum": 1}}}, "$group.agg \"n\"（$sum）必须带标量字段名（$count 可用 \"*\"）"),
    ({"agg": {"n": {"$sum": "*"}}}, "$group 的 agg \"n\"（$sum）引用了 schema 外字段 \"*\""),
    ({"agg": {"n": {"$max": "comments"}}}, "$group 的 agg \"n\"（$max）引用了关系 \"comments\"（仅支持标量字段）"),
    ({"agg": {"n": {"$max": "meta.words"}}}, "$group 的 agg \"n\"（$max）字段 \"meta.words\" 不可为点号路径（仅支持标量字段）"),
    ({"agg": {"n": {"$min": "ghost"}}}, "$group 的 agg \"n\"（$min）引用了 schema 外字段 \"ghost\""),
    ({"agg": {"n": {"$avg": "meta"}}}, "$group 的 agg \"n\"（$avg）字段 \"meta\" 必须是标量字段"),
    ({"agg": {"n": {"$count": "marks"}}}, "$group 的 agg \"n\"（$count）字段 \"marks\" 必须是标量字段"),
    ({}, "$group 至少需要 by 键或 agg 别名之一"),
    ({"by": None, "agg": None}, "$group 至少需要 by 键或 agg 别名之一"),
]


@pytest.mark.parametrize("group, message", BAD_GROUPS)
def test_bad_group_arguments(reg, group, message):
    with pytest.raises(RuntimeError) as err:
        grouped(reg, "n", {"g": group})
    assert str(err.value) == message


KEYED = {"by": ["status"], "agg": {"n": {"$count": "*"}}}


@pytest.mark.parametrize("selection, params, message", [
    ("n author { name }", {}, "$group 查询不支持关系字段（选择集仅可为 by 键 / agg 别名，无关系下钻）"),
    ("n meta { lang }", {}, "$group 查询不支持关系字段（选择集仅可为 by 键 / agg 别名，无关系下钻）"),
    ("title", {}, "选择集字段 \"title\" 未在 $group 的 by 键 / agg 别名中声明"),
    ("n", {"h": []}, "$having 必须是条件对象"),
    ("n", {"h": {"$or": {"n": 1}}}, "$having 的 $or 需要数组"),
    ("n", {"h": {"$and": [{"$nor": {"n": 1}}]}}, "$having 的 $nor 需要数组"),
    ("n", {"h": {"$expr": {"$gt": ["$n", 1]}}}, "$having 不支持操作符 $expr（仅可引用 by 键 / agg 别名，支持 $and/$or/$nor）"),
    ("n", {"h": {"$or": [{"likes": 1}]}}, "$having 引用了未声明的字段 \"likes\"（仅可引用 by 键 / agg 别名）"),
    ("n", {"h": {"$or": []}}, "$or 逻辑组为空：拒绝生成无条件的全表查询（请在组内提供至少一个条件）"),
    ("n", {"h": {"n": {"$where": "1"}}}, "条件包含被拒绝的操作符 $where（服务端执行类，命中拒绝名单）：请改用结构化条件"),
    ("n", {"s": "n"}, 'sort 必须是对象 {"键": 1 或 -1} 或 ["键", 1 或 -1] 对的列表，实际为 "n"'),
    ("n", {"s": {"n": "desc"}}, 'sort 键 \"n\" 的方向必须是 1 或 -1，实际为 "desc"'),
    ("n", {"s": [["n", -1], ["likes", 1]]}, "$sort 键 \"likes\" 不在 $group 的 by 键 / agg 别名域内"),
    ("n", {"s": {"likes": 1}}, "$sort 键 \"likes\" 不在 $group 的 by 键 / agg 别名域内"),
])
def test_bad_selections_having_and_sorts(reg, selection, params, message):
    with pytest.raises(RuntimeError) as err:
        grouped(reg, selection, {"g": KEYED, **params})
    assert str(err.value) == message


def test_grouped_selection_must_name_something(reg):
    with pytest.raises(RuntimeError) as err:
        pipeline(reg, "Post(group: $g)", {"g": KEYED})
    assert str(err.value) == "$group 查询必须显式选择输出字段（by 键 / agg 别名）"


def test_a_caller_may_group_only_by_what_it_may_read(reg):
    # email is for admins only.
    for group in ({"by": ["email"]}, {"agg": {"m": {"$max": "email"}}}):
        with pytest.raises(RuntimeError) as err:
            pipeline(reg, "User(group: $g) { m }", {"g": group}, MEMBER)
        assert str(err.value) == NO_READ
    # Nor through a relation: the related model's rules decide.
    with pytest.raises(RuntimeError) as err:
        pipeline(reg, "Post(group: $g) { author.email }", {"g": {"by": ["author.email"]}}, MEMBER)
    assert str(err.value) == NO_READ
