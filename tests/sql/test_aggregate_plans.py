"""Real query plans on SQLite, PostgreSQL and MariaDB: GQL queries with
conditions, relations one and many two levels deep, relation conditions,
sorting and paging on the root and inside relations, aggregate columns and
owner and RBAC row conditions are planned, translated, run, restored and
compared with the oracle running the same plan."""
import pytest

import velmora_py
from library_data import AUTHOR, BOOKS, DATA, EDITOR, ONE, OWNER, library_registry
from plan_kit import as_selected, fetch_oracle, fetch_sql, oracle_by_name, planned, run_sql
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
    # Cy's "born" is present and null, "active" missing: so in the joined
    # author as at the top.
    "null_inside_a_joined_document": ("Book(condition: $c, sort: $s) { title author { name born active } }",
                                      {"c": {"authorId": {"$in": ["a3", "a5"]}}, "s": {"title": 1}}, "system",
                                      field("title")),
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
    # A relation ordered through its own relations (a many one by its
    # smallest value), with and without a page of it.
    "relation_sorted_through_its_relation": (
        "Author(sort: $s) { name books(sort: $bs) { title reviews { stars } author { name } } }",
        {"s": {"name": 1}, "bs": {"reviews.stars": 1, "title": 1}}, "none", field("name")),
    "paged_relation_sorted_through_its_relation": (
        "Author(sort: $s) { name books(sort: $bs, skip: $bk, limit: $bl) { title reviews { stars } } }",
        {"s": {"name": 1}, "bs": {"reviews.stars": 1}, "bk": 1, "bl": 1}, "none", field("name")),
    "paged_relation_sorted_through_a_one_relation": (
        "Author(sort: $s) { name books(sort: $bs, limit: $bl) { title author { name } } }",
        {"s": {"name": 1}, "bs": {"author.born": 1, "title": -1}, "bl": 2}, "none", field("name")),
    # Array and object fields of a related document come back as JSON.
    "json_fields_of_a_relation": ("Book(sort: $s) { title author { name tags born } }", {"s": {"title": 1}}, "none",
                                  field("title")),
    "relation_sort_on_nested_one": (
        "Book(sort: $s) { title reviews { stars } author { name } }", {"s": {"title": 1}}, "none", field("title")),
}


@pytest.fixture(scope="module")
def expected(oracle):
    """Every query's documents on the oracle, in one batch per phase."""
    reg = library_registry()
    return oracle_by_name(reg, oracle, DATA, {name: planned(reg, q, CALLERS) for name, q in QUERIES.items()})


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
    reg = library_registry()
    plan = planned(reg, QUERIES[name], CALLERS)
    docs = fetch_sql(reg, library(backend), plan)
    tree, key = plan["postprocess"]["ast"], QUERIES[name][3]
    same_documents(as_selected(docs, tree, ONE), as_selected(expected[name], tree, ONE), key)
    if tree["relations"]:
        # What the caller finally sees after the host's finalize step, which
        # cuts joined documents down to the selection on both sides.
        ctx = CALLERS[QUERIES[name][2]]
        final = [reg.prepare_query(plan["postprocess"], d, ctx)["items"] for d in (docs, expected[name])]
        same_documents(*[as_selected(d, tree, ONE) for d in final], key)


def same_documents(got, want, key):
    if key is None:
        assert sorted(got, key=lambda d: d["_id"]) == sorted(want, key=lambda d: d["_id"])
    else:
        assert groups(got, key) == groups(want, key)


def ids(docs):
    return [d["_id"] for d in docs]


@pytest.mark.parametrize("backend", BACKENDS)
def test_nulls_and_missing_values_sort_first_ascending_and_last_descending(library, backend):
    reg = library_registry()
    for direction, order in [(1, ["a3", "a4", "a6", "a1", "a2", "a5"]), (-1, ["a5", "a2", "a1", "a6", "a3", "a4"])]:
        plan = reg.plan_query("Author(sort: $s) { born }", {"s": {"born": direction}})
        # Null (a3) and missing (a4) tie; "_id" breaks the tie the same way
        # on every backend.
        assert ids(fetch_sql(reg, library(backend), plan)) == order


@pytest.mark.parametrize("backend", BACKENDS)
def test_many_relation_sorts_by_its_smallest_value_up_and_largest_down(library, oracle, backend):
    reg = library_registry()
    gql, up, down = "Author(sort: $s) { name books { pages } }", {"s": {"books.pages": 1}}, {"s": {"books.pages": -1}}
    db = library(backend)
    # Pages: a1 80..300, a2 500, a3 150..220, a4 90, a5 410, a6 none.
    assert ids(fetch_sql(reg, db, reg.plan_query(gql, up))) == ["a6", "a1", "a4", "a3", "a5", "a2"]
    assert ids(fetch_sql(reg, db, reg.plan_query(gql, down))) == ["a2", "a5", "a1", "a3", "a4", "a6"]
    # Named difference: the oracle (mingo) also orders by the smallest value
    # when descending, where the document database takes the largest.
    [mingo] = fetch_oracle(reg, oracle, DATA, [reg.plan_query(gql, down)])
    assert ids(mingo) == ["a2", "a5", "a3", "a4", "a1", "a6"]


@pytest.mark.parametrize("backend", BACKENDS)
def test_joined_documents_carry_what_their_lookup_projects(library, oracle, backend):
    reg = library_registry()
    plan = reg.plan_query("Author(condition: $c) { name agency { name } books { title } }",
                          {"c": {"_id": {"$in": ["a3", "a4"]}}}, EDITOR)
    docs = sorted(fetch_sql(reg, library(backend), plan), key=lambda d: d["_id"])
    [want] = fetch_oracle(reg, oracle, DATA, [plan])
    assert sorted(want, key=lambda d: d["_id"]) == [
        {"_id": "a3", "books": [{"_id": "b6", "title": "Zeta"}], "name": "Cy"},
        {"_id": "a4", "agency": {"_id": "g1", "name": "North"}, "books": [], "name": "Di"}]
    # Named difference: a one-relation without a match is None where the
    # document database leaves the key out. The related rows' other columns
    # (the agency's city, the book's pages, ...) are not fetched.
    assert docs == [
        {"_id": "a3", "agency": None, "books": [{"_id": "b6", "title": "Zeta"}], "name": "Cy"},
        {"_id": "a4", "agency": {"_id": "g1", "name": "North"}, "books": [], "name": "Di"}]
    # The host's finalize step cuts them down to what was selected.
    final = [reg.prepare_query(plan["postprocess"], d, EDITOR)["items"] for d in (docs, want)]
    assert final[0] == sorted(final[1], key=lambda d: d["_id"]) == [
        {"_id": "a3", "agency": None, "books": [{"title": "Zeta"}], "name": "Cy"},
        {"_id": "a4", "agency": {"name": "North"}, "books": [], "name": "Di"}]


@pytest.mark.parametrize("backend", BACKENDS)
def test_a_sort_key_without_a_column_is_left_to_the_host(library, backend):
    reg = library_registry()
    plan = reg.plan_query("Author(sort: $s) { name }", {"s": {"profile": 1}})
    out, docs = run_sql(reg, library(backend), plan["commands"][0])
    assert out["warnings"] == [
        "$sort 字段 profile 无法映射到有效列（未知字段 / object·array 字段 / 无对应 $lookup），未下推排序"]
    assert out["unsupported"] == [
        {"code": "sortField", "field": "profile", "reason": "$sort 字段无法映射到有效列，需 Host 侧兜底排序"}]
    assert ids(docs) == ["a1", "a2", "a3", "a4", "a5", "a6"]


@pytest.mark.parametrize("backend", BACKENDS)
def test_count_plan_pages_on_sql(library, backend):
    reg = library_registry()
    gql = "Author(condition: $c, sort: $s) { name books(sort: $bs) { title } }"
    params = {"c": {"country": "no"}, "s": {"name": -1}, "bs": {"title": 1}, "page": 1, "pageSize": 2}
    plan = reg.plan_query_with_count(gql, params, OWNER)
    assert plan["mode"] == "two_phase"
    docs = fetch_sql(reg, library(backend), plan)
    # u1 owns a1 and a3 in "no": the second page of two holds nothing; the first both.
    assert docs == []
    first = fetch_sql(reg, library(backend), reg.plan_query_with_count(gql, {**params, "page": 0}, OWNER))
    assert [(d["_id"], [b["title"] for b in d["books"]]) for d in first] == [
        ("a3", ["Epsilon", "Zeta"]), ("a1", ["Alpha", "Beta"])]
    (count,) = reg.dialect_translate(backend, plan["countCommand"])["stmts"]
    assert list(library(backend).rows(count)[0].values()) == [2]


@pytest.mark.parametrize("backend", BACKENDS)
def test_a_joined_documents_null_fields_come_back(library, backend):
    reg = library_registry()
    plan = planned(reg, QUERIES["null_inside_a_joined_document"], CALLERS)
    authors = [d["author"] for d in fetch_sql(reg, library(backend), plan)]
    cy = {"_id": "a3", "name": "Cy", "born": None}
    assert [{k: a.get(k) for k in a if k in ("_id", "name", "born", "active")} for a in authors] == [
        cy, {"_id": "a5", "name": "Eve", "born": 1990}, cy]
