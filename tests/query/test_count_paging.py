"""Pages, the query-with-count plan and "hasMore", count and exists
commands, and the restoration of phase-1 order after a two-phase plan."""

import pytest

from query_shapes import ADMIN, NO_READ, OWNER, SALES, SALES_POLICY, SYSTEM, cmd, same

LIST = "Customer(condition: $c, skip: $k, limit: $n) { name }"
WITH_COUNT_REL = ("query_with_count 暂不支持关系聚合谓词条件（§9.6）：total 无法与 items 保持一致，"
                  "请改用 query 并在调用方自行统计")
COUNT_REL = "count 不支持关系聚合谓词条件（§9.6）：标量计数无法表达关系谓词，请改用 query 并在调用方自行统计"
EXISTS_REL = "exists 不支持关系聚合谓词条件（§9.6）：标量查询无法表达关系谓词，请改用 query 并自行判断是否有结果"
EMPTY_OR = "$or 逻辑组为空：拒绝生成无条件的全表查询（请在组内提供至少一个条件）"
WHERE = "条件包含被拒绝的操作符 $where（服务端执行类，命中拒绝名单）：请改用结构化条件"


def raises(message, fn, *args):
    with pytest.raises(RuntimeError) as err:
        fn(*args)
    assert str(err.value) == message


@pytest.mark.parametrize("params, page", [
    # explicit paging: the "page" and "pageSize" parameters
    ({"page": 2}, (2, 50)),
    ({"page": -1, "pageSize": 20}, (0, 20)),
    ({"pageSize": 10000}, (0, 5000)),
    ({"page": None, "pageSize": None}, (0, 50)),
    ({"page": 1.7}, (1, 50)),
    ({"page": " 3 ", "pageSize": "2.5"}, (3, 2.5)),
    ({"pageSize": "inf"}, (0, 5000)),
    ({"pageSize": "-inf"}, (0, 0)),  # not finite: written as 0
    ({"pageSize": -5}, (0, -5)),  # no lower bound
    ({"page": 2 ** 60}, (1.152921504606847e18, 50)),
    # explicit paging wins over the query's own skip and limit
    ({"page": 1, "k": 40, "n": 20}, (1, 50)),
    # otherwise the query's skip and limit arguments
    ({"k": 40, "n": 20}, (2, 20)),
    ({"k": 45, "n": 20}, (2, 20)),
    ({"k": 40, "n": 0}, (0, 0)),
    ({"k": 40}, (0, 50)),
    ({"n": 20}, (0, 20)),
    ({"k": -40, "n": 20}, (-2, 20)),  # not clamped
    ({"k": 10, "n": 0.5}, (0, 0)),  # 10 / 0: not finite
    ({"k": "40", "n": "20"}, (2, 20)),
    ({}, (0, 50)),
])
def test_resolve_page(reg, params, page):
    same(reg.resolve_page(LIST, params), {"page": page[0], "pageSize": page[1]})


def test_resolve_page_reads_only_the_querys_own_arguments(reg):
    same(reg.resolve_page("Customer { name }", {"k": 40, "n": 20}), {"page": 0, "pageSize": 50})
    same(reg.resolve_page("Customer { name }", [1]), {"page": 0, "pageSize": 50})
    with pytest.raises(RuntimeError, match="^ERR_GQL_PARSE:"):
        reg.resolve_page("Customer {")


def test_plan_with_count(reg):
    params = {"c": {"tier": "gold"}, "k": 0, "n": 3, "page": 1, "pageSize": 10}
    same(reg.plan_query_with_count(LIST, params, ADMIN, 25), {
        "collection": "customers",
        "commands": [cmd("aggregate", "customers", pipeline=[
            {"$match": {"tier": "gold"}}, {"$skip": 10}, {"$limit": 10}, {"$project": {"_id": 1, "name": 1}}])],
        "countCommand": cmd("countDocuments", "customers", filter={"tier": "gold"}),
        "hasMore": True,
        "mode": "aggregate",
        "page": 1,
        "pageSize": 10,
        "postprocess": {"ast": {"fields": ["name"], "model": "Customer", "relations": {},
                                "params": {"condition": "$c", "limit": "$n", "skip": "$k"}}, "inject": None},
        "sort": None,
    })


def test_plan_with_count_points_a_query_without_paging_at_its_own_parameters(reg):
    plan = reg.plan_query_with_count("Customer { name }", {"page": 2, "pageSize": "2.5"}, OWNER)
    assert plan["postprocess"]["ast"]["params"] == {
        "condition": "@__core_owner__", "limit": "@__core_page_limit__", "skip": "@__core_page_skip__"}
    same(plan["commands"][0]["pipeline"][:3], [{"$match": {"createdBy": "u1"}}, {"$skip": 5}, {"$limit": 2.5}])
    # a page beyond the 64-bit range saturates
    plan = reg.plan_query_with_count("Customer { name }", {"page": "1e300"}, ADMIN)
    assert plan["commands"][0]["pipeline"][:2] == [{"$skip": 2 ** 63 - 1}, {"$limit": 50}]


def test_plan_with_count_keeps_the_querys_own_paging_without_page_parameters(reg):
    plan = reg.plan_query_with_count(LIST, {"k": 45, "n": 20}, ADMIN, 100)
    assert plan["commands"][0]["pipeline"] == [{"$skip": 45}, {"$limit": 20}, {"$project": {"_id": 1, "name": 1}}]
    assert (plan["page"], plan["pageSize"], plan["hasMore"]) == (2, 20, True)


@pytest.mark.parametrize("total, more", [(25, True), (20, False), (None, False), (20.5, True), (0, False)])
def test_has_more(reg, total, more):
    assert reg.plan_query_with_count("Customer { name }", {"page": 1, "pageSize": 10}, ADMIN, total)["hasMore"] is more


def test_total_must_be_a_number(reg):
    with pytest.raises(TypeError, match="argument 'total'"):
        reg.plan_query_with_count("Customer { name }", None, ADMIN, "25")
    with pytest.raises(TypeError, match="argument 'total'"):
        reg.plan_query_with_count("Customer { name }", None, ADMIN, True)


@pytest.mark.parametrize("condition, ctx, count_filter", [
    ({"tier": "gold"}, ADMIN, {"tier": "gold"}),
    ({"tier": "gold"}, OWNER, {"$and": [{"tier": "gold"}, {"createdBy": "u1"}]}),
    # a falsy condition is no condition
    (None, OWNER, {"createdBy": "u1"}),
    (0, OWNER, {"createdBy": "u1"}),
    ("", SYSTEM, {}),
    (None, None, {}),
])
def test_count_filter(reg, condition, ctx, count_filter):
    plan = reg.plan_query_with_count("Customer(condition: $c) { name }", {"c": condition}, ctx)
    assert plan["countCommand"] == cmd("countDocuments", "customers", filter=count_filter)


def test_count_filter_with_a_row_condition(reg):
    reg.set_rbac(SALES_POLICY)
    plan = reg.plan_query_with_count("Order(condition: $c) { status }", {"c": {"total": 5}}, SALES)
    assert plan["countCommand"]["filter"] == {"$and": [{"total": 5}, {"region": "eu"}]}
    assert plan["commands"][0]["pipeline"][0] == {"$match": {"$and": [{"total": 5}, {"region": "eu"}]}}


def test_relation_predicates_are_refused_before_anything_else(reg):
    reg.set_require_context(True)
    raises(WITH_COUNT_REL, reg.plan_query_with_count, "Order(condition: $c) { status }",
           {"c": {"$or": [{"lines": {"$size": 2}}]}})
    raises(COUNT_REL, reg.plan_count, "Order", {"$not": {"lines": {}}})
    raises(EXISTS_REL, reg.plan_exists, "Order", {"customer": {"name": "x"}})
    # the plain query plans it, and refuses a malformed one with its own message
    with pytest.raises(RuntimeError) as err:
        reg.plan_query("Order(condition: $c) { status }", {"c": {"lines": {"$size": 2}}}, ADMIN)
    assert str(err.value) == ('关系聚合谓词 "lines" 简写形式不支持的键 "$size"'
                              '（仅 $filter ＋ 恰好一个聚合谓词）')


@pytest.mark.parametrize("model, filter_, ctx, expected", [
    ("Customer", None, SYSTEM, {}),
    ("Customer", None, None, {}),
    ("Customer", {"tier": "x"}, ADMIN, {"tier": "x"}),
    ("Customer", None, OWNER, {"$and": [{}, {"createdBy": "u1"}]}),
    ("Customer", {"tier": "x"}, OWNER, {"$and": [{"tier": "x"}, {"createdBy": "u1"}]}),
    ("Line", {"qty": 1}, OWNER, {"qty": 1}),
])
def test_plan_count(reg, model, filter_, ctx, expected):
    collection = {"Customer": "customers", "Line": "lines"}[model]
    same(reg.plan_count(model, filter_, ctx), cmd("countDocuments", collection, filter=expected))


def test_plan_count_with_a_row_condition(reg):
    reg.set_rbac(SALES_POLICY)
    assert reg.plan_count("Order", None, SALES)["filter"] == {"region": "eu"}
    assert reg.plan_count("Order", {"status": "open"}, SALES)["filter"] == {
        "$and": [{"status": "open"}, {"region": "eu"}]}


def test_plan_count_needs_the_read_right(reg):
    # Counting reveals how many documents exist: refused like reading them.
    reg.set_rbac({"mode": "enforce", "roles": {"buyer": {}}, "grants": []})
    raises("ERR_PERMISSION:RBAC:角色对 [Customer] 无 [read] 权限", reg.plan_count, "Customer", None, OWNER)
    reg.set_rbac(None)
    reg.set_unconfigured_policy("closed")
    raises(NO_READ, reg.plan_count, "Line", None, OWNER)
    assert reg.plan_count("Line", None, None)["filter"] == {}


@pytest.mark.parametrize("fn", ["plan_count", "plan_exists"])
def test_count_and_exists_check_their_condition(reg, t2q, fn):
    plan = getattr(reg, fn)
    raises(EMPTY_OR, plan, "Nobody", {"$or": []})  # checked before the model is looked up
    raises(WHERE, plan, "Order", {"total": {"$where": "1"}})
    raises("Schema 未注册: Nobody", plan, "Nobody", {"a": 1})
    raises("ERR_TEXT2QUERY:text2query 档功能收缩 [U3 对象点号路径条件]：对象点号路径 \"address.city\" 不支持过滤条件（U3/D2）",
           plan, "Order", {"address.city": "x"})
    t2q.set_profile("standard")
    assert plan("Order", {"address.city": "x"})["filter"] == {"address.city": "x"}


@pytest.mark.parametrize("condition, filter_", [(None, {}), ({"tier": "x"}, {"tier": "x"}), ({}, {})])
def test_plan_exists(reg, condition, filter_):
    same(reg.plan_exists("Customer", condition), cmd("findOne", "customers", filter=filter_, projection={"_id": 1}))


@pytest.mark.parametrize("condition, ctx, filter_", [
    # without a context the condition is planned as given
    ({"createdBy": "u9"}, None, {"createdBy": "u9"}),
    ({"createdBy": "u9"}, SYSTEM, {"createdBy": "u9"}),
    ({"createdBy": "u9"}, ADMIN, {"createdBy": "u9"}),
    # an owner asks about its own documents only, whatever it names
    ({"createdBy": "u9"}, OWNER, {"$and": [{"createdBy": "u9"}, {"createdBy": "u1"}]}),
    (None, OWNER, {"$and": [{}, {"createdBy": "u1"}]}),
])
def test_plan_exists_applies_what_a_count_applies_for_a_caller(reg, condition, ctx, filter_):
    same(reg.plan_exists("Customer", condition, None, ctx),
         cmd("findOne", "customers", filter=filter_, projection={"_id": 1}))
    assert reg.plan_exists("Customer", condition, ctx=ctx)["filter"] == reg.plan_count("Customer", condition, ctx)[
        "filter"]


def test_plan_exists_needs_the_read_right_and_readable_fields(reg):
    reg.set_rbac(SALES_POLICY)
    assert reg.plan_exists("Order", {"status": "open"}, ctx=SALES)["filter"] == {
        "$and": [{"status": "open"}, {"region": "eu"}]}
    # the note and the address are outside the policy's read fields
    raises(NO_READ, reg.plan_exists, "Order", {"note": "x"}, None, SALES)
    raises(NO_READ, reg.plan_exists, "Order", {"$or": [{"status": "a"}, {"address.city": "x"}]}, None, SALES)
    reg.set_rbac({"mode": "enforce", "roles": {"sales": {}}, "grants": []})
    raises("ERR_PERMISSION:RBAC:角色对 [Customer] 无 [read] 权限", reg.plan_exists, "Customer", None, None, SALES)
    reg.set_rbac(None)
    raises(NO_READ, reg.plan_exists, "Customer", {"email": "a@b"}, None, OWNER)
    assert reg.plan_exists("Customer", {"email": "a@b"}, None, ADMIN)["filter"] == {"email": "a@b"}


@pytest.mark.parametrize("sort, by_relation", [
    ({"$sort": {"customer.name": 1}}, True),
    ({"$sort": {"total": -1, "customer.name": 1}}, True),
    ({"$sort": {"total": -1}}, False),
    ({"$sort": {}}, False),
    ({"$sort": ["a.b"]}, False),
    ({"sort": {"a.b": 1}}, False),
    ({"customer.name": 1}, False),
    (None, False),
    ("a.b", False),
])
def test_sorts_by_relation(reg, sort, by_relation):
    assert reg.sorts_by_relation(sort) is by_relation


def test_sorts_by_relation_default(reg):
    assert reg.sorts_by_relation() is False


A, B, C = {"_id": "a", "n": 1}, {"_id": "b", "n": 2}, {"_id": "c", "n": 3}
SORT = {"$sort": {"n": -1}}


@pytest.mark.parametrize("items, ids, sort, expected", [
    ([A, B, C], ["b", "a"], SORT, [B, A, C]),
    ([A, B, C], ["b", "a"], None, [A, B, C]),
    ([A, B, C], ["b"], SORT, [A, B, C]),
    ([A, B, C], [], SORT, [A, B, C]),
    # unknown ids and documents without an id go last, in their own order
    ([C, {"n": 0}, A, B], ["b", "a"], SORT, [B, A, C, {"n": 0}]),
    # an {"$oid"} id and a number match their text forms
    ([A, {"_id": 7}, B], [{"$oid": "b"}, "7", "a"], SORT, [B, {"_id": 7}, A]),
    # duplicates: the first position counts, the documents keep their order
    ([A, {"_id": "b", "k": 1}, B], ["b", "a", "b"], SORT, [{"_id": "b", "k": 1}, B, A]),
    # a null id matches the documents without one
    ([A, {"n": 0}], ["x", None], SORT, [{"n": 0}, A]),
    # any sort value other than null counts as a sort
    ([A, B], ["b", "a"], {}, [B, A]),
    (["x", A, B], ["b", "a"], SORT, [B, A, "x"]),
])
def test_restore_sort_order(reg, items, ids, sort, expected):
    same(reg.restore_sort_order(items, ids, sort), {"items": expected})


def test_restore_sort_order_lenient_arguments(reg):
    assert reg.restore_sort_order(None, ["b", "a"], SORT) == {"items": []}
    assert reg.restore_sort_order([A, B], "ba", SORT) == {"items": [A, B]}
    assert reg.restore_sort_order([B, A], ["a", "b"]) == {"items": [B, A]}
