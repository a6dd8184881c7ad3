"""Grouped queries end to end: planned from GQL, translated, run on SQLite,
PostgreSQL and MariaDB, restored, and compared with the oracle (mingo)
running the same plan over the same library."""
import json

import pytest

import velmora_py
from library_data import DATA, EDITOR, OWNER, library_registry
from plan_kit import fetch_oracle, fetch_sql, oracle_by_name, planned
from sqlkit import BACKENDS

SYSTEM = velmora_py.system_context()
# Reads books and authors as their owner only; u1's are a1, a3, a5 and
# b1, b2, b5, b6, b8, u2's the others.
OTHER_OWNER = {"userId": "u2", "roles": ["reader"]}
CALLERS = {"none": None, "system": SYSTEM, "owner": OWNER, "other_owner": OTHER_OWNER, "editor": EDITOR}

BOOKS_BY_GENRE = "Book(group: $g, having: $h, sort: $s, skip: $k, limit: $n) { genre n total }"

# name: (GQL, parameters, caller, whether the sort orders every group)
QUERIES = {
    "no_keys": ("Book(group: $g) { n total avg low high }",
                {"g": {"agg": {"n": {"$count": "*"}, "total": {"$sum": "pages"}, "avg": {"$avg": "price"},
                               "low": {"$min": "pages"}, "high": {"$max": "title"}}}}, "none", True),
    "one_key_by_alias": (BOOKS_BY_GENRE, {"g": {"by": ["genre"], "agg": {"n": {"$count": "*"},
                                                                       "total": {"$sum": "pages"}}},
                                          "h": {"n": {"$gt": 1}}, "s": {"total": -1}}, "none", True),
    "one_key_by_key": ("Author(group: $g, sort: $s) { country n born }",
                       {"g": {"by": ["country"], "agg": {"n": {"$count": "*"}, "born": {"$max": "born"}}},
                        "s": {"country": 1}}, "none", True),
    "several_keys": ("Book(group: $g, sort: $s) { genre published n }",
                     {"g": {"by": ["genre", "published"], "agg": {"n": {"$count": "*"}}},
                      "s": {"genre": 1, "published": -1}}, "none", True),
    "key_through_a_relation": ("Book(group: $g, sort: $s) { author.country pages }",
                               {"g": {"by": ["author.country"], "agg": {"pages": {"$sum": "pages"}}},
                                "s": {"author.country": -1}}, "none", True),
    "relation_and_object_key": ("Book(group: $g, sort: $s) { author.profile.city n }",
                                {"g": {"by": ["author.profile.city"], "agg": {"n": {"$count": "*"}}},
                                 "s": {"author.profile.city": 1}}, "none", True),
    # Mixed JSON types inside an object column: missing, numbers, a string
    # and a boolean, ordered as the document database orders them.
    "object_sub_field_key": ("Author(group: $g, sort: $s) { profile.rank names }",
                             {"g": {"by": ["profile.rank"], "agg": {"names": {"$max": "name"}}},
                              "s": {"profile.rank": 1}}, "none", True),
    "every_accumulator": (
        "Author(group: $g) { n born sum avg low high first last yes no }",
        {"g": {"agg": {"n": {"$count": "*"}, "born": {"$count": "born"}, "sum": {"$sum": "born"},
                       "avg": {"$avg": "born"}, "low": {"$min": "born"}, "high": {"$max": "born"},
                       "first": {"$min": "name"}, "last": {"$max": "name"}, "yes": {"$max": "active"},
                       "no": {"$min": "active"}}}}, "none", True),
    # dk's only author has no "born" and se's one a null: counts skip them,
    # a sum over nothing is 0 and the rest null, on both sides.
    "nulls_and_missing_values": (
        "Author(group: $g, sort: $s) { country n born sum avg low }",
        {"g": {"by": ["country"], "agg": {"n": {"$count": "*"}, "born": {"$count": "born"}, "sum": {"$sum": "born"},
                                          "avg": {"$avg": "born"}, "low": {"$min": "born"}}},
         "s": {"country": 1}}, "none", True),
    "sum_of_text_and_booleans": ("Author(group: $g) { names flags avg }",
                                 {"g": {"agg": {"names": {"$sum": "name"}, "flags": {"$sum": "active"},
                                                "avg": {"$avg": "name"}}}}, "none", True),
    "having_or": (BOOKS_BY_GENRE, {"g": {"by": ["genre"], "agg": {"n": {"$count": "*"}, "total": {"$sum": "pages"}}},
                                   "h": {"$or": [{"n": {"$gt": 2}}, {"genre": "essay"}]}, "s": {"genre": 1}},
                  "none", True),
    "having_and_nor": (BOOKS_BY_GENRE,
                       {"g": {"by": ["genre"], "agg": {"n": {"$count": "*"}, "total": {"$sum": "pages"}}},
                        "h": {"$and": [{"total": {"$gte": 100}}, {"$nor": [{"genre": "novel"}, {"n": {"$lt": 1}}]}]}},
                       "none", False),
    "having_on_an_unselected_alias": ("Book(group: $g, having: $h) { genre }",
                                      {"g": {"by": ["genre"], "agg": {"avg": {"$avg": "price"}}},
                                       "h": {"avg": {"$lt": 10}}}, "none", False),
    # The sort names an alias the query does not select: it is computed
    # all the same, so the groups come in its order.
    "sort_by_an_unselected_alias": ("Book(group: $g, sort: $s) { genre }",
                                    {"g": {"by": ["genre"], "agg": {"total": {"$sum": "pages"}}},
                                     "s": {"total": -1}}, "none", True),
    "skip_and_limit": ("Book(group: $g, sort: $s, skip: $k, limit: $n) { authorId n }",
                       {"g": {"by": ["authorId"], "agg": {"n": {"$count": "*"}}}, "s": {"authorId": 1}, "k": 1,
                        "n": 2}, "none", True),
    "limit_then_sorted_by_alias_ties_broken_by_key": (
        "Book(group: $g, sort: $s, limit: $n) { authorId n }",
        {"g": {"by": ["authorId"], "agg": {"n": {"$count": "*"}}}, "s": {"n": -1}, "n": 1}, "none", True),
    "nothing_matches_without_keys": ("Book(condition: $c, group: $g) { n c total avg low }",
                                     {"c": {"genre": "none"},
                                      "g": {"agg": {"n": {"$count": "*"}, "c": {"$count": "price"},
                                                    "total": {"$sum": "pages"}, "avg": {"$avg": "pages"},
                                                    "low": {"$min": "title"}}}}, "none", True),
    "nothing_matches_with_keys": ("Book(condition: $c, group: $g) { genre n }",
                                  {"c": {"genre": "none"}, "g": {"by": ["genre"], "agg": {"n": {"$count": "*"}}}},
                                  "none", True),
    "condition_before_grouping": ("Book(condition: $c, group: $g, sort: $s) { published n }",
                                  {"c": {"pages": {"$gt": 100}},
                                   "g": {"by": ["published"], "agg": {"n": {"$count": "*"}}},
                                   "s": {"published": 1}}, "none", True),
    # Callers: the counts count only the rows each may read, and a key
    # through a relation reads only related documents the caller may read.
    "owner_counts_own_rows": ("Book(group: $g, sort: $s) { genre n }",
                              {"g": {"by": ["genre"], "agg": {"n": {"$count": "*"}}}, "s": {"genre": 1}},
                              "owner", True),
    "owner_groups_by_readable_related_rows": (
        "Book(group: $g, sort: $s) { author.name n }",
        {"g": {"by": ["author.name"], "agg": {"n": {"$count": "*"}}}, "s": {"author.name": 1}}, "other_owner", True),
    "editor_counts_novels": ("Book(group: $g) { n pages }",
                             {"g": {"agg": {"n": {"$count": "*"}, "pages": {"$sum": "pages"}}}}, "editor", True),
    "system_counts_everything": ("Book(group: $g) { n }", {"g": {"agg": {"n": {"$count": "*"}}}}, "system", True),
}


@pytest.fixture(scope="module")
def expected(oracle):
    """Every query's documents on the oracle, in one batch per phase."""
    reg = library_registry()
    return oracle_by_name(reg, oracle, DATA, {name: planned(reg, q, CALLERS) for name, q in QUERIES.items()})


def unordered(docs):
    return sorted(docs, key=lambda d: json.dumps(d, sort_keys=True))


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("name", list(QUERIES))
def test_grouped_plan_matches_the_oracle(library, expected, backend, name):
    reg = library_registry()
    plan = planned(reg, QUERIES[name], CALLERS)
    assert (plan["mode"], plan["postprocess"]) == ("aggregate", None)
    docs = fetch_sql(reg, library(backend), plan)
    if QUERIES[name][3]:
        assert docs == expected[name]
    else:
        assert unordered(docs) == unordered(expected[name])


# The documents themselves, so that a fault shared by the oracle and the
# translation cannot pass unseen.
EXACT = {
    "one_key_by_alias": [{"genre": "novel", "n": 5, "total": 1550}, {"genre": "poetry", "n": 2, "total": 170}],
    "several_keys": [{"genre": "essay", "n": 1, "published": False}, {"genre": "novel", "n": 4, "published": True},
                     {"genre": "novel", "n": 1, "published": False}, {"genre": "poetry", "n": 1, "published": True},
                     {"genre": "poetry", "n": 1, "published": False}],
    "object_sub_field_key": [{"names": "Di", "profile": {"rank": None}}, {"names": "Eve", "profile": {"rank": 1}},
                             {"names": "Ann", "profile": {"rank": 2}}, {"names": "Bob", "profile": {"rank": 10}},
                             {"names": "Cy", "profile": {"rank": "high"}},
                             {"names": "Flo", "profile": {"rank": True}}],
    "nulls_and_missing_values": [
        {"avg": None, "born": 0, "country": "dk", "low": None, "n": 1, "sum": 0},
        {"avg": 1965.0, "born": 2, "country": "no", "low": 1960, "n": 3, "sum": 3930},
        {"avg": 1987.5, "born": 2, "country": "se", "low": 1985, "n": 2, "sum": 3975}],
    "sum_of_text_and_booleans": [{"avg": None, "flags": 0, "names": 0}],
    "sort_by_an_unselected_alias": [{"genre": "novel"}, {"genre": "poetry"}, {"genre": "essay"}],
    "nothing_matches_without_keys": [{"avg": None, "c": 0, "low": None, "n": 0, "total": None}],
    "nothing_matches_with_keys": [],
    "owner_counts_own_rows": [{"genre": "essay", "n": 1}, {"genre": "novel", "n": 3}, {"genre": "poetry", "n": 1}],
    # u2 reads b3, b4 and b7; b3's author (a1) is u1's, so its key is null.
    "owner_groups_by_readable_related_rows": [{"author": {"name": None}, "n": 1}, {"author": {"name": "Bob"}, "n": 1},
                                              {"author": {"name": "Di"}, "n": 1}],
    "editor_counts_novels": [{"n": 5, "pages": 1550}],
    "system_counts_everything": [{"n": 8}],
}


@pytest.mark.parametrize("name", list(EXACT))
def test_grouped_documents(library, expected, name):
    assert expected[name] == EXACT[name]
    reg = library_registry()
    assert fetch_sql(reg, library("sqlite"), planned(reg, QUERIES[name], CALLERS)) == EXACT[name]


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("caller, first_page, total", [
    # u1's books: an essay, three novels and a poem.
    ("owner", [{"genre": "novel", "n": 3}], 3),
    # editors read novels only: one group, and no second page of it
    ("editor", [], 1),
    ("system", [{"genre": "novel", "n": 5}], 3),
])
def test_the_count_command_counts_the_groups_the_caller_may_read(library, oracle, backend, caller, first_page, total):
    reg = library_registry()
    params = {"g": {"by": ["genre"], "agg": {"n": {"$count": "*"}}}, "s": {"genre": 1}, "page": 1, "pageSize": 1}
    plan = reg.plan_query_with_count("Book(group: $g, sort: $s) { genre n }", params, CALLERS[caller], total)
    db = library(backend)
    assert fetch_sql(reg, db, plan) == first_page
    (stmt,) = reg.dialect_translate(backend, plan["countCommand"])["stmts"]
    assert reg.restore_rows(stmt["rowShape"], db.rows(stmt)) == [{"total": total}]
    count_plan = {**plan, "mode": "aggregate", "commands": [plan["countCommand"]]}
    assert fetch_oracle(reg, oracle, DATA, [count_plan]) == [[{"total": total}]]
    assert plan["hasMore"] is (total > 2)


NO_READ = "ERR_PERMISSION:无访问权限"
GENRES = {"by": ["genre"], "agg": {"n": {"$count": "*"}}}

# What a caller tries, grouping, to learn what it may not read: refused, or
# answered from its own rows only. (id, caller, GQL, parameters, outcome)
PROBES = [
    ("hidden field as key", "editor", "Book(group: $g) { price }", {"g": {"by": ["price"]}}, NO_READ),
    ("hidden field aggregated", "editor", "Book(group: $g) { m }", {"g": {"agg": {"m": {"$max": "price"}}}},
     NO_READ),
    ("hidden field counted", "editor", "Book(group: $g) { m }", {"g": {"agg": {"m": {"$count": "createdBy"}}}},
     NO_READ),
    ("groups sorted by a hidden field", "editor", "Book(group: $g, sort: $s) { genre }",
     {"g": GENRES, "s": {"price": 1}}, NO_READ),
    ("having on a hidden field", "editor", "Book(group: $g, having: $h) { genre }",
     {"g": GENRES, "h": {"price": {"$gt": 10}}}, "$having 引用了未声明的字段 \"price\"（仅可引用 by 键 / agg 别名）"),
    ("pass-through group on a hidden field", "editor", "Book(pipeline: $p)",
     {"p": [{"$group": {"_id": "$price", "n": {"$sum": 1}}}]}, NO_READ),
    # A pass-through plan for a caller with hidden fields returns declared,
    # readable fields only: its closing projection keeps the identity alone.
    ("pass-through group on readable fields", "editor", "Book(pipeline: $p)",
     {"p": [{"$group": {"_id": "$genre", "n": {"$sum": 1}, "p": {"$max": "$pages"}}}, {"$sort": {"_id": 1}}]},
     [{"_id": "novel"}]),
    ("pass-through group for the system", "system", "Book(pipeline: $p)",
     {"p": [{"$group": {"_id": "$genre", "n": {"$sum": 1}, "p": {"$max": "$pages"}}}, {"$sort": {"_id": 1}}]},
     [{"_id": "essay", "n": 1, "p": 150}, {"_id": "novel", "n": 5, "p": 500}, {"_id": "poetry", "n": 2, "p": 90}]),
    ("hidden rows counted", "editor", "Book(group: $g, sort: $s) { genre n }", {"g": GENRES, "s": {"genre": 1}},
     [{"genre": "novel", "n": 5}]),
    ("an alias named like a hidden field", "editor", "Book(group: $g, sort: $s) { genre price }",
     {"g": {"by": ["genre"], "agg": {"price": {"$sum": "pages"}}}, "s": {"price": -1}},
     [{"genre": "novel", "price": 1550}]),
    ("other owners' rows", "owner", "Book(group: $g, sort: $s) { createdBy n }",
     {"g": {"by": ["createdBy"], "agg": {"n": {"$count": "*"}}}, "s": {"createdBy": 1}},
     [{"createdBy": "u1", "n": 5}]),
    ("other owners' related rows", "other_owner", "Book(group: $g, sort: $s) { author.createdBy n }",
     {"g": {"by": ["author.createdBy"], "agg": {"n": {"$count": "*"}}}, "s": {"author.createdBy": 1}},
     [{"author": {"createdBy": None}, "n": 1}, {"author": {"createdBy": "u2"}, "n": 2}]),
    ("everything for the system", "system", "Book(group: $g, sort: $s) { createdBy n }",
     {"g": {"by": ["createdBy"], "agg": {"n": {"$count": "*"}}}, "s": {"createdBy": 1}},
     [{"createdBy": "u1", "n": 5}, {"createdBy": "u2", "n": 3}]),
]


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("caller, gql, params, outcome", [p[1:] for p in PROBES], ids=[p[0] for p in PROBES])
def test_grouping_tells_a_caller_nothing_it_may_not_read(library, oracle, backend, caller, gql, params, outcome):
    reg = library_registry()
    if isinstance(outcome, str):
        with pytest.raises(RuntimeError) as err:
            reg.plan_query(gql, params, CALLERS[caller])
        assert str(err.value) == outcome
        return
    plan = reg.plan_query(gql, params, CALLERS[caller])
    assert fetch_sql(reg, library(backend), plan) == outcome
    assert fetch_oracle(reg, oracle, DATA, [plan]) == [outcome]
