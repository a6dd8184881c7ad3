"""Real query plans on SQLite, PostgreSQL and MariaDB: GQL queries with
conditions, relations one and many two levels deep, relation conditions,
sorting and paging on the root and inside relations, aggregate columns and
owner and RBAC row conditions are planned, translated, run, restored and
compared with the oracle running the same plan."""
import pytest

import velmora_py
from library_data import AGENCIES, AUTHORS, BOOKS, DATA, EDITOR, EDITOR_POLICY, ONE, OWNER
from plan_kit import as_selected, fetch_oracle, fetch_sql, run_sql
from sqlkit import BACKENDS

SYSTEM = velmora_py.system_context()
CALLERS = {"none": None, "system": SYSTEM, "owner": OWNER, "editor": EDITOR}


def missing_or(value):
    """A sort key: missing and null sort together, before every value."""
    return (0, None) if value is None else (1, value)


def field(name):
    return lambda doc: missing_or(doc.get(name))


def pick(*path):
    def key(doc):
        value = doc
        for step in path:
            value = value.get(step) if isinstance(value, dict) else None
        return missing_or(value)

    return key


# name: (GQL, parameters, caller, the root order: a key whose equal values
# may come in any order, or None when the plan defines no root order)
QUERIES = {
    "nulls_first_ascending": ("Author(sort: $s) { name born }", {"s": {"born": 1}}, "none", field("born")),
    "nulls_last_descending": ("Author(sort: $s) { name born }", {"s": {"born": -1}}, "none", field("born")),
    # A path inside an object column orders numbers as numbers (2 < 10),
    # missing values first and the string after the numbers.
    "json_path_typed": ("Author(sort: $s) { name profile { city rank } }", {"s": {"profile.rank": 1}}, "none",
                        pick("profile", "rank")),
    "json_path_typed_descending": ("Author(sort: $s) { name profile { rank } }", {"s": {"profile.rank": -1}},
                                   "none", pick("profile", "rank")),
    "filter_sort_page": ("Author(condition: $c, sort: $s, skip: $k, limit: $n) { name country active }",
                         {"c": {"country": {"$in": ["no", "se"]}}, "s": {"name": -1}, "k": 1, "n": 3}, "none",
                         field("name")),
    "two_keys": ("Author(sort: $s) { name country }", {"s": {"name": -1, "country": 1}}, "none",
                 lambda d: (d["country"], d["name"])),
    "nested_relations": (
        "Author(condition: $c, sort: $s) { name agency { name city } "
        "books(condition: $bc, sort: $bs) { title pages published reviews(sort: $rs) { stars text } "
        "author { name } } }",
        {"c": {"born": {"$gte": 1960}}, "s": {"name": 1}, "bc": {"pages": {"$gt": 85}}, "bs": {"pages": -1},
         "rs": {"stars": -1}},
        "none", field("name")),
    "relations_without_order": ("Author { name agency { name } books { title reviews { stars } } }", {}, "system",
                                None),
    "paged_relations": (
        "Author(sort: $s) { name books(sort: $bs, skip: $bk, limit: $bl) { title reviews(limit: $rl) { stars } } }",
        {"s": {"name": 1}, "bs": {"title": 1}, "bk": 1, "bl": 1, "rl": 2}, "none", field("name")),
    "paged_relation_limit_only": (
        "Author(sort: $s) { name books(sort: $bs, limit: $bl) { title pages } }",
        {"s": {"name": -1}, "bs": {"pages": -1}, "bl": 2}, "none", field("name")),
    "two_phase": (
        "Author(sort: $s, skip: $k, limit: $n) { name bookCount books(sort: $bs) { title } agency { name } }",
        {"s": {"name": 1}, "k": 1, "n": 3, "bs": {"title": -1}}, "none", field("name")),
    "two_phase_owner": (
        "Author(condition: $c, sort: $s, limit: $n) { name born books(sort: $bs) { title createdBy } }",
        {"c": {"country": "no"}, "s": {"born": -1}, "n": 2, "bs": {"title": 1}}, "owner", field("born")),
    # Sorting by a relation's field keeps the plan in one statement; the page
    # is taken from whole documents although reviews multiply the rows.
    "sort_through_one_relation_paged": (
        "Book(sort: $s, skip: $k, limit: $n) { title author { name } reviews(sort: $rs) { stars } }",
        {"s": {"author.name": 1, "title": -1}, "k": 1, "n": 4, "rs": {"stars": 1}}, "none",
        lambda d: ((d.get("author") or {}).get("name"), d["title"])),
    "sort_through_many_relation_paged": (
        "Author(sort: $s, limit: $n) { name books { pages } }", {"s": {"books.pages": 1}, "n": 4}, "none",
        lambda d: min((b["pages"] for b in d["books"]), default=-1)),
    "aggregate_columns": ("Author(sort: $s) { name bookCount pageSum avgPrice maxPages }", {"s": {"name": 1}},
                          "none", field("name")),
    "aggregate_columns_paged": ("Author(sort: $s, skip: $k, limit: $n) { name bookCount pageSum }",
                                {"s": {"born": 1}, "k": 2, "n": 3}, "none", field("born")),
    "owner_rows_in_lookups": ("Author(sort: $s) { name bookCount books(sort: $bs) { title createdBy } }",
                              {"s": {"name": 1}, "bs": {"title": 1}}, "owner", field("name")),
    "editor_rows_in_lookups": (
        "Author(sort: $s) { name bookCount pageSum books(sort: $bs, limit: $bl) { title genre } }",
        {"s": {"name": -1}, "bs": {"pages": 1}, "bl": 1}, "editor", field("name")),
    "relation_sort_on_nested_one": (
        "Book(sort: $s) { title reviews { stars } author { name } }", {"s": {"title": 1}}, "none", field("title")),
}


def registry():
    from library_data import MODELS

    reg = velmora_py.Registry()
    for model in MODELS:
        reg.register(model)
    reg.set_rbac(EDITOR_POLICY)
    return reg


def plan_of(reg, name):
    gql, params, caller, _ = QUERIES[name]
    return reg.plan_query(gql, params, CALLERS[caller])


@pytest.fixture(scope="module")
def expected(oracle):
    """Every query's documents on the oracle, in one batch per phase."""
    reg = registry()
    names = list(QUERIES)
    return dict(zip(names, fetch_oracle(reg, oracle, DATA, [plan_of(reg, n) for n in names])))


def groups(docs, key):
    """The documents as runs of equal sort keys; inside a run any order."""
    out = []
    for doc in docs:
        k = key(doc)
        if out and out[-1][0] == k:
            out[-1][1].append(doc)
        else:
            out.append((k, [doc]))
    return [(k, sorted(run, key=lambda d: d["_id"])) for k, run in out]


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("name", list(QUERIES))
def test_plan_matches_the_oracle(library, expected, backend, name):
    reg = registry()
    plan = plan_of(reg, name)
    docs = fetch_sql(reg, library(backend), plan)
    tree = plan["postprocess"]["ast"]
    got, want = as_selected(docs, tree, ONE), as_selected(expected[name], tree, ONE)
    key = QUERIES[name][3]
    if key is None:
        assert sorted(got, key=lambda d: d["_id"]) == sorted(want, key=lambda d: d["_id"])
    else:
        assert groups(got, key) == groups(want, key)
