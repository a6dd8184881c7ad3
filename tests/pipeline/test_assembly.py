"""Pipeline assembly: the regular and pass-through paths (grouping is in
test_group.py), argument resolution, the text2query limits and the checks on the root
arguments."""

import pytest

from pipeline_shapes import (MEMBER, POSTS, T2Q_FEATURE, T2Q_SHAPE, TEAM_ONE, join, let_plain, lookup, pipeline,
                             projection, same, unwind)

FULL = "User(condition: $c, sort: $s, skip: $k, limit: $n) { name postCount team { name } posts { title } }"
FULL_PARAMS = {"c": {"age": {"$gte": 18}}, "s": {"name": 1}, "k": 20, "n": 10}


@pytest.mark.parametrize("ctx", [None, {"internal": True}])
def test_regular_path_stage_order(reg, ctx):
    same(pipeline(reg, FULL, FULL_PARAMS, ctx), [
        {"$match": {"age": {"$gte": 18}}},
        {"$lookup": {
            "as": "team",
            "from": "teams",
            "let": {"rel_teamId": {"$ifNull": ["$teamId", None]}},
            "pipeline": [
                {"$match": {"$expr": {"$eq": ["$_id", "$$rel_teamId"]}}},
                {"$project": {"_id": 1, "name": 1}},
            ],
        }},
        {"$unwind": {"path": "$team", "preserveNullAndEmptyArrays": True}},
        {"$lookup": {
            "as": "posts",
            "from": "posts",
            "let": {"rel__id": {"$ifNull": ["$_id", None]}},
            "pipeline": [
                {"$match": {"$expr": {"$eq": ["$authorId", "$$rel__id"]}}},
                {"$project": {"_id": 1, "title": 1}},
            ],
        }},
        {"$sort": {"name": 1}},
        {"$skip": 20},
        {"$limit": 10},
        {"$lookup": {
            "as": "_postCount",
            "from": "posts",
            "let": {"aggv": {"$ifNull": ["$_id", None]}},
            "pipeline": [{"$match": {"$expr": {"$eq": ["$authorId", "$$aggv"]}}}],
        }},
        {"$addFields": {"postCount": {"$size": {"$ifNull": ["$_postCount", []]}}}},
    ])


@pytest.mark.parametrize("limit", [10, 5000])
def test_regular_path_in_text2query_with_a_context(t2q, limit):
    # The caller reads posts as their owner only: both lookups into posts
    # carry the owner condition.
    owner = {"createdBy": "u1"}
    same(pipeline(t2q, FULL, {**FULL_PARAMS, "n": limit}, MEMBER), [
        {"$match": {"age": {"$gte": 18}}},
        lookup("teams", "rel_teamId", let_plain("teamId"),
               [{"$match": join("_id", "rel_teamId")}, {"$project": {"_id": 1, "name": 1}}], "team"),
        unwind("team"),
        lookup("posts", "rel__id", let_plain("_id"),
               [{"$match": {"$and": [join("authorId", "rel__id"), owner]}}, {"$project": {"_id": 1, "title": 1}}],
               "posts"),
        {"$sort": {"name": 1}},
        {"$skip": 20},
        {"$limit": min(limit, 1000)},
        lookup("posts", "aggv", let_plain("_id"), [{"$match": {"$and": [join("authorId", "aggv"), owner]}}],
               "_postCount"),
        {"$addFields": {"postCount": {"$size": {"$ifNull": ["$_postCount", []]}}}},
    ])


def test_root_match_is_the_condition_itself_whatever_the_caller(reg):
    # Owner and row conditions of the root are merged by query planning, not
    # here; only relation lookups carry them (see the lookup tests).
    assert pipeline(reg, "User(condition: $c)", {"c": {"name": "x"}}, MEMBER) == [{"$match": {"name": "x"}}]


def test_no_arguments_no_relations(reg):
    out = reg.build_pipeline("User")
    assert (out["pipeline"], out["projection"]) == ([], None)


def test_relations_without_arguments(reg):
    same(pipeline(reg, "User { posts {} team() }"), [POSTS, TEAM_ONE, unwind("team")])


@pytest.mark.parametrize(
    "gql, params, expected",
    [
        ("User(limit: $n)", {}, []),
        ("User(limit: $n)", {"n": None}, []),
        ("User(limit: @n)", {"n": 5}, [{"$limit": 5}]),
        # Exactly one character is dropped from the reference, whatever it is.
        ("User(limit: n)", {"": 7, "n": 8}, [{"$limit": 7}]),
        ("User(condition: $c)", {"c": None}, []),
        ("User(having: $h)", {"h": None}, []),
        ("User(group: $g, sort: $s)", {"g": None, "s": {"a": 1}}, [{"$sort": {"a": 1}}]),
        ("User(pipeline: $p, limit: $n)", {"p": {"$match": {}}, "n": 2}, [{"$limit": 2}]),
        ("User(pipeline: $p, limit: $n)", {"p": "x", "n": 2}, [{"$limit": 2}]),
        ("User(pipeline: $p, limit: $n)", {"p": None, "n": 2}, [{"$limit": 2}]),
        # Standard profile: the limit is passed on as given.
        ("User(limit: $n)", {"n": 5000}, [{"$limit": 5000}]),
        ("User(limit: $n)", {"n": "ten"}, [{"$limit": "ten"}]),
    ],
)
def test_argument_resolution(reg, gql, params, expected):
    same(pipeline(reg, gql, params), expected)


@pytest.mark.parametrize(
    "params, limit",
    [
        ({}, 1000),
        ({"n": None}, 1000),
        ({"n": 5000}, 1000),
        ({"n": 1000}, 1000),
        ({"n": 3}, 3),
        ({"n": 10.7}, 10),
        ({"n": -2.5}, -2),
        ({"n": -5}, -5),
        ({"n": 1e300}, 1000),
        ({"n": -1e300}, -(2**63)),
        ({"n": "10"}, 1000),
        ({"n": True}, 1000),
        ({"n": [5]}, 1000),
    ],
)
@pytest.mark.parametrize("ctx", [None, MEMBER])
def test_text2query_always_limits_at_most_1000(t2q, params, limit, ctx):
    same(pipeline(t2q, "User(limit: $n)", params, ctx), [{"$limit": limit}])


def test_sort_keys_follow_byte_order(reg):
    out = pipeline(reg, "User(sort: $s)", {"s": {"b": 1, "a": -1, "B": 1}})
    assert list(out[0]["$sort"]) == ["B", "a", "b"]


def test_passthrough_merges_root_arguments_into_the_given_stages(reg):
    given = [{"$match": {"a": 1}}, {"$limit": 3}, {"$project": {"x": 1}}]
    params = {"p": given, "c": {"b": 2}, "s": {"s": 1}, "k": 4, "n": 10, "g": None, "h": None}
    gql = "User(pipeline: $p, condition: $c, sort: $s, skip: $k, limit: $n, group: $g, having: $h) { name }"
    out = reg.build_pipeline(gql, params)
    same(out["pipeline"], [
        {"$match": {"b": 2}}, {"$limit": 10}, {"$project": {"x": 1}}, {"$sort": {"s": 1}}, {"$skip": 4},
    ])
    same(out["projection"], {"_id": 1, "name": 1})
    assert params["p"] == given  # the host's value is not changed


def test_passthrough_appends_missing_stages_after_the_given_ones(reg):
    out = pipeline(reg, "User(pipeline: $p, condition: $c)", {"p": [{"$limit": 3}], "c": {"b": 2}})
    same(out, [{"$limit": 3}, {"$match": {"b": 2}}])
    same(pipeline(reg, "User(pipeline: $p)", {"p": []}), [])


def test_passthrough_checks_the_deny_list_but_not_field_shapes(reg):
    # An array index path is refused on the regular path only.
    assert pipeline(reg, "User(pipeline: $p, condition: $c)", {"p": [], "c": {"tags.0": "x"}}) == [
        {"$match": {"tags.0": "x"}}]
    with pytest.raises(RuntimeError) as err:
        pipeline(reg, "User(pipeline: $p, condition: $c)", {"p": [], "c": {"a": {"$function": {}}}})
    assert str(err.value) == "条件包含被拒绝的操作符 $function（服务端执行类，命中拒绝名单）：请改用结构化条件"


def test_passthrough_refuses_schema_relations_and_ignores_others(reg):
    gql = "User(pipeline: $p) { zed { a } team { name } posts { title } }"
    with pytest.raises(RuntimeError) as err:
        pipeline(reg, gql, {"p": []})
    assert str(err.value) == "`$pipeline` 直通模式不支持关系字段 [team]（自定义 pipeline 与关系下推不能并用）"
    out = reg.build_pipeline("User(pipeline: $p) { name zed { a } profile { city } }", {"p": [{"$skip": 1}]})
    same(out["pipeline"], [{"$skip": 1}])
    same(out["projection"], {"_id": 1, "name": 1, "profile.city": 1, "zed": 1})


@pytest.mark.parametrize("ctx", [None, MEMBER])
def test_passthrough_is_refused_in_text2query(t2q, ctx):
    with pytest.raises(RuntimeError) as err:
        pipeline(t2q, "User(pipeline: $p)", {"p": []}, ctx)
    assert str(err.value) == T2Q_FEATURE.format("$pipeline 直通")


ARRAY_INDEX = "数组字段索引路径 \"{}\" 不支持过滤条件（各后端数组索引语义不一致；请改用整值过滤或对象点号路径）"


@pytest.mark.parametrize(
    "condition, message",
    [
        ({"$or": []}, "$or 逻辑组为空：拒绝生成无条件的全表查询（请在组内提供至少一个条件）"),
        ({"name": {"$not": {"$where": "1"}}},
         "条件包含被拒绝的操作符 $where（服务端执行类，命中拒绝名单）：请改用结构化条件"),
        ({"tags.0": "x"}, ARRAY_INDEX.format("tags.0")),
        # The shape check runs first, though "$where" comes first in key order.
        ({"$where": "1", "tags.0": "x"}, ARRAY_INDEX.format("tags.0")),
    ],
)
def test_condition_checks(reg, condition, message):
    with pytest.raises(RuntimeError) as err:
        pipeline(reg, "User(condition: $c)", {"c": condition})
    assert str(err.value) == message


@pytest.mark.parametrize(
    "condition, message",
    [
        ({"tags": "x"}, T2Q_SHAPE.format("U1 数组字段条件", "数组字段 \"tags\" 不支持过滤条件（U1/D2）")),
        ({"profile": {}}, T2Q_SHAPE.format("U2 对象字段条件", "对象字段 \"profile\" 不支持过滤条件（U2/D2）")),
        ({"$or": [{"profile.city": "x"}]},
         T2Q_SHAPE.format("U3 对象点号路径条件", "对象点号路径 \"profile.city\" 不支持过滤条件（U3/D2）")),
    ],
)
def test_condition_shapes_refused_in_text2query_only(reg, condition, message):
    same(pipeline(reg, "User(condition: $c)", {"c": condition}), [{"$match": condition}])
    reg.set_profile("text2query")
    with pytest.raises(RuntimeError) as err:
        pipeline(reg, "User(condition: $c)", {"c": condition}, MEMBER)
    assert str(err.value) == message


def test_sort_on_object_path_refused_in_text2query_only(reg):
    same(pipeline(reg, "User(sort: $s)", {"s": {"profile.city": 1}}), [{"$sort": {"profile.city": 1}}])
    reg.set_profile("text2query")
    with pytest.raises(RuntimeError) as err:
        pipeline(reg, "User(sort: $s)", {"s": {"profile.city": 1}}, MEMBER)
    assert str(err.value) == T2Q_SHAPE.format("U4 对象点号路径排序", "对象点号路径 \"profile.city\" 不支持排序（U4/D2）")


def test_having_needs_group(reg):
    with pytest.raises(RuntimeError) as err:
        pipeline(reg, "User(having: $h)", {"h": {"n": {"$gt": 1}}})
    assert str(err.value) == "$having 需要与 $group 同时使用（无 $group 时没有分组结果可过滤）"


@pytest.mark.parametrize("params, message", [
    # a grouped query has no pass-through pipeline
    ({"g": {"by": ["name"], "agg": {"n": {"$count": "*"}}}},
     'ERR_GQL_PARSE:未知参数 "pipeline"（分组查询 "User" 可用的参数：condition, group, having, sort, skip, limit）'),
    ({"h": {"n": {"$gt": 1}}}, "`$pipeline` 直通模式不支持 having 参数（分组请写在自定义 pipeline 内；拒绝静默忽略该参数）"),
])
def test_passthrough_refuses_group_and_having_it_would_ignore(reg, params, message):
    with pytest.raises(RuntimeError) as err:
        pipeline(reg, "User(pipeline: $p, group: $g, having: $h) { name }", {"p": [], **params})
    assert str(err.value) == message


def test_condition_is_checked_before_group(reg):
    with pytest.raises(RuntimeError) as err:
        pipeline(reg, "User(group: $g, condition: $c)", {"g": {"by": ["name"]}, "c": {"$and": []}})
    assert str(err.value) == "$and 逻辑组为空：拒绝生成无条件的全表查询（请在组内提供至少一个条件）"


GROUP_WITH_PREDICATE = "$group 查询暂不支持关系聚合谓词（§9.6 属 $condition 段，与分组终结路径暂未互通）"
PREDICATES = [
    {"posts": {"$exists": True}, "age": 3},
    {"age": 3, "$or": [{"name": "a"}, {"team": {"name": "x"}}]},
    {"$not": {"posts": {"$count": {"$gt": 2}}}},
    {"$nor": [{"$and": [{"groups": {"$exists": False}}]}]},
]


@pytest.mark.parametrize("condition", PREDICATES)
def test_relation_filters_plan_on_the_regular_path_and_are_refused_with_group(reg, condition):
    stages = pipeline(reg, "User(condition: $c)", {"c": condition})
    assert [next(iter(s)) for s in stages] == ["$lookup", "$match", "$project"]
    with pytest.raises(RuntimeError) as err:
        pipeline(reg, "User(condition: $c, group: $g)", {"c": condition, "g": {"by": ["name"]}})
    assert str(err.value) == GROUP_WITH_PREDICATE


@pytest.mark.parametrize(
    "condition, message",
    [
        ({"posts.title": "x"}, "二级关系路径 \"posts.title\" 首批不支持（关系聚合谓词仅支持一级关系）"),
        ({"$and": {"name": "x"}}, "$and 需要数组"),
        ({"$not": 5}, "$not 需要对象（仅支持包裹单个关系聚合谓词）"),
        ({"$not": {"posts": {}, "team": {}}}, "$not 仅支持包裹单个关系聚合谓词（否定 = anti-join）"),
        ({"$not": {"age": 5}}, "$not 仅支持包裹关系聚合谓词（否定 = anti-join），收到键 \"age\""),
    ],
)
@pytest.mark.parametrize("gql", ["User(condition: $c)", "User(condition: $c, group: $g)"])
def test_malformed_relation_conditions_are_refused(reg, gql, condition, message):
    with pytest.raises(RuntimeError) as err:
        pipeline(reg, gql, {"c": condition, "g": {"by": ["name"]}})
    assert str(err.value) == message


def test_condition_without_relation_keys_is_matched_as_given(reg):
    condition = {"$or": [{"name": "a"}, {"age": {"$not": {"$gt": 3}}}], "posted": {"posts": 1}, "teamId": "t"}
    same(pipeline(reg, "User(condition: $c)", {"c": condition}), [{"$match": condition}])


def test_unknown_root_relation(reg):
    with pytest.raises(RuntimeError) as err:
        pipeline(reg, "User { posts nope { a } }")
    assert str(err.value) == "关系 \"nope\" 未在 schema \"User\" 中定义"


def test_relation_to_an_unregistered_model(custom):
    reg = custom({"name": "A", "relations": {"b": {"model": "Ghost"}}})
    with pytest.raises(RuntimeError) as err:
        pipeline(reg, "A { b() }")
    assert str(err.value) == "Schema 未注册: Ghost"


def test_object_selection_becomes_dotted_fields(reg):
    out = reg.build_pipeline("User(limit: $n) { name profile(sort: $s) { city zip nested { x } } posts {} }",
                             {"n": 2, "s": {"bad": 1}})
    same(out["pipeline"], [POSTS, {"$limit": 2}])
    same(out["projection"], {"_id": 1, "name": 1, "posts": 1, "profile.city": 1, "profile.zip": 1})


def test_only_object_fields_with_declared_sub_fields_are_flattened(custom):
    reg = custom({"name": "A", "fields": {"o": {"type": "object"}, "t": "array"}})
    for name in ("o", "t"):
        with pytest.raises(RuntimeError) as err:
            pipeline(reg, f"A {{ {name} {{ x }} }}")
        assert str(err.value) == f"关系 \"{name}\" 未在 schema \"A\" 中定义"


SORT_ON_AGG = "$sort 键 \"{}\" 是关系聚合计算列：该列在排序与分页之后才计算，按它排序不会生效（拒绝静默忽略该排序）"


@pytest.mark.parametrize("sort", [{"postCount": -1}, {"name": 1, "likeSum": 1}, {"postCount.x": 1}])
@pytest.mark.parametrize("fields", ["", "{ name postCount likeSum }"])
def test_sort_on_relation_aggregate_column_is_refused(reg, sort, fields):
    # The column is computed after $sort, $skip and $limit (or not at all
    # when unselected): such a sort would silently do nothing.
    key = next(k for k in sort if k != "name")
    with pytest.raises(RuntimeError) as err:
        pipeline(reg, f"User(sort: $s, limit: $n) {fields}", {"s": sort, "n": 5})
    assert str(err.value) == SORT_ON_AGG.format(key)


def test_sort_on_names_that_only_resemble_aggregate_columns(reg):
    same(pipeline(reg, "User(sort: $s)", {"s": {"postCounts": 1, "x.postCount": 1}}),
         [{"$sort": {"postCounts": 1, "x.postCount": 1}}])
    # A pass-through pipeline may compute a field of that name itself.
    same(pipeline(reg, "User(pipeline: $p, sort: $s)", {"p": [], "s": {"postCount": 1}}),
         [{"$sort": {"postCount": 1}}])


def test_projection_follows_the_flattened_tree(reg):
    same(projection(reg, "User { profile { city } }"), {"_id": 1, "profile.city": 1})
