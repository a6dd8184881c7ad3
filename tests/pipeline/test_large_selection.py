"""Selections of thousands of fields plan to the same values as small ones:
projections in byte order with each path once, a whole field winning over
its sub-paths, the tree's relations with the later duplicate winning. Names
numbered from 1 arrive out of byte order (b10 sorts before b2)."""

import pytest

from pipeline_shapes import same

N = 3000

DOC = {"name": "Doc", "timestamps": False,
       "fields": {"title": "string", "a": "object", "meta": {"type": "object", "fields": {"b1": "string"}}},
       "relations": {"items": {"model": "Item", "foreignField": "docId"}}}
ITEM = {"name": "Item", "timestamps": False, "fields": {"docId": "string", "a": "object"}}
OBJECTS = 300
WIDE = {"name": "Wide", "timestamps": False,
        "fields": {**{f"f{i}": "string" for i in range(1, N + 1)},
                   **{f"o{i}": {"type": "object", "fields": {"x": "string"}} for i in range(1, OBJECTS + 1)}}}


def paths(prefix, count=N):
    return [f"{prefix}{i}" for i in range(1, count + 1)]


def projected(*names):
    return {name: 1 for name in sorted({"_id", *names})}


@pytest.fixture
def big(custom):
    return custom(DOC, ITEM, WIDE)


# Every seventh path is selected twice; the tree keeps the repeats.
REPEATED = paths("a.b") + paths("a.b")[::7]


@pytest.mark.parametrize(("gql", "fields", "expected"), [
    ("Doc { title " + " ".join(REPEATED) + " }", ["title", *REPEATED], projected("title", *paths("a.b"))),
    ("Doc { title meta { " + " ".join(paths("b")) + " } }", ["title", *paths("meta.b")],
     projected("title", *paths("meta.b"))),
    ("Wide { " + " ".join(reversed(paths("f"))) + " }", paths("f")[::-1], projected(*paths("f"))),
], ids=["dotted", "object", "wide"])
def test_a_large_selection_plans_one_projection_in_byte_order(big, gql, fields, expected):
    plan = big.plan_query(gql)
    (command,) = plan["commands"]
    same(command["pipeline"], [{"$project": expected}])
    assert plan["postprocess"]["ast"]["fields"] == fields


@pytest.mark.parametrize("order", ["whole first", "whole in the middle", "whole last"])
def test_a_whole_field_wins_over_thousands_of_its_sub_paths(big, order):
    sub = paths("a.b")
    at = {"whole first": 0, "whole in the middle": N // 2, "whole last": N}[order]
    selection = sub[:at] + ["a"] + sub[at:] + ["meta.b1"]
    same(big.build_pipeline("Doc { " + " ".join(selection) + " }")["projection"], projected("a", "meta.b1"))


def test_many_object_selections_and_their_tree(big):
    # The later selection of o7 wins in the tree's relations; both flatten.
    selection = [f"o{i} {{ x }}" for i in range(OBJECTS, 0, -1)] + ["o7 { y }"] + paths("f")
    out = big.build_pipeline("Wide { " + " ".join(selection) + " }")
    relations = out["ast"]["relations"]
    assert list(relations) == sorted(f"o{i}" for i in range(1, OBJECTS + 1))
    assert relations["o7"] == {"fields": ["y"], "params": {}, "relations": {}}
    assert relations["o8"] == {"fields": ["x"], "params": {}, "relations": {}}
    same(out["projection"], projected(*paths("f"), *(f"o{i}.x" for i in range(1, OBJECTS + 1)), "o7.y"))


def test_a_pass_through_query_projects_a_large_selection(big):
    selection = list(reversed(paths("f"))) + ["nope", "_id", "f5"]
    plan = big.plan_query("Wide(pipeline: $p) { " + " ".join(selection) + " }", {"p": [{"$match": {"f1": "x"}}]})
    (command,) = plan["commands"]
    same(command["pipeline"], [{"$match": {"f1": "x"}}, {"$project": projected(*paths("f"))}])


def test_a_relation_projects_a_large_selection(big):
    selection = ["docId", *REPEATED, "a.b2.c"]
    (lookup,) = big.build_pipeline("Doc { items { " + " ".join(selection) + " } }")["pipeline"]
    same(lookup["$lookup"]["pipeline"][-1], {"$project": projected("docId", "a.b2.c", *paths("a.b"))})
    whole = big.build_pipeline("Doc { items { " + " ".join([*REPEATED, "a"]) + " } }")["pipeline"]
    same(whole[0]["$lookup"]["pipeline"][-1], {"$project": projected("a")})


def test_post_processing_keeps_exactly_the_selected_paths_of_a_large_selection(big):
    # Every third b and every fifth d below c are selected, c.d7 also whole
    # through c.d7 and c.d7.z; c2 is selected whole beside its own sub-path.
    bs = paths("b")[::3]
    ds = [f"d{i}" for i in range(1, N + 1, 5)]
    selection = [f"a.{b}" for b in bs] + [f"a.c.{d}" for d in ds] + ["a.c.d7", "a.c.d7.z", "a.c2", "a.c2.q"]
    plan = big.plan_query("Doc { " + " ".join(reversed(selection)) + " }")
    inner = {f"d{i}": {"z": i, "w": i} for i in range(1, N + 1)}
    doc = {"_id": 1, "title": "t", "a": {**{b: 1 for b in paths("b")}, "c": inner, "c2": {"q": 1, "r": 2}, "x": 0}}
    (item,) = big.prepare_query(plan["postprocess"], [doc])["items"]
    kept_c = {d: {"z": int(d[1:]), "w": int(d[1:])} for d in ds}
    kept_c["d7"] = {"z": 7, "w": 7}
    assert item == {"_id": 1, "a": {**{b: 1 for b in bs}, "c": kept_c, "c2": {"q": 1, "r": 2}}}
