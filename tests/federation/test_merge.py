"""merge_federated: the hash join of each edge, level by level, the join-key
rule, the row caps and the refusals, and documents as the value bridge
gives them."""
import json
import math

import pytest


def plan(edges=(), units=2, cap=None, row_limits=None):
    out = {"sources": [{"key": str(i)} for i in range(units)], "join": {"type": "hash", "edges": list(edges)}}
    if cap is not None:
        out["maxRowsPerSource"] = cap
    for i, limit in enumerate(row_limits or []):
        out["sources"][i]["rowLimit"] = limit
    return out


def edge(rel, local, foreign, cardinality="many", path=(), key="1"):
    return {"rel": rel, "local": local, "foreign": foreign, "cardinality": cardinality, "path": list(path),
            "key": key}


def raises(message, fn, *args):
    with pytest.raises(RuntimeError) as err:
        fn(*args)
    assert str(err.value) == message


def same(actual, expected):
    """Equal, with every dict's keys in ascending order."""
    assert actual == expected
    assert json.dumps(actual, ensure_ascii=False) == json.dumps(expected, ensure_ascii=False, sort_keys=True)


ORDERS = [{"_id": "o1", "cid": "c1"}, {"_id": "o2", "cid": "c2"}, {"_id": "o3", "cid": "c1"}]


def test_without_edges_the_root_documents_come_back_as_given(reg):
    roots = [{"b": 1, "a": [1, {"y": 2, "x": None}]}, "text", 3, None]
    out = reg.merge_federated(plan(units=1), [roots])
    same(out, [{"a": [1, {"x": None, "y": 2}], "b": 1}, "text", 3, None])
    out[0]["a"][1]["x"] = "changed"
    assert roots[0]["a"][1]["x"] is None
    same(reg.merge_federated({"sources": [{"key": "0"}]}, [roots[:1]]), [{"a": [1, {"x": None, "y": 2}], "b": 1}])


@pytest.mark.parametrize("cardinality, attached", [
    ("many", {"c1": [{"_id": "o1", "cid": "c1"}, {"_id": "o3", "cid": "c1"}], "c2": [{"_id": "o2", "cid": "c2"}],
              "c3": []}),
    # the first match in row order; none is null
    ("one", {"c1": {"_id": "o1", "cid": "c1"}, "c2": {"_id": "o2", "cid": "c2"}, "c3": None}),
])
def test_cardinality(reg, cardinality, attached):
    roots = [{"_id": "c1"}, {"_id": "c2"}, {"_id": "c3"}]
    out = reg.merge_federated(plan([edge("orders", "_id", "cid", cardinality)]), [roots, ORDERS])
    same(out, [{"_id": c, "orders": attached[c]} for c in ("c1", "c2", "c3")])


@pytest.mark.parametrize("local, foreign", [
    ({"$oid": "65f0a1"}, "65f0a1"),
    ("65f0a1", {"$oid": "65f0a1"}),
    (7, "7"),
    (True, "true"),
    (1.5, 1.5),
    ({"b": 1, "a": 2}, {"a": 2, "b": 1}),
    ([1, "x"], [1, "x"]),
])
def test_join_keys_match_by_their_id_key(reg, local, foreign):
    out = reg.merge_federated(plan([edge("t", "k", "f", "one")]), [[{"k": local}], [{"_id": "t1", "f": foreign}]])
    assert out[0]["t"] == {"_id": "t1", "f": foreign}


@pytest.mark.parametrize("local, foreign", [(1, 1.0), ("a", "A"), ([1], 1), (False, 0)])
def test_join_keys_that_differ(reg, local, foreign):
    out = reg.merge_federated(plan([edge("t", "k", "f", "one")]), [[{"k": local}], [{"_id": "t1", "f": foreign}]])
    assert out[0]["t"] is None


def test_many_keys_short_and_long_find_their_rows(reg):
    # more distinct keys than the join starts with room for, some longer than
    # an id, one empty, one of multi-byte characters
    ids = [f"c{i}" for i in range(40)] + [f"customer-{i:030d}" for i in range(40)] + ["", "é" * 7]
    rows = [{"cid": i, "n": n} for n in range(2) for i in reversed(ids)]
    out = reg.merge_federated(plan([edge("orders", "_id", "cid")]), [[{"_id": i} for i in ids], rows])
    same(out, [{"_id": i, "orders": [{"cid": i, "n": 0}, {"cid": i, "n": 1}]} for i in ids])


def test_a_missing_key_matches_a_missing_or_null_one(reg):
    rows = [{"_id": "r1"}, {"_id": "r2", "f": None}, {"_id": "r3", "f": "x"}, "not a row"]
    out = reg.merge_federated(plan([edge("t", "k", "f")]), [[{"_id": 1}, {"_id": 2, "k": None}], rows])
    same(out, [{"_id": 1, "t": [{"_id": "r1"}, {"_id": "r2", "f": None}, "not a row"]},
               {"_id": 2, "k": None, "t": [{"_id": "r1"}, {"_id": "r2", "f": None}, "not a row"]}])


def test_edges_join_level_by_level_through_arrays_and_single_documents(reg):
    roots = [
        {"_id": 1, "a": [{"k": "x"}, {"k": "y"}, 5]},
        {"_id": 2, "a": {"k": "y"}},
        {"_id": 3},
        {"_id": 4, "a": None},
        7,
    ]
    out = reg.merge_federated(plan([edge("b", "k", "f", "one", path=["a"])]),
                              [roots, [{"f": "x", "v": 1}, {"f": "y", "v": 2}]])
    same(out, [
        {"_id": 1, "a": [{"b": {"f": "x", "v": 1}, "k": "x"}, {"b": {"f": "y", "v": 2}, "k": "y"}, 5]},
        {"_id": 2, "a": {"b": {"f": "y", "v": 2}, "k": "y"}},
        {"_id": 3},
        {"_id": 4, "a": None},
        7,
    ])


def test_a_child_unit_is_joined_inside_the_rows_its_parent_unit_brought(reg):
    # orders -> customer (unit 1) -> events (unit 2); c1 is the customer of two orders
    edges = [edge("customer", "cid", "_id", "one", key="1"), edge("events", "_id", "cid", path=["customer"], key="2")]
    events = [{"_id": "e1", "cid": "c1"}, {"_id": "e2", "cid": "c2"}, {"_id": "e3", "cid": "c1"}]
    out = reg.merge_federated(plan(edges, units=3), [ORDERS, [{"_id": "c1"}, {"_id": "c2"}], events])
    c1 = {"_id": "c1", "events": [{"_id": "e1", "cid": "c1"}, {"_id": "e3", "cid": "c1"}]}
    same(out, [{"_id": "o1", "cid": "c1", "customer": c1},
               {"_id": "o2", "cid": "c2", "customer": {"_id": "c2", "events": [{"_id": "e2", "cid": "c2"}]}},
               {"_id": "o3", "cid": "c1", "customer": c1}])
    # every parent holds its own copy
    out[0]["customer"]["events"].clear()
    assert out[2]["customer"]["events"] == c1["events"]
    assert out[0]["customer"] is not out[2]["customer"]


def test_merged_documents_are_the_modules_own(reg):
    roots = [{"_id": "c1"}]
    rows = [{"_id": "o1", "cid": "c1", "tags": ["a"]}]
    out = reg.merge_federated(plan([edge("orders", "_id", "cid")]), [roots, rows])
    out[0]["orders"][0]["tags"].append("b")
    out[0]["x"] = 1
    assert (roots, rows) == ([{"_id": "c1"}], [{"_id": "o1", "cid": "c1", "tags": ["a"]}])


def test_an_existing_member_is_replaced_and_keys_stay_in_order(reg):
    roots = [{"z": 1, "orders": "old", "_id": "c1"}, {"_id": "c2", "zz": 2}]
    out = reg.merge_federated(plan([edge("orders", "_id", "cid"), edge("b", "_id", "cid", "one")]),
                              [roots, ORDERS])
    same(out, [{"_id": "c1", "b": {"_id": "o1", "cid": "c1"},
                "orders": [{"_id": "o1", "cid": "c1"}, {"_id": "o3", "cid": "c1"}], "z": 1},
               {"_id": "c2", "b": {"_id": "o2", "cid": "c2"}, "orders": [{"_id": "o2", "cid": "c2"}], "zz": 2}])


def test_an_edge_may_join_a_unit_twice_or_the_root_unit_itself(reg):
    # rows read by two edges, and the root documents as the rows of an edge
    edges = [edge("first", "_id", "cid", "one"), edge("all", "_id", "cid"), edge("me", "_id", "_id", "one", key="0")]
    out = reg.merge_federated(plan(edges), [[{"_id": "c1"}], ORDERS])
    same(out, [{"_id": "c1", "all": [{"_id": "o1", "cid": "c1"}, {"_id": "o3", "cid": "c1"}],
                "first": {"_id": "o1", "cid": "c1"}, "me": {"_id": "c1"}}])


def test_values_cross_as_the_value_bridge_gives_them(reg):
    class Text(str):
        pass

    rows = [{"cid": "c1", "t": (1, 2), "f": math.nan, 3: "three", "s": Text("x"), "n": 2**64 + 1, "b": True}]
    out = reg.merge_federated(plan([edge("rows", "_id", "cid")]), [({"_id": "c1"},), rows])
    same(out, [{"_id": "c1", "rows": [{"3": "three", "b": True, "cid": "c1", "f": None, "n": float(2**64 + 1),
                                       "s": "x", "t": [1, 2]}]}])
    assert type(out[0]["rows"][0]["s"]) is str


def test_rows_laid_out_alike_are_read_whatever_their_dicts_went_through(reg):
    # the same members as the row before them: after a deletion, after a
    # non-text key came and went, and as an object's attribute dict; the
    # last member of each still needs converting
    class Row:
        def __init__(self, _id, cid, f):
            self._id, self.cid, self.f = _id, cid, f

    deleted = {"_id": "o2", "gone": 0, "cid": "c1", "f": math.nan}
    del deleted["gone"]
    general = {"_id": "o3", 7: 0, "cid": "c1", "f": math.inf}
    del general[7]
    rows = [{"_id": "o1", "cid": "c1", "f": 1.5}, deleted, general, vars(Row("o4", "c1", 2**70)),
            {"_id": "o5", "cid": "c2", "f": 2.5}]
    out = reg.merge_federated(plan([edge("orders", "_id", "cid")]), [[{"_id": "c1"}, {"_id": "c2"}], rows])
    same(out, [{"_id": "c1", "orders": [{"_id": "o1", "cid": "c1", "f": 1.5}, {"_id": "o2", "cid": "c1", "f": None},
                                        {"_id": "o3", "cid": "c1", "f": None},
                                        {"_id": "o4", "cid": "c1", "f": float(2**70)}]},
               {"_id": "c2", "orders": [{"_id": "o5", "cid": "c2", "f": 2.5}]}])


@pytest.mark.parametrize("results", [
    [[{"_id": "c1"}], [{"cid": "c1", "bad": object()}]],
    [[{"_id": "c1", "bad": {1, 2}}], []],
    [[{"_id": "c1"}], object()],
])
def test_values_without_a_json_form_raise(reg, results):
    with pytest.raises(TypeError):
        reg.merge_federated(plan([edge("rows", "_id", "cid")], units=len(results)), results)


def test_a_lone_surrogate_raises(reg):
    with pytest.raises(UnicodeEncodeError):
        reg.merge_federated(plan([edge("rows", "_id", "cid")]), [[{"_id": "c1"}], [{"cid": "c1", "t": "\ud800"}]])


@pytest.mark.parametrize("merge_plan, results, message", [
    ({}, [], "联邦计划缺少 sources"),
    ({"sources": {"0": {}}}, [], "联邦计划缺少 sources"),
    (plan(), [[]], "联邦结果数与取数单元数不一致: results = 1, sources = 2"),
    (plan(), None, "联邦结果数与取数单元数不一致: results = 0, sources = 2"),
    (plan(), {"a": []}, "联邦结果数与取数单元数不一致: results = 0, sources = 2"),
    (plan(), [[], {"rows": []}], "第 1 个取数单元的结果必须是数组"),
    (plan(cap=2), [[], [{}, {}, {}]], "第 1 个取数单元返回 3 行，超过联邦内存 join 上限 2（拒绝静默全表拉取）"),
    (plan(cap=2), [[{}, {}, {}], "x"], "第 0 个取数单元返回 3 行，超过联邦内存 join 上限 2（拒绝静默全表拉取）"),
    (plan(row_limits=[None, 2]), [[], [{}, {}]],
     "第 1 个取数单元返回 2 行，达到其取数上限 2，结果可能已被截断（拒绝静默返回不完整的 join）"),
    (plan([{"rel": "x", "local": "a", "foreign": "b", "key": "1"}]), [[], []], "非法 join 边：缺少 rel / cardinality"),
    (plan([{"rel": "", "cardinality": "one", "key": "1"}]), [[], []], "非法 join 边：缺少 rel / cardinality"),
    (plan([{"rel": 3, "cardinality": "one", "key": "1"}]), [[], []], "非法 join 边：缺少 rel / cardinality"),
    (plan([edge("x", "a", "b", key="9")]), [[], []], "join 边引用了不存在的取数单元 key: 9"),
    (plan([edge("x", "a", "b", key=None)]), [[], []], "join 边引用了不存在的取数单元 key: "),
])
def test_refusals(reg, merge_plan, results, message):
    raises(message, reg.merge_federated, merge_plan, results)


@pytest.mark.parametrize("caps, rows", [
    ({"cap": 2}, 2),
    ({"cap": -1}, 3),  # not a non-negative integer: the default cap
    ({"cap": 2.0}, 3),
    ({"row_limits": [None, 3]}, 2),
    ({"row_limits": [None, 0]}, 0),
    ({"row_limits": [None, "2"]}, 2),
])
def test_rows_within_the_caps_are_joined(reg, caps, rows):
    out = reg.merge_federated(plan([edge("t", "k", "f")], **caps), [[{"k": 1}], [{"f": 1}] * rows])
    assert out == [{"k": 1, "t": [{"f": 1}] * rows}]


def test_edges_and_units_as_the_plan_gives_them(reg):
    # no "join", or "edges" that is not an array: no edges
    assert reg.merge_federated({"sources": [{"key": "0"}, {"key": "1"}]}, [[{"a": 1}], []]) == [{"a": 1}]
    assert reg.merge_federated({**plan(), "join": {"edges": {}}}, [[{"a": 1}], []]) == [{"a": 1}]
    # a later unit with the same key wins; a unit without a text key is unreachable
    two = {"sources": [{"key": "0"}, {"key": "1"}, {"key": "1"}, {"key": 2}],
           "join": {"edges": [edge("t", "k", "f", "one")]}}
    assert reg.merge_federated(two, [[{"k": 1}], [{"f": 1, "u": 1}], [{"f": 1, "u": 2}], []]) == [
        {"k": 1, "t": {"f": 1, "u": 2}}]
    raises("join 边引用了不存在的取数单元 key: 2", reg.merge_federated,
           {**two, "join": {"edges": [edge("t", "k", "f", key="2")]}}, [[], [], [], []])
    # a missing path reaches the root documents; like the other members, a
    # path name that is not text reads as the empty text
    out = reg.merge_federated({**plan(), "join": {"edges": [{"rel": "t", "cardinality": "x", "key": "1"}]}},
                              [[{"k": 1}], [{"v": 1}]])
    assert out == [{"k": 1, "t": [{"v": 1}]}]
    out = reg.merge_federated(plan([{**edge("t", "k", "f"), "path": [1]}]), [[{"": {"k": 1}}], [{"f": 1}]])
    assert out == [{"": {"k": 1, "t": [{"f": 1}]}}]


def test_argument_errors(reg):
    with pytest.raises(TypeError):
        reg.merge_federated(plan())
    with pytest.raises(TypeError):
        reg.merge_federated({"sources": [object()]}, [])


@pytest.mark.parametrize("local, attached", [
    (["t2", "t1", "t2"], [{"_id": "r1", "f": "t1"}, {"_id": "r2", "f": "t2"}, {"_id": "r3", "f": "t1"}]),
    ([], []),
    ("t1", []),  # not an array: no keys
    (None, []),
])
def test_an_array_local_field_joins_the_rows_of_each_element(reg, local, attached):
    rows = [{"_id": "r1", "f": "t1"}, {"_id": "r2", "f": "t2"}, {"_id": "r3", "f": "t1"}, {"_id": "r4", "f": "t9"}]
    many = {**edge("t", "k", "f"), "localArray": True}
    out = reg.merge_federated(plan([many, {**many, "rel": "first", "cardinality": "one"}]), [[{"k": local}], rows])
    assert out == [{"k": local, "t": attached, "first": attached[0] if attached else None}]
