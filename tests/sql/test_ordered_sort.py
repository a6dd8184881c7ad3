"""A sort given as [key, direction] pairs applies in the pairs' order on
every backend: the SQL translation writes ORDER BY in that order, and the
oracle, given the pairs as an ordered mapping as a host passes them to the
document database, returns the same documents in the same order. A dict's
keys apply in byte order. A sort of any other shape, or a direction other
than 1 or -1, is refused by the translation too."""
import pytest

from library_data import AUTHOR, BOOK, DATA, library_registry
from plan_kit import fetch_oracle, fetch_sql
from sqlkit import BACKENDS

# born < country in byte order: the dict sorts by born first, the pairs by
# country first. Null and missing born values tie and come last descending.
BY_COUNTRY = [["country", 1], ["born", -1]]
# name: (GQL, parameters, the "_id"s in order)
QUERIES = {
    "pairs": ("Author(sort: $s) { country born }", {"s": BY_COUNTRY},
              ["a4", "a1", "a6", "a3", "a5", "a2"]),
    "dict in byte order": ("Author(sort: $s) { country born }", {"s": {"country": 1, "born": -1}},
                           ["a5", "a2", "a1", "a6", "a4", "a3"]),
    "pairs paged through a relation (two phases)": (
        "Author(sort: $s, skip: $k, limit: $n) { country books(sort: $bs) { title } }",
        {"s": BY_COUNTRY, "k": 1, "n": 4, "bs": [["genre", 1], ["pages", -1]]}, ["a1", "a6", "a3", "a5"]),
    "pairs through a to-one relation": ("Book(sort: $s) { title author { country } }",
                                        {"s": [["author.country", -1], ["pages", 1]]},
                                        ["b8", "b4", "b2", "b3", "b5", "b6", "b1", "b7"]),
}


@pytest.fixture(scope="module")
def expected(oracle):
    reg = library_registry()
    plans = [reg.plan_query(gql, params) for gql, params, _ in QUERIES.values()]
    return dict(zip(QUERIES, fetch_oracle(reg, oracle, DATA, plans)))


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("name", QUERIES)
def test_documents_come_in_the_order_of_the_pairs(library, expected, backend, name):
    reg = library_registry()
    gql, params, order = QUERIES[name]
    docs = fetch_sql(reg, library(backend), reg.plan_query(gql, params))
    assert [d["_id"] for d in docs] == [d["_id"] for d in expected[name]] == order
    if "books" in gql:
        # inside each author, genre first, then pages downwards, on both sides
        assert [[b["_id"] for b in d["books"]] for d in docs] == \
            [[b["_id"] for b in d["books"]] for d in expected[name]] == [["b1", "b3", "b2"], [], ["b5", "b6"], ["b8"]]


@pytest.mark.parametrize("backend", BACKENDS)
def test_groups_come_in_the_order_of_the_pairs(library, oracle, backend):
    reg = library_registry()
    plan = reg.plan_query("Book(group: $g, sort: $s) { genre n }",
                          {"g": {"by": ["genre"], "agg": {"n": {"$count": "*"}}}, "s": [["n", -1], ["genre", -1]]})
    want = [{"genre": "novel", "n": 5}, {"genre": "poetry", "n": 2}, {"genre": "essay", "n": 1}]
    assert fetch_sql(reg, library(backend), plan) == fetch_oracle(reg, oracle, DATA, [plan])[0] == want


def aggregate(pipeline):
    return {"kind": "aggregate", "collection": AUTHOR["collection"], "source": "default", "namespace": None,
            "pipeline": pipeline}


SHAPE = 'sort 必须是对象 {"键": 1 或 -1} 或 ["键", 1 或 -1] 对的列表，实际为 '


@pytest.mark.parametrize("pipeline, message", [
    ([{"$sort": {"born": "desc"}}], 'sort 键 \"born\" 的方向必须是 1 或 -1，实际为 "desc"'),
    ([{"$sort": [["born", -1], ["name", 0]]}], 'sort 键 \"name\" 的方向必须是 1 或 -1，实际为 0'),
    ([{"$sort": [["born"]]}], 'sort 列表项 ["born"] 不是 [\"键\", 1 或 -1] 对'),
    ([{"$sort": [["born", 1], ["born", 1]]}], 'sort 键 \"born\" 重复出现'),
    ([{"$sort": "born"}], SHAPE + '"born"'),
    ([{"$sort": 5}], SHAPE + "5"),
    # a relation's own sort too
    ([{"$lookup": {"from": BOOK["collection"], "as": "books", "let": {"a": "$_id"},
                   "pipeline": [{"$match": {"$expr": {"$eq": ["$authorId", "$$a"]}}}, {"$sort": {"pages": "up"}}]}}],
     'sort 键 \"pages\" 的方向必须是 1 或 -1，实际为 "up"'),
])
def test_translation_refuses_what_is_not_a_sort(pipeline, message):
    reg = library_registry()
    for backend in BACKENDS:
        with pytest.raises(RuntimeError) as err:
            reg.dialect_translate(backend, aggregate(pipeline))
        assert str(err.value) == message


@pytest.mark.parametrize("backend, order", [
    ("sqlite", ' ORDER BY t."country" ASC, t."born" DESC, t."_id" ASC'),
    ("postgres", ' ORDER BY t."country" ASC NULLS FIRST, t."born" DESC NULLS LAST, t."_id" ASC'),
    ("mysql", " ORDER BY t.`country` ASC, t.`born` DESC, t.`_id` ASC"),
])
def test_order_by_follows_the_pairs(backend, order):
    out = library_registry().dialect_translate(backend, aggregate([{"$sort": BY_COUNTRY}]))
    assert out["stmts"][0]["text"].endswith(order)
