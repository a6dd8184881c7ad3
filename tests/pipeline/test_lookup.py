"""Relation lookups: join, pushed-down row restrictions, relation arguments,
nested lookups, nesting limits and the projection inside a lookup."""

import pytest

from pipeline_shapes import ADMIN, MEMBER, T2Q_SHAPE, join, let_array, let_plain, lookup, pipeline, same, unwind

POSTS_ARGS = "User { posts(condition: $pc, sort: $ps, skip: $pk, limit: $pl) { title likes } }"


def test_lookup_with_condition_order_paging_and_projection(reg):
    params = {"pc": {"status": "published"}, "ps": {"likes": -1}, "pk": 5, "pl": 10}
    same(pipeline(reg, POSTS_ARGS, params), [{"$lookup": {
        "as": "posts",
        "from": "posts",
        "let": {"rel__id": {"$ifNull": ["$_id", None]}},
        "pipeline": [
            {"$match": {"$and": [{"$expr": {"$eq": ["$authorId", "$$rel__id"]}}, {"status": "published"}]}},
            {"$sort": {"likes": -1}},
            {"$skip": 5},
            {"$limit": 10},
            {"$project": {"_id": 1, "likes": 1, "title": 1}},
        ],
    }}])


def test_array_local_field_joins_with_in(reg):
    same(pipeline(reg, "User { groups() }"), [{"$lookup": {
        "as": "groups",
        "from": "groups",
        "let": {"rel_groupIds": {"$cond": [{"$isArray": "$groupIds"}, "$groupIds", []]}},
        "pipeline": [{"$match": {"$expr": {"$in": ["$_id", "$$rel_groupIds"]}}}],
    }}])


RBAC = {"grants": [
    {"role": "member", "model": "Post", "actions": ["read"], "condition": {"status": "published"}},
    {"role": "member", "model": "Comment", "actions": ["read"], "ownerOnly": True},
    {"role": "anon", "model": "Comment", "actions": ["read"], "ownerOnly": True},
]}
OWNER = {"createdBy": "u1"}


@pytest.mark.parametrize(
    "ctx, post_rows, comment_rows",
    [
        (None, [], []),
        ({"internal": True}, [], []),
        (ADMIN, [], []),
        ({"userId": "r1", "roles": ["root"]}, [], []),
        # Owner condition of Post (read by "creator"), then the RBAC row
        # condition; Comment has only an owner-only grant.
        (MEMBER, [OWNER, {"status": "published"}], [OWNER]),
        # Without a user id: no owner condition, and owner-only RBAC matches
        # nothing.
        ({"roles": ["anon"]}, [], [{"__rbac_impossible__": True}]),
    ],
)
@pytest.mark.parametrize("profile", ["standard", "text2query"])
def test_row_restrictions_are_pushed_into_every_lookup(reg, ctx, post_rows, comment_rows, profile):
    reg.set_rbac(RBAC)
    reg.set_exempt_roles(["root"])
    reg.set_profile(profile)
    gql = "User { posts(condition: $pc) { title comments { body } } }"
    comments = lookup("comments", "rel__id", let_plain("_id"), [
        {"$match": {"$and": [join("postId", "rel__id"), *comment_rows]} if comment_rows else join("postId", "rel__id")},
        {"$project": {"_id": 1, "body": 1}},
    ], "comments")
    posts = lookup("posts", "rel__id", let_plain("_id"), [
        {"$match": {"$and": [join("authorId", "rel__id"), {"likes": {"$gt": 1}}, *post_rows]}},
        comments,
        {"$project": {"_id": 1, "comments": 1, "title": 1}},
    ], "posts")
    out = pipeline(reg, gql, {"pc": {"likes": {"$gt": 1}}}, ctx)
    if profile == "text2query":
        assert out[-1] == {"$limit": 1000}
        out = out[:-1]
    same(out, [posts])


def test_to_one_nested_lookup_is_unwound_and_dotted_sort_follows_it(reg):
    gql = "User { posts(sort: $s, skip: $k, limit: $n) { title author { name } } }"
    author = lookup("users", "rel_authorId", let_plain("authorId"), [
        {"$match": join("_id", "rel_authorId")}, {"$project": {"_id": 1, "name": 1}},
    ], "author")
    order = [{"$skip": 1}, {"$limit": 2}]
    match = {"$match": join("authorId", "rel__id")}
    project = {"$project": {"_id": 1, "author": 1, "title": 1}}

    by_author = pipeline(reg, gql, {"s": {"author.name": 1}, "k": 1, "n": 2})
    same(by_author[0]["$lookup"]["pipeline"],
         [match, author, unwind("author"), {"$sort": {"author.name": 1}}, *order, project])
    by_title = pipeline(reg, gql, {"s": {"title": 1}, "k": 1, "n": 2})
    same(by_title[0]["$lookup"]["pipeline"],
         [match, {"$sort": {"title": 1}}, *order, author, unwind("author"), project])
    # Paging alone is not moved.
    paged = pipeline(reg, gql, {"k": 1, "n": 2})
    same(paged[0]["$lookup"]["pipeline"], [match, *order, author, unwind("author"), project])


@pytest.mark.parametrize(
    "limit, standard, text2query",
    [
        (None, [], []),
        (5000, [{"$limit": 5000}], [{"$limit": 1000}]),
        (7.9, [{"$limit": 7.9}], [{"$limit": 7}]),
        ("x", [{"$limit": "x"}], [{"$limit": "x"}]),
    ],
)
def test_relation_limit_is_clamped_in_text2query_but_never_added(reg, limit, standard, text2query):
    gql = "User { posts(limit: $n) {} }"
    sub = pipeline(reg, gql, {"n": limit})[0]["$lookup"]["pipeline"]
    same(sub[1:], standard)
    reg.set_profile("text2query")
    out = pipeline(reg, gql, {"n": limit}, MEMBER)
    sub = out[0]["$lookup"]["pipeline"]
    same(sub[0], {"$match": {"$and": [join("authorId", "rel__id"), {"createdBy": "u1"}]}})
    same(sub[1:], text2query)
    assert out[1:] == [{"$limit": 1000}]


def chain(levels, args=lambda i: ""):
    """Node with `levels` nested kids selections; args(i) gives the argument
    list of level i."""
    text = "Node"
    for i in range(levels):
        text += f" {{ kids{args(i)}"
    return text + " { name }" + " }" * levels


def depth_of(stages):
    inner = [s["$lookup"]["pipeline"] for s in stages if "$lookup" in s]
    return 1 + depth_of(inner[0]) if inner else 0


def test_ten_nested_levels_pass_and_the_eleventh_fails(reg):
    assert depth_of(pipeline(reg, chain(10))) == 10
    with pytest.raises(RuntimeError) as err:
        pipeline(reg, chain(11))
    assert str(err.value) == "关系嵌套超限（深度 10 ≥ 10 / 分页深度 0 ≥ 4）——拒绝静默降级"


def test_text2query_allows_three_levels(t2q):
    assert depth_of(pipeline(t2q, chain(3), ctx=MEMBER)) == 3
    with pytest.raises(RuntimeError) as err:
        pipeline(t2q, chain(4), ctx=MEMBER)
    assert str(err.value) == "ERR_TEXT2QUERY:text2query 档关系嵌套超限（深度 3 ≥ 3 / 分页深度 0 ≥ 4）"


@pytest.mark.parametrize(
    "levels, paged_levels, params, message",
    [
        (5, {0, 1, 2, 3}, {"n": 1}, None),
        (5, {0, 1, 2, 3, 4}, {"n": 1}, "关系嵌套超限（深度 4 ≥ 10 / 分页深度 4 ≥ 4）——拒绝静默降级"),
        (6, {0, 2, 3, 4, 5}, {"n": 1}, "关系嵌套超限（深度 5 ≥ 10 / 分页深度 4 ≥ 4）——拒绝静默降级"),
        (6, {0, 1, 2, 3, 4, 5}, {"n": None}, None),
    ],
)
def test_paged_nesting_is_limited_to_four(reg, levels, paged_levels, params, message):
    gql = chain(levels, lambda i: "(limit: $n)" if i in paged_levels else "")
    if message is None:
        assert depth_of(pipeline(reg, gql, params)) == levels
        return
    with pytest.raises(RuntimeError) as err:
        pipeline(reg, gql, params)
    assert str(err.value) == message
    # skip counts as paging as much as limit does
    with pytest.raises(RuntimeError) as err:
        pipeline(reg, gql.replace("limit", "skip"), params)
    assert str(err.value) == message


def test_lookup_projection_cuts_relation_dependencies_and_whole_fields_win(reg):
    # summary depends on "title" and "comments { body }": the relation's
    # name is projected, as at the root.
    sub = pipeline(reg, "User { posts { summary meta meta.lang } }")[0]["$lookup"]["pipeline"]
    same(sub[-1], {"$project": {"_id": 1, "comments": 1, "meta": 1, "summary": 1, "title": 1}})


def test_lookup_projection_skips_a_dependency_whose_sub_path_is_selected(reg):
    # "title" whole beside "title.x" would be a path collision
    sub = pipeline(reg, "User { posts { summary title.x } }")[0]["$lookup"]["pipeline"]
    same(sub[-1], {"$project": {"_id": 1, "comments": 1, "summary": 1, "title.x": 1}})


def test_object_selection_is_flattened_two_relation_levels_down(reg):
    inner = pipeline(reg, "User { posts { author { posts { meta { lang } } } } }")[0]["$lookup"]["pipeline"][1]
    posts = inner["$lookup"]["pipeline"][1]["$lookup"]
    assert posts["as"] == "posts"
    same(posts["pipeline"][-1], {"$project": {"_id": 1, "meta.lang": 1}})


def test_lookup_projection_keeps_any_selected_name(reg):
    sub = pipeline(reg, "User { posts { nope likes author { name } } }")[0]["$lookup"]["pipeline"]
    same(sub[-1], {"$project": {"_id": 1, "author": 1, "likes": 1, "nope": 1}})


def test_object_selection_inside_a_relation_becomes_dotted_fields(reg):
    sub = pipeline(reg, "User { posts { title meta(limit: $n) { lang words } } }", {"n": 1})[0]["$lookup"]["pipeline"]
    same(sub, [{"$match": join("authorId", "rel__id")},
               {"$project": {"_id": 1, "meta.lang": 1, "meta.words": 1, "title": 1}}])


def test_nested_relation_unknown_to_the_target(reg):
    with pytest.raises(RuntimeError) as err:
        pipeline(reg, "User { posts { marks { x } } }")
    assert str(err.value) == "关系 \"marks\" 未在 schema \"Post\" 中定义"


def test_nested_relation_to_an_unregistered_model(custom):
    reg = custom({"name": "A", "relations": {"b": {"model": "B"}}},
                 {"name": "B", "relations": {"c": {"model": "Ghost"}}})
    with pytest.raises(RuntimeError) as err:
        pipeline(reg, "A { b { c {} } }")
    assert str(err.value) == "Schema 未注册: Ghost"


@pytest.mark.parametrize(
    "params, message",
    [
        ({"c": {"$or": []}}, "$or 逻辑组为空：拒绝生成无条件的全表查询（请在组内提供至少一个条件）"),
        ({"c": {"title": {"$accumulator": 1}}},
         "条件包含被拒绝的操作符 $accumulator（服务端执行类，命中拒绝名单）：请改用结构化条件"),
        ({"c": {"marks.1": 2}},
         "数组字段索引路径 \"marks.1\" 不支持过滤条件（各后端数组索引语义不一致；请改用整值过滤或对象点号路径）"),
        # Unlike the root, the deny list is checked before the field shapes.
        ({"c": {"$where": "1", "marks.1": 2}},
         "条件包含被拒绝的操作符 $where（服务端执行类，命中拒绝名单）：请改用结构化条件"),
        ({"s": {"postCount": 1}},
         "$sort 键 \"postCount\" 是关系聚合计算列：该列在排序与分页之后才计算，按它排序不会生效（拒绝静默忽略该排序）"),
    ],
)
def test_relation_argument_checks(reg, params, message):
    # The condition of posts is checked against Post; the sort of author
    # against User, whose aggregate columns a lookup never computes.
    with pytest.raises(RuntimeError) as err:
        pipeline(reg, "User { posts(condition: $c) { author(sort: $s) { name } } }", params)
    assert str(err.value) == message


@pytest.mark.parametrize(
    "params, message",
    [
        ({"c": {"marks": 1}}, T2Q_SHAPE.format("U1 数组字段条件", "数组字段 \"marks\" 不支持过滤条件（U1/D2）")),
        ({"c": {"meta": {}}}, T2Q_SHAPE.format("U2 对象字段条件", "对象字段 \"meta\" 不支持过滤条件（U2/D2）")),
        ({"s": {"meta.lang": 1}},
         T2Q_SHAPE.format("U4 对象点号路径排序", "对象点号路径 \"meta.lang\" 不支持排序（U4/D2）")),
    ],
)
def test_relation_shapes_refused_in_text2query(reg, params, message):
    gql = "User { posts(condition: $c, sort: $s) {} }"
    pipeline(reg, gql, params)
    reg.set_profile("text2query")
    with pytest.raises(RuntimeError) as err:
        pipeline(reg, gql, params, MEMBER)
    assert str(err.value) == message


@pytest.mark.parametrize("condition", [
    {"comments": {"$size": 0}},
    {"$or": [{"title": "a"}, {"comments": {"body": "x"}}]},
    {"$not": {"comments": {"visible": True}}},
])
def test_relation_predicate_in_a_relation_condition_is_refused(reg, condition):
    # inside the lookup "comments" would be read as a field of Post and match nothing
    with pytest.raises(RuntimeError) as err:
        pipeline(reg, "User { posts(condition: $c) { title } }", {"c": condition})
    assert str(err.value) == ("关系 \"posts\" 的条件含关系聚合谓词 \"comments\"："
                              "关系查找内不支持关系过滤（拒绝静默忽略该条件）")
    # a dotted path is never a relation predicate: it stays a plain condition
    assert pipeline(reg, "User { posts(condition: $c) { title } }", {"c": {"comments.body": "x"}})


def test_relation_condition_resolving_to_null_is_absent(reg):
    same(pipeline(reg, "User { groups(condition: $c, sort: $c) {} }", {"c": None}),
         [lookup("groups", "rel_groupIds", let_array("groupIds"), [{"$match": join("_id", "rel_groupIds", "$in")}],
                 "groups")])
