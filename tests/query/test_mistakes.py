"""Mistakes a host or a query writer makes are refused with a message that
says what to fix, never dropped: an argument name nothing reads, a sort
direction other than 1 or -1, a sort of another shape, an overlong regex
pattern, and in text2query a pattern that could backtrack for exponential
time. The correct forms plan as before, and a sort may be given as a list of
[key, direction] pairs that applies in its own order."""
import pytest

from query_shapes import OWNER, SYSTEM, same

ENTRIES = {
    "plan_query": lambda r, gql, params, ctx: r.plan_query(gql, params, ctx),
    "plan_query_one": lambda r, gql, params, ctx: r.plan_query_one(gql, params, ctx),
    "plan_query_with_count": lambda r, gql, params, ctx: r.plan_query_with_count(gql, params, ctx),
    "build_pipeline": lambda r, gql, params, ctx: r.build_pipeline(gql, params, ctx),
}

ROOT_ARGS = "condition, sort, skip, limit, group, having, pipeline"
GROUPED_ARGS = "condition, group, having, sort, skip, limit"
RELATION_ARGS = "condition, sort, skip, limit"
GROUP = {"by": ["status"], "agg": {"n": {"$count": "*"}}}
SORT_SHAPE = 'sort 必须是对象 {"键": 1 或 -1} 或 ["键", 1 或 -1] 对的列表，实际为 '
LONG = "a" * 513


def unknown(arg, place, args):
    return f'ERR_GQL_PARSE:未知参数 "{arg}"（{place} 可用的参数：{args}）'


def direction(key, value):
    return f'sort 键 "{key}" 的方向必须是 1 或 -1，实际为 {value}'


def pair(item):
    return f'sort 列表项 {item} 不是 ["键", 1 或 -1] 对'


def too_long(field, size):
    return f'"{field}" 的 $regex 模式长 {size} 字节（至多 512 字节）'


# (id, GQL, parameters, message)
MISTAKES = [
    # Argument names: a misspelt one used to plan the query without it.
    ("misspelt condition", "Order(conditon: $c) { status }", {"c": {"status": "paid"}},
     unknown("conditon", '查询 "Order"', ROOT_ARGS)),
    ("where", "Order(where: $c) { status }", {"c": {"status": "paid"}}, unknown("where", '查询 "Order"', ROOT_ARGS)),
    # the name is wrong whatever its parameter holds, or whether it exists
    ("unknown without parameter", "Order(filter: $f) { status }", {}, unknown("filter", '查询 "Order"', ROOT_ARGS)),
    ("relation", "Order { status lines(filter: $f) { qty } }", {"f": {"qty": 1}},
     unknown("filter", '关系 "lines"', RELATION_ARGS)),
    ("relation group", "Order { status lines(group: $g) { qty } }", {"g": GROUP},
     unknown("group", '关系 "lines"', RELATION_ARGS)),
    ("nested relation", "Order { status customer { name orders(orderBy: $o) { status } } }", {"o": {"total": 1}},
     unknown("orderBy", '关系 "orders"', RELATION_ARGS)),
    ("grouped", "Order(group: $g, orderBy: $o) { status n }", {"g": GROUP, "o": {"n": 1}},
     unknown("orderBy", '分组查询 "Order"', GROUPED_ARGS)),
    ("grouped pipeline", "Order(group: $g, pipeline: $p) { status n }", {"g": GROUP, "p": []},
     unknown("pipeline", '分组查询 "Order"', GROUPED_ARGS)),
    # Directions: "desc" used to sort ascending.
    ("direction text", "Order(sort: $s) { status }", {"s": {"total": "desc"}}, direction("total", '"desc"')),
    ("direction zero", "Order(sort: $s) { status }", {"s": {"region": 1, "total": 0}}, direction("total", "0")),
    ("direction two", "Order(sort: $s) { status }", {"s": {"total": 2}}, direction("total", "2")),
    ("direction fraction", "Order(sort: $s) { status }", {"s": {"total": -1.5}}, direction("total", "-1.5")),
    ("direction bool", "Order(sort: $s) { status }", {"s": {"total": True}}, direction("total", "true")),
    ("direction null", "Order(sort: $s) { status }", {"s": {"total": None}}, direction("total", "null")),
    ("direction in a pair", "Order(sort: $s) { status }", {"s": [["total", -1], ["region", "asc"]]},
     direction("region", '"asc"')),
    ("relation direction", "Order { status lines(sort: $s) { qty } }", {"s": {"qty": "asc"}},
     direction("qty", '"asc"')),
    ("grouped direction", "Order(group: $g, sort: $s) { status n }", {"g": GROUP, "s": {"n": "desc"}},
     direction("n", '"desc"')),
    ("pass-through direction", "Order(pipeline: $p, sort: $s)", {"p": [], "s": {"total": "desc"}},
     direction("total", '"desc"')),
    # Shapes: a list used to be passed into $sort as it was.
    ("sort text", "Order(sort: $s) { status }", {"s": "total"}, SORT_SHAPE + '"total"'),
    ("sort number", "Order(sort: $s) { status }", {"s": -1}, SORT_SHAPE + "-1"),
    ("list of keys", "Order(sort: $s) { status }", {"s": ["total"]}, pair('"total"')),
    ("list of objects", "Order(sort: $s) { status }", {"s": [{"total": 1}]}, pair('{"total":1}')),
    ("short pair", "Order(sort: $s) { status }", {"s": [["total"]]}, pair('["total"]')),
    ("long pair", "Order(sort: $s) { status }", {"s": [["total", 1, 2]]}, pair('["total",1,2]')),
    ("key not text", "Order(sort: $s) { status }", {"s": [[1, 1]]}, pair("[1,1]")),
    ("key twice", "Order(sort: $s) { status }", {"s": [["total", 1], ["total", -1]]},
     'sort 键 \"total\" 重复出现'),
    ("relation shape", "Order { status lines(sort: $s) { qty } }", {"s": "qty"}, SORT_SHAPE + '"qty"'),
    ("grouped shape", "Order(group: $g, sort: $s) { status n }", {"g": GROUP, "s": [["n"]]}, pair('["n"]')),
    # Regex patterns are bounded wherever a condition is accepted.
    ("long regex", "Order(condition: $c) { status }", {"c": {"status": {"$regex": LONG}}}, too_long("status", 513)),
    ("long regex in a group", "Order(condition: $c) { status }",
     {"c": {"$or": [{"status": "a"}, {"region": {"$not": {"$regex": LONG + "é"}}}]}}, too_long("$not", 515)),
    ("long regexMatch", "Order(condition: $c) { status }",
     {"c": {"$expr": {"$regexMatch": {"input": "$status", "regex": LONG}}}}, too_long("$regexMatch", 513)),
    ("long regex in a relation", "Order { status lines(condition: $c) { qty } }",
     {"c": {"sku": {"$regex": LONG}}}, too_long("sku", 513)),
    ("long regex in a having", "Order(group: $g, having: $h) { status n }",
     {"g": GROUP, "h": {"status": {"$regex": LONG}}}, too_long("status", 513)),
]


@pytest.mark.parametrize("entry", ENTRIES)
@pytest.mark.parametrize("gql, params, message", [m[1:] for m in MISTAKES], ids=[m[0] for m in MISTAKES])
def test_mistakes_are_refused(reg, entry, gql, params, message):
    with pytest.raises(RuntimeError) as err:
        ENTRIES[entry](reg, gql, params, SYSTEM)
    assert str(err.value) == message


NESTED = ('ERR_TEXT2QUERY:text2query 档功能收缩 [正则嵌套量词]：$regex 模式 "{}"（"{}"）重复了含量词或分支的分组（指数级回溯）')

# (id, GQL, parameters, message in text2query)
RISKY_PATTERNS = [
    ("root", "Line(condition: $c) { sku }", {"c": {"sku": {"$regex": "(a+)+$"}}}, NESTED.format("(a+)+$", "sku")),
    ("alternation", "Line(condition: $c) { sku }", {"c": {"$and": [{"sku": {"$regex": "^(a|aa)*b"}}]}},
     NESTED.format("^(a|aa)*b", "sku")),
    ("regexMatch", "Line(condition: $c) { sku }",
     {"c": {"$expr": {"$regexMatch": {"input": "$sku", "regex": "(x*)*"}}}}, NESTED.format("(x*)*", "$regexMatch")),
    ("relation", "Order { status lines(condition: $c) { sku } }", {"c": {"sku": {"$regex": "((ab)+c)+"}}},
     NESTED.format("((ab)+c)+", "sku")),
    ("having", "Order(group: $g, having: $h) { status n }", {"g": GROUP, "h": {"status": {"$regex": "(p+)+"}}},
     NESTED.format("(p+)+", "status")),
]


@pytest.mark.parametrize("entry", ENTRIES)
@pytest.mark.parametrize("gql, params, message", [p[1:] for p in RISKY_PATTERNS], ids=[p[0] for p in RISKY_PATTERNS])
def test_text2query_refuses_patterns_that_backtrack_exponentially(reg, entry, gql, params, message):
    # The standard profile hands them on: the host wrote them.
    ENTRIES[entry](reg, gql, params, SYSTEM)
    reg.set_profile("text2query")
    with pytest.raises(RuntimeError) as err:
        ENTRIES[entry](reg, gql, params, OWNER)
    assert str(err.value) == message


@pytest.mark.parametrize("call, message", [
    (lambda r: r.plan_count("Line", {"sku": {"$regex": LONG}}), too_long("sku", 513)),
    (lambda r: r.plan_count("Line", {"sku": {"$regex": "(a|b)+"}}, OWNER), NESTED.format("(a|b)+", "sku")),
    (lambda r: r.plan_exists("Line", {"sku": {"$regex": LONG}}), too_long("sku", 513)),
    (lambda r: r.plan_exists("Line", {"sku": {"$regex": "(a?){2,}"}}), NESTED.format("(a?){2,}", "sku")),
], ids=["count long", "count nested", "exists long", "exists nested"])
def test_counts_and_existence_checks_bound_their_patterns(reg, call, message):
    reg.set_profile("text2query")
    with pytest.raises(RuntimeError) as err:
        call(reg)
    assert str(err.value) == message


# (id, GQL, parameters, the pipeline build_pipeline gives)
CORRECT = [
    ("dict sort in byte order", "Order(sort: $s) { status }", {"s": {"total": -1, "region": 1}},
     [{"$sort": {"region": 1, "total": -1}}]),
    ("pairs in their order", "Order(sort: $s) { status }", {"s": [["total", -1], ["region", 1]]},
     [{"$sort": [["total", -1], ["region", 1]]}]),
    ("whole doubles", "Order(sort: $s) { status }", {"s": {"total": -1.0, "region": 1.0}},
     [{"$sort": {"region": 1.0, "total": -1.0}}]),
    ("relation pairs", "Order { status lines(sort: $s) { qty } }", {"s": [["sku", -1], ["qty", 1]]},
     [{"$lookup": {"as": "lines", "from": "lines", "let": {"rel__id": {"$ifNull": ["$_id", None]}},
                   "pipeline": [{"$match": {"$expr": {"$eq": ["$orderId", "$$rel__id"]}}},
                                {"$sort": [["sku", -1], ["qty", 1]]}, {"$project": {"_id": 1, "qty": 1}}]}}]),
    # group keys are renamed where the group puts them, in the pairs' order
    ("grouped pairs", "Order(group: $g, sort: $s) { status n }", {"g": GROUP, "s": [["n", -1], ["status", 1]]},
     [{"$group": {"_id": "$status", "n": {"$sum": 1}}}, {"$sort": [["n", -1], ["_id", 1]]},
      {"$project": {"_id": 0, "n": 1, "status": "$_id"}}]),
    ("pass-through pairs", "Order(pipeline: $p, sort: $s)", {"p": [{"$sort": {"a": 1}}], "s": [["total", -1]]},
     [{"$sort": [["total", -1]]}]),
    # null arguments are absent, as before; so are arguments without a parameter
    ("null arguments", "Order(condition: $c, sort: $s, skip: $k, limit: $n) { status }",
     {"c": None, "s": None, "k": None}, []),
    # "$" before a name is dropped, as it always was
    ("dollar names", "Order($condition: $c, $$limit: $n) { status }", {"c": {"status": "paid"}, "n": 2},
     [{"$match": {"status": "paid"}}, {"$limit": 2}]),
    ("longest regex", "Order(condition: $c) { status }", {"c": {"status": {"$regex": LONG[1:]}}},
     [{"$match": {"status": {"$regex": LONG[1:]}}}]),
]


@pytest.mark.parametrize("gql, params, pipeline", [c[1:] for c in CORRECT], ids=[c[0] for c in CORRECT])
def test_correct_forms_plan_as_before(reg, gql, params, pipeline):
    same(reg.build_pipeline(gql, params, SYSTEM)["pipeline"], pipeline)


def test_an_ordered_sort_reaches_both_phases_and_the_restoration(reg):
    params = {"s": [["total", -1], ["region", 1]], "n": 2}
    plan = reg.plan_query("Order(sort: $s, limit: $n) { status lines { qty } }", params, SYSTEM)
    assert plan["mode"] == "two_phase"
    assert plan["sort"] == {"$sort": [["total", -1], ["region", 1]]}
    assert plan["commands"][0]["pipeline"] == [{"$sort": [["total", -1], ["region", 1]]}, {"$limit": 2},
                                               {"$project": {"_id": 1}}]
    # a pair through a relation keeps the plan in one command, as a dotted key does
    assert reg.sorts_by_relation({"$sort": [["total", 1], ["customer.name", 1]]}) is True
    params["s"] = [["total", -1], ["customer.name", 1]]
    assert reg.plan_query("Order(sort: $s, limit: $n) { status customer { name } }", params, SYSTEM)["mode"] == \
        "aggregate"
