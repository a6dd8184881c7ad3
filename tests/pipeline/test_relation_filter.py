"""Relation filters: predicates on related documents in a condition become
grouped lookups ahead of the match, and the condition tests their outputs."""
import pytest

from pipeline_shapes import MEMBER, T2Q_SHAPE, join, let_plain, lookup, pipeline, same

ROOT = "User(condition: $c) { name }"
COUNT = {"$sum": 1}


def planned(reg, condition, ctx=None):
    return pipeline(reg, ROOT, {"c": condition}, ctx)


def sub_pipeline(stage):
    return stage["$lookup"]["pipeline"]


def test_the_pipeline_of_a_count_predicate(reg):
    same(planned(reg, {"posts": {"$count": {"$gt": 2}}, "name": "active"}), [
        {"$lookup": {
            "as": "__rp0__posts",
            "from": "posts",
            "let": {"rel__id": {"$ifNull": ["$_id", None]}},
            "pipeline": [
                {"$match": {"$expr": {"$eq": ["$authorId", "$$rel__id"]}}},
                {"$group": {"_id": "$authorId", "n": {"$sum": 1}}},
                {"$match": {"n": {"$gt": 2}}},
            ],
        }},
        {"$match": {"__rp0__posts.0": {"$exists": True}, "name": "active"}},
        # The lookup's output decides the match only.
        {"$project": {"__rp0__posts": 0}},
    ])


LIKES_COUNTED = {"$sum": {"$cond": [{"$eq": [{"$ifNull": ["$likes", None]}, None]}, 0, 1]}}


# predicate: (filter of the related documents, $group accumulators, having, whether the parent needs a group)
@pytest.mark.parametrize("condition, filter_, accumulators, having, exists", [
    ({"posts": {"status": "paid"}}, {"status": "paid"}, {"n": COUNT}, {"n": {"$gt": 0}}, True),
    ({"posts": {"$exists": True}}, None, {"n": COUNT}, {"n": {"$gt": 0}}, True),
    ({"posts": {"$exists": False}}, None, {"n": COUNT}, {"n": {"$gt": 0}}, False),
    ({"$not": {"posts": {"$exists": True}}}, None, {"n": COUNT}, {"n": {"$gt": 0}}, False),
    ({"$not": {"posts": {"$exists": False}}}, None, {"n": COUNT}, {"n": {"$gt": 0}}, True),
    ({"$not": {"posts": {"status": "x"}}}, {"status": "x"}, {"n": COUNT}, {"n": {"$gt": 0}}, False),
    ({"posts": {"$count": {"$of": "likes", "$gte": 2}}}, None, {"n": LIKES_COUNTED}, {"n": {"$gte": 2}}, True),
    ({"posts": {"$sum": {"$of": "likes", "$lt": 10}}}, None, {"v": {"$sum": "$likes"}}, {"v": {"$lt": 10}}, True),
    ({"posts": {"$avg": {"$ne": 1.5, "$of": "likes"}}}, None, {"v": {"$avg": "$likes"}}, {"v": {"$ne": 1.5}}, True),
    ({"posts": {"$min": {"$of": "title", "$eq": "a"}}}, None, {"v": {"$min": "$title"}}, {"v": {"$eq": "a"}}, True),
    ({"$not": {"posts": {"$max": {"$of": "likes", "$gt": 9}}}}, None, {"v": {"$max": "$likes"}}, {"v": {"$gt": 9}},
     False),
    ({"posts": {"$filter": {"$or": [{"status": "a"}, {"likes": 1}]}, "$count": {"$eq": 1}}},
     {"$or": [{"status": "a"}, {"likes": 1}]}, {"n": COUNT}, {"n": {"$eq": 1}}, True),
    # An empty or null $filter filters nothing.
    ({"posts": {"$filter": {}, "$exists": True}}, None, {"n": COUNT}, {"n": {"$gt": 0}}, True),
    ({"posts": {"$filter": None, "$exists": True}}, None, {"n": COUNT}, {"n": {"$gt": 0}}, True),
    # Main form: only the aggregates the having names are computed.
    ({"posts": {"filter": {"status": "a"}, "agg": {"c": {"$count": "*"}, "s": {"$sum": "likes"}},
                "having": {"c": {"$gt": 1}}}}, {"status": "a"}, {"c": COUNT}, {"c": {"$gt": 1}}, True),
    ({"posts": {"filter": None, "agg": {"c": {"$count": "likes"}, "s": {"$sum": "likes"}},
                "having": {"$or": [{"c": 1}, {"s": {"$gte": 5}}]}}}, None,
     {"c": LIKES_COUNTED, "s": {"$sum": "$likes"}}, {"$or": [{"c": 1}, {"s": {"$gte": 5}}]}, True),
])
def test_predicate_forms(reg, condition, filter_, accumulators, having, exists):
    rp, match, drop = planned(reg, condition)[:3]
    body = [join("authorId", "rel__id")] + ([filter_] if filter_ else [])
    same(sub_pipeline(rp), [
        {"$match": body[0] if len(body) == 1 else {"$and": body}},
        {"$group": {"_id": "$authorId", **accumulators}},
        {"$match": having},
    ])
    same(match, {"$match": {"__rp0__posts.0": {"$exists": exists}}})
    same(drop, {"$project": {"__rp0__posts": 0}})


def test_predicates_are_numbered_in_walk_order_at_any_depth(reg):
    condition = {
        "posts": {"$exists": True},
        "$or": [{"team": {"name": "x"}}, {"$and": [{"$nor": [{"posts": {"status": "a"}}]}]}],
        "$not": {"posts": {"$count": {"$gt": 3}}},
        "age": 3,
    }
    stages = planned(reg, condition)
    # Keys in byte order: "$not", "$or", "age", "posts".
    names = ["__rp0__posts", "__rp1__team", "__rp2__posts", "__rp3__posts"]
    assert [s["$lookup"]["as"] for s in stages[:4]] == names
    assert [s["$lookup"]["from"] for s in stages[:4]] == ["posts", "teams", "posts", "posts"]
    same(stages[4], {"$match": {
        "$or": [{"__rp1__team.0": {"$exists": True}}, {"$and": [{"$nor": [{"__rp2__posts.0": {"$exists": True}}]}]}],
        "__rp0__posts.0": {"$exists": False},
        "__rp3__posts.0": {"$exists": True},
        "age": 3,
    }})
    same(stages[5], {"$project": {name: 0 for name in names}})


def test_a_to_one_and_an_array_relation_join_as_their_lookups_do(reg):
    groups, team = planned(reg, {"team": {"name": "x"}, "groups": {"$exists": True}})[:2]
    assert team["$lookup"]["let"] == {"rel_teamId": let_plain("teamId")}
    assert sub_pipeline(team)[0] == {"$match": {"$and": [join("_id", "rel_teamId"), {"name": "x"}]}}
    assert groups["$lookup"]["let"] == {"rel_groupIds": {"$cond": [{"$isArray": "$groupIds"}, "$groupIds", []]}}
    assert sub_pipeline(groups)[0] == {"$match": join("_id", "rel_groupIds", "$in")}


COMMENTS = lookup("comments", "nrel__id", let_plain("_id"), [{"$match": join("postId", "nrel__id")}],
                  "__rn0__comments")


@pytest.mark.parametrize("condition, own, nested", [
    # The plain form may hold nested paths only.
    ({"posts": {"comments.body": "hi"}}, None, {"body": "hi"}),
    # Two members on one nested relation make one condition, which one
    # nested document must meet whole.
    ({"posts": {"comments.body": "hi", "comments.visible": True, "title": "t"}}, {"title": "t"},
     {"$and": [{"body": "hi"}, {"visible": True}]}),
    ({"posts": {"$filter": {"$and": [{"comments.body": "hi"}, {"likes": 1}]}, "$count": {"$gt": 1}}},
     {"$and": [{}, {"likes": 1}]}, {"body": "hi"}),
    ({"posts": {"filter": {"comments.body": {"$in": ["a"]}}, "agg": {"n": {"$count": "*"}}, "having": {"n": 2}}},
     None, {"body": {"$in": ["a"]}}),
])
def test_nested_relation_filters(reg, condition, own, nested):
    rp = planned(reg, condition)[0]
    body = [join("authorId", "rel__id")] + ([own] if own else []) + [{"__rn0__comments": {"$elemMatch": nested}}]
    same(sub_pipeline(rp)[:2], [COMMENTS, {"$match": {"$and": body}}])


def test_each_predicate_numbers_its_own_nested_lookups(reg):
    stages = planned(reg, {"posts": {"comments.body": "a"}, "team": {"name": "x"},
                           "$and": [{"posts": {"comments.visible": True}}]})
    assert [s["$lookup"]["as"] for s in stages[:3]] == ["__rp0__posts", "__rp1__posts", "__rp2__team"]
    assert [sub_pipeline(s)[0]["$lookup"]["as"] for s in stages[:2]] == ["__rn0__comments", "__rn0__comments"]


def test_related_documents_are_counted_only_where_the_caller_may_read_them(reg):
    # Posts are read by their owner; comments are narrowed by the policy.
    reg.set_rbac({"grants": [{"role": "member", "model": "Comment", "actions": ["read"],
                              "condition": {"visible": True}},
                             {"role": "member", "model": "Post", "actions": ["read"]},
                             {"role": "member", "model": "User", "actions": ["read"]}]})
    rp = planned(reg, {"posts": {"$filter": {"comments.body": "hi"}, "$count": {"$gt": 1}}}, MEMBER)[0]
    comments = lookup("comments", "nrel__id", let_plain("_id"),
                      [{"$match": {"$and": [join("postId", "nrel__id"), {"visible": True}]}}], "__rn0__comments")
    same(sub_pipeline(rp)[:2], [comments, {"$match": {"$and": [
        join("authorId", "rel__id"), {"__rn0__comments": {"$elemMatch": {"body": "hi"}}}, {"createdBy": "u1"}]}}])


def test_a_field_named_like_a_relation_is_a_field(custom):
    reg = custom({"name": "Box", "collection": "boxes", "fields": {"items": "string"},
                  "relations": {"items": {"model": "Box", "foreignField": "_id"}}})
    assert pipeline(reg, "Box(condition: $c) { items }", {"c": {"items": {"$in": ["a"]}}})[0] == {
        "$match": {"items": {"$in": ["a"]}}}


P = "关系聚合谓词 \"posts\" "


@pytest.mark.parametrize("predicate, message", [
    (5, P + "必须是对象（主形式 filter/agg/having 或简写形式）"),
    ({}, P + "简写形式必须恰有一个聚合谓词（$exists/$count/$sum/$avg/$min/$max；多谓词请用主形式 having）"),
    ({"$count": {"$gt": 1}, "$sum": {"$of": "likes", "$gt": 1}},
     P + "简写形式必须恰有一个聚合谓词（$exists/$count/$sum/$avg/$min/$max；多谓词请用主形式 having）"),
    ({"$size": 1}, P + "简写形式不支持的键 \"$size\"（仅 $filter ＋ 恰好一个聚合谓词）"),
    ({"$exists": 1}, P + "的 $exists 必须是布尔"),
    ({"$count": 3}, P + "的 $count 值必须是对象"),
    ({"$count": {"$of": 1, "$gt": 1}}, P + "的 $of 必须是字段名"),
    ({"$count": {"$gt": 1, "$lt": 5}}, P + "的 $count 仅允许一个比较算子（多谓词请用主形式 having）"),
    ({"$avg": {"$in": [1], "$of": "likes"}}, P + "的 $avg 不支持的键 \"$in\"（仅 $of ＋ 一个比较算子）"),
    ({"$sum": {"$gt": 1}}, P + "的 $sum 必须带 $of 字段"),
    ({"$count": {}}, P + "的 $count 缺少比较算子（$gt/$gte/$lt/$lte/$eq/$ne）"),
    ({"$max": {"$of": "comments", "$gt": 1}}, P + "引用了关系字段 \"comments\"（仅支持一级关系的标量字段；二级路径首批不支持）"),
    ({"$max": {"$of": "meta.words", "$gt": 1}}, P + "字段 \"meta.words\" 不可为点号路径（仅支持标量字段）"),
    ({"$min": {"$of": "marks", "$gt": 1}}, P + "字段 \"marks\" 是数组字段（U1/D2：仅支持标量域）"),
    ({"$count": {"$of": "meta", "$gt": 1}}, P + "字段 \"meta\" 是对象字段（U2/D2：仅支持标量域）"),
    ({"$sum": {"$of": "nope", "$gt": 1}}, P + "引用了 schema 外字段 \"nope\""),
    ({"nope": 1}, P + "引用了 schema 外字段 \"nope\""),
    ({"author": {"name": "x"}}, P + "字段 \"author\" 是关系引用（须写成 关系名.字段 形式，如 \"author.<字段>\"）"),
    ({"marks.0": 1}, P + "字段 \"marks.0\" 是数组字段索引路径（各后端数组索引语义不一致；请改用整值过滤或对象点号路径）"),
    ({"$filter": 5, "$exists": True}, P + "的 filter 必须是对象"),
    ({"$filter": {"$or": {"likes": 1}}, "$exists": True}, P + "的 filter 中 $or 需要数组"),
    ({"$filter": {"$text": {"$search": "x"}}, "$exists": True}, P + "的 filter 不支持操作符 \"$text\"（仅字段条件）"),
    ({"$filter": {"$or": [{"comments.body": "x"}]}, "$exists": True},
     P + "字段 \"comments.body\" 是嵌套关系路径（不支持出现在 $or/$nor 内：两端下推语义无法逐字节对齐）"),
    ({"$filter": {"$nor": [{"$and": [{"comments.body": "x"}]}]}, "$exists": True},
     P + "字段 \"comments.body\" 是嵌套关系路径（不支持出现在 $or/$nor 内：两端下推语义无法逐字节对齐）"),
    ({"author.team.name": "x"}, P + "字段 \"author.team.name\" 是三级关系路径（本轮仅支持一层嵌套关系下钻）"),
    ({"comments.nope": "x"}, P + "引用了 schema 外字段 \"nope\""),
    ({"having": {}, "bad": 1}, P + "主形式仅支持 filter/agg/having，收到 \"bad\""),
    ({"agg": {"n": {"$count": "*"}}}, P + "主形式必须提供 having"),
    ({"having": 5}, P + "的 having 必须是条件对象"),
    ({"having": {"n": 1}, "agg": None}, P + "省略 agg 时无法推导 having 引用的聚合（请显式声明 agg）"),
    ({"agg": {"n": {"$first": "likes"}}, "having": {"n": 1}},
     P + "的 agg 非法: $group.agg \"n\" 的算子 $first 不在白名单（$count/$sum/$avg/$min/$max）"),
    ({"agg": {"n": {"$sum": "meta"}}, "having": {"n": 1}},
     P + "的 agg 非法: $group 的 agg \"n\"（$sum）字段 \"meta\" 必须是标量字段"),
    ({"agg": {"n": {"$count": "*"}}, "having": {"m": 1}},
     P + "的 having 非法: $having 引用了未声明的字段 \"m\"（仅可引用 by 键 / agg 别名）"),
    ({"agg": {"n": {"$count": "*"}}, "having": {}}, P + "的 having 未引用任何 agg 别名"),
    ({"agg": {"n": {"$count": "*"}}, "having": {"$or": [{"$and": []}]}},
     "$and 逻辑组为空：拒绝生成无条件的全表查询（请在组内提供至少一个条件）"),
])
def test_malformed_predicates_are_refused(reg, predicate, message):
    with pytest.raises(RuntimeError) as err:
        planned(reg, {"age": 1, "posts": predicate})
    assert str(err.value) == message


def test_a_predicate_on_an_unregistered_model(custom):
    reg = custom({"name": "Box", "collection": "boxes", "fields": {"n": "int"},
                  "relations": {"parts": {"model": "Part", "foreignField": "boxId"}}})
    with pytest.raises(RuntimeError) as err:
        pipeline(reg, "Box(condition: $c) { n }", {"c": {"parts": {"$exists": True}}})
    assert str(err.value) == "Schema 未注册: Part"


@pytest.mark.parametrize("condition, message", [
    ({"visits": {"$exists": True}}, "关系聚合谓词 \"visits\" 跨数据源（\"Box\" 在 \"default\"，\"Visit\" 在 \"stats\"）："
                                    "一条命令无法跨数据源求值（拒绝静默返回错误结果）"),
    ({"parts": {"tags.label": "x"}}, "关系聚合谓词 \"parts\" 跨数据源（\"Part\" 在 \"default\"，\"Tag\" 在 \"stats\"）："
                                     "一条命令无法跨数据源求值（拒绝静默返回错误结果）"),
])
def test_a_predicate_is_evaluated_in_its_own_data_source_only(custom, condition, message):
    reg = custom(
        {"name": "Box", "collection": "boxes", "fields": {"n": "int"},
         "relations": {"visits": {"model": "Visit", "foreignField": "boxId"},
                       "parts": {"model": "Part", "foreignField": "boxId"}}},
        {"name": "Part", "collection": "parts", "fields": {"boxId": "string"},
         "relations": {"tags": {"model": "Tag", "foreignField": "partId"}}},
        {"name": "Visit", "collection": "visits", "datasource": "stats", "fields": {"boxId": "string"}},
        {"name": "Tag", "collection": "tags", "datasource": "stats", "fields": {"partId": "string", "label": "string"}})
    for plan in (lambda: reg.plan_query("Box(condition: $c) { n }", {"c": condition}),
                 lambda: reg.plan_federated("Box(condition: $c) { n }", {"c": condition}, None,
                                            {"sources": {"default": "mongo", "stats": "sqlite"}})):
        with pytest.raises(RuntimeError) as err:
            plan()
        assert str(err.value) == message


@pytest.mark.parametrize("predicate, label, detail", [
    ({"comments.body": "x"}, "8c-2 嵌套关系路径", "关系聚合谓词 \"posts\" 字段 \"comments.body\" 是嵌套关系路径（8c-2）"),
    ({"marks": ["a"]}, "U1 数组字段条件", "关系聚合谓词 \"posts\" 字段 \"marks\" 是数组字段（U1/D2）"),
    ({"meta": {"lang": "en"}}, "U2 对象字段条件", "关系聚合谓词 \"posts\" 字段 \"meta\" 是对象字段（U2/D2）"),
    ({"meta.lang": "en"}, "U3 对象点号路径条件", "关系聚合谓词 \"posts\" 字段 \"meta.lang\" 是对象点号路径（U3/D2）"),
])
def test_text2query_refuses_shapes_the_standard_profile_accepts(reg, predicate, label, detail):
    assert planned(reg, {"posts": predicate})[0]["$lookup"]["as"] == "__rp0__posts"
    reg.set_profile("text2query")
    with pytest.raises(RuntimeError) as err:
        planned(reg, {"posts": predicate}, MEMBER)
    assert str(err.value) == T2Q_SHAPE.format(label, detail)
