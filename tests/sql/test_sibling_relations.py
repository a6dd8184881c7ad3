"""Sibling to-many relations on SQL: documents with many rows in each of
three relations (and in a relation nested beside a sibling) come back as
the oracle gives them, on SQLite, PostgreSQL and MariaDB, in about as many
rows as there are related documents, not in their product.

Root a1 has 20, 15 and 10 rows in r1, r2 and r3: side by side joins would
return 3000 rows for it alone. Related rows carry present nulls and missing
values, so a fold that mixed rows of different relations would show.
"""
import pytest

import velmora_py
from plan_kit import as_selected, fetch_oracle, fetch_sql
from sqlkit import BACKENDS, loaded_tables, table_name
from two_phase import substitute

A = {"name": "SibA", "collection": table_name("sib_a"), "timestamps": False,
     "fields": {"_id": "string", "name": "string"},
     "relations": {"r1": {"model": "SibR1", "foreignField": "aId"},
                   "r2": {"model": "SibR2", "foreignField": "aId"},
                   "r3": {"model": "SibR3", "foreignField": "aId"}},
     "computes": {"n1": {"agg": {"$count": "r1"}}, "sum3": {"agg": {"$sum": "r3.v"}}}}
R1 = {"name": "SibR1", "collection": table_name("sib_r1"), "timestamps": False,
      "fields": {"_id": "string", "aId": "string", "v": "int", "vk": "int"},
      "relations": {"s": {"model": "SibS", "foreignField": "r1Id"}, "s2": {"model": "SibS", "foreignField": "r1Id"}}}
R2 = {"name": "SibR2", "collection": table_name("sib_r2"), "timestamps": False,
      "fields": {"_id": "string", "aId": "string", "v": "int", "vk": "int"},
      "relations": {"a": {"model": "SibA", "type": "one", "localField": "aId", "foreignField": "_id"}}}
R3 = {"name": "SibR3", "collection": table_name("sib_r3"), "timestamps": False,
      "fields": {"_id": "string", "aId": "string", "v": "int", "vk": "int"}}
S = {"name": "SibS", "collection": table_name("sib_s"), "timestamps": False,
     "fields": {"_id": "string", "r1Id": "string", "w": "int"}}
ONE = {"r1": False, "r2": False, "r3": False, "s": False, "s2": False, "a": True}


def related(prefix, counts):
    """counts: {parent id: n}. Every fourth row has v present and null, every
    seventh lacks v; vk breaks ties of v (a sort applies its keys in byte
    order)."""
    rows = []
    for parent, n in counts.items():
        for k in range(n):
            row = {"_id": f"{prefix}{parent}_{k:02d}", "aId": parent, "v": (k * 7) % 11, "vk": -k}
            if k % 4 == 3:
                row["v"] = None
            if k % 7 == 6:
                del row["v"]
            rows.append(row)
    return rows


AS = [{"_id": "a1", "name": "Ann"}, {"_id": "a2", "name": "Bob"}, {"_id": "a3", "name": "Cy"},
      {"_id": "a4", "name": "Di"}]
R1S = related("p", {"a1": 20, "a2": 3, "a4": 1})
R2S = related("q", {"a1": 15, "a4": 4})
R3S = related("x", {"a1": 10, "a2": 6})
# Nested under r1 beside the root's r2 and r3: a1's first five r1 rows have
# 0 to 4 rows each.
SS = [{"_id": f"s{r['_id']}_{j}", "r1Id": r["_id"], "w": j} for r in R1S[:5] for j in range(R1S.index(r))]
DATA = {A["collection"]: AS, R1["collection"]: R1S, R2["collection"]: R2S, R3["collection"]: R3S,
        S["collection"]: SS}

QUERIES = {
    "three_siblings": ("SibA(sort: $s) { name r1(sort: $o) { v } r2(sort: $d) { v } r3(sort: $o) { v } }",
                       {"s": {"name": 1}, "o": {"v": 1, "vk": 1}, "d": {"v": -1, "vk": 1}}),
    "without_own_sorts": ("SibA { name r1 { v } r2 { v } r3 { v } }", {}),
    "nested_beside_siblings": (
        "SibA(sort: $s) { name r1(sort: $i) { v s(sort: $i) { w } } r2(sort: $i) { v a { name } } r3 { v } }",
        {"s": {"name": -1}, "i": {"_id": -1}}),
    # Two to-many relations side by side below a to-many one.
    "siblings_below_a_relation": (
        "SibA(sort: $s) { name r1(sort: $i) { v s(sort: $i) { w } s2(sort: $w, limit: $n) { w } } }",
        {"s": {"name": 1}, "i": {"_id": 1}, "w": {"w": -1}, "n": 2}),
    "windowed": ("SibA(sort: $s) { name r1(sort: $o, limit: $n) { v } r2(sort: $o, skip: $k, limit: $n) { v } "
                 "r3(skip: $k) { v } }",
                 {"s": {"name": 1}, "o": {"v": -1, "vk": -1}, "n": 4, "k": 2}),
    "paged_root": ("SibA(sort: $s, skip: $k, limit: $n) { name r1(sort: $i) { v } r2(sort: $i) { v } }",
                   {"s": {"name": 1}, "k": 1, "n": 2, "i": {"_id": 1}}),
    "aggregates_and_a_predicate": (
        "SibA(condition: $c, sort: $s) { name n1 sum3 r1(sort: $i) { v } r3(sort: $i) { v } }",
        {"c": {"r2": {"$exists": True}}, "s": {"name": 1}, "i": {"_id": 1}}),
}


def registry():
    reg = velmora_py.Registry()
    for model in (A, R1, R2, R3, S):
        reg.register(model)
    return reg


@pytest.fixture(scope="module")
def tables(databases):
    return loaded_tables(databases, *[(m, DATA[m["collection"]]) for m in (A, R1, R2, R3, S)], keyed=True)


@pytest.fixture(scope="module")
def expected(oracle):
    reg = registry()
    plans = [reg.plan_query(*QUERIES[n], None) for n in QUERIES]
    return dict(zip(QUERIES, fetch_oracle(reg, oracle, DATA, plans)))


def related_count(docs):
    """The related documents in restored documents, nested ones included."""
    total = 0
    for doc in docs:
        for name, one in ONE.items():
            value = doc.get(name)
            children = [] if value is None else [value] if one else value
            total += len(children) + related_count(children)
    return total


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("name", list(QUERIES))
def test_sibling_relations_match_the_oracle_in_few_rows(tables, expected, backend, name):
    reg = registry()
    db = tables(backend)
    plan = reg.plan_query(*QUERIES[name], None)
    docs = fetch_sql(reg, db, plan)
    tree = plan["postprocess"]["ast"]
    assert as_selected(docs, tree, ONE) == as_selected(expected[name], tree, ONE)
    # The rows of the statement that reads the relations: a document or a
    # related document comes back once per branch it is on (three at most
    # here), so the rows are bounded by their sum, not their product.
    cmd = plan["commands"][-1]
    if plan["mode"] == "two_phase":
        cmd = substitute(cmd, [d["_id"] for d in docs])
    (stmt,) = reg.dialect_translate(backend, cmd)["stmts"]
    rows = len(db.rows(stmt))
    assert rows <= 3 * (len(docs) + related_count(docs))


def test_the_oracles_documents(expected):
    """The oracle's answer itself for the widest query, so that a fault it
    shared with the translation would show."""
    (a1, a2, a3, a4) = expected["three_siblings"]
    assert [len(a["r1"]) for a in (a1, a2, a3, a4)] == [20, 3, 0, 1]
    assert [len(a["r2"]) for a in (a1, a2, a3, a4)] == [15, 0, 0, 4]
    assert [len(a["r3"]) for a in (a1, a2, a3, a4)] == [10, 6, 0, 0]
    assert a4["r2"] == [{"_id": "qa4_01", "v": 7}, {"_id": "qa4_02", "v": 3}, {"_id": "qa4_00", "v": 0},
                        {"_id": "qa4_03", "v": None}]
    nested = {r["_id"]: [s["w"] for s in r["s"]] for r in expected["nested_beside_siblings"][-1]["r1"]}
    assert [nested[f"pa1_0{k}"] for k in range(5)] == [[], [0], [1, 0], [2, 1, 0], [3, 2, 1, 0]]


@pytest.mark.parametrize("backend", BACKENDS)
def test_the_widest_read_returns_the_sum_of_its_rows(tables, backend):
    """a1 alone: 20 + 15 + 10 related rows in 45 rows, where joins side by
    side would return 3000."""
    reg = registry()
    db = tables(backend)
    plan = reg.plan_query("SibA(condition: $c) { name r1 { v } r2 { v } r3 { v } }", {"c": {"_id": "a1"}}, None)
    (stmt,) = reg.dialect_translate(backend, plan["commands"][0])["stmts"]
    assert len(db.rows(stmt)) == 45


@pytest.mark.parametrize("backend", BACKENDS)
def test_a_page_taken_before_the_branches(tables, expected, oracle, backend):
    """A page in the statement itself: the documents are paged first, then
    every branch reads their relations."""
    reg = registry()
    db = tables(backend)
    plan = reg.plan_query(*QUERIES["three_siblings"], None)
    (cmd,) = plan["commands"]
    cmd = {**cmd, "pipeline": [*cmd["pipeline"], {"$skip": 1}, {"$limit": 2}]}
    (want,) = fetch_oracle(reg, oracle, DATA, [{"mode": "aggregate", "commands": [cmd]}])
    (stmt,) = reg.dialect_translate(backend, cmd)["stmts"]
    rows = db.rows(stmt)
    tree = plan["postprocess"]["ast"]
    docs = reg.restore_rows(stmt["rowShape"], rows)
    assert as_selected(docs, tree, ONE) == as_selected(want, tree, ONE)
    assert [d["name"] for d in docs] == ["Bob", "Cy"]
    # Bob: 3 + 6 related rows and one row for his empty r2; Cy: one per branch.
    assert len(rows) == 10 + 3
