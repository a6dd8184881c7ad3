"""Two databases of the document source: a query across them, joined by
merge_federated, gives what mingo's own lookups give when both models live
in one database, array keys included."""
import pytest

import velmora_py
from fedkit import Layout
from plan_kit import fetch_oracle

POST = {"name": "Post", "collection": "posts", "timestamps": False,
        "fields": {"title": "string", "tagIds": "array", "editorId": "string"},
        "relations": {"tags": {"model": "Tag", "localField": "tagIds", "foreignField": "_id"},
                      "editor": {"model": "Tag", "type": "one", "localField": "editorId", "foreignField": "_id"}}}
TAG = {"name": "Tag", "collection": "tags", "timestamps": False, "fields": {"label": "string"}}
POSTS = [
    {"_id": "p1", "title": "a", "tagIds": ["t2", "t1", "t2"], "editorId": "t3"},
    {"_id": "p2", "title": "b", "tagIds": [], "editorId": "t9"},
    {"_id": "p3", "title": "c", "tagIds": ["t9", "t3"]},
    {"_id": "p4", "title": "d", "tagIds": "t1"},
]
TAGS = [{"_id": "t1", "label": "one"}, {"_id": "t2", "label": "two"}, {"_id": "t3", "label": "three"}]


def registry(split):
    reg = velmora_py.Registry()
    reg.register({**POST, "namespace": "blog"} if split else POST)
    reg.register({**TAG, "namespace": "taxonomy"} if split else TAG)
    return reg


@pytest.mark.parametrize("gql", [
    "Post(sort: $s) { title tags { label } }",
    "Post(sort: $s) { title editor { label } }",
])
def test_a_query_across_two_databases_joins_as_one_database_looks_up(oracle, gql):
    params = {"s": {"_id": 1}}
    split = Layout(registry(True), None, {}, {"blog": {"posts": POSTS}, "taxonomy": {"tags": TAGS}}, oracle)
    plan = split.plan(gql, params)
    assert [(s["model"], s["namespace"]) for s in plan["sources"]][0] == ("Post", "blog")
    assert len(plan["sources"]) > 1
    merged = split.reg.prepare_query(plan["postprocess"], split.merged(plan))["items"]

    whole = registry(False)
    one_plan = whole.plan_query(gql, params)
    (expected,) = fetch_oracle(whole, oracle, {"posts": POSTS, "tags": TAGS}, [one_plan])
    expected = whole.prepare_query(one_plan["postprocess"], expected)["items"]
    assert merged == expected
    assert merged[0]["title"] == "a"
