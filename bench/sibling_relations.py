"""Sibling to-many relations end to end on SQLite (plan_query,
dialect_translate, running the statement, restore_rows), against fetching
the same documents with one statement per relation in the same run.

A document with R rows in each of three to-many relations comes back in
about 3 * R rows, not R ** 3. The figure: the one-statement read against the
three one-relation reads together (goal: ratio <= 2; it was 5800 for one
document with 3 x 100 related rows when the relations were joined side by
side).

Usage: python bench/sibling_relations.py [documents] [rows per relation]
"""

import sqlite3
import sys
import time

import velmora_py

RELATIONS = ("r1", "r2", "r3")


def registry():
    reg = velmora_py.Registry()
    reg.register({"name": "A", "collection": "a", "timestamps": False, "fields": {"_id": "int", "name": "string"},
                  "relations": {r: {"model": r.upper(), "foreignField": "aId"} for r in RELATIONS}})
    for r in RELATIONS:
        reg.register({"name": r.upper(), "collection": r, "timestamps": False,
                      "fields": {"_id": "int", "aId": "int", "v": "int"}})
    return reg


def database(documents, per_relation):
    conn = sqlite3.connect(":memory:")
    conn.execute('CREATE TABLE a ("_id" INTEGER PRIMARY KEY, name TEXT, __present TEXT)')
    conn.executemany("INSERT INTO a VALUES (?, ?, ',_id,name,')", [(i, f"a{i}") for i in range(documents)])
    for r in RELATIONS:
        conn.execute(f'CREATE TABLE {r} ("_id" INTEGER PRIMARY KEY, "aId" INTEGER, v INTEGER, __present TEXT)')
        conn.execute(f'CREATE INDEX {r}_a ON {r} ("aId")')
        rows = [(a * per_relation + k, a, k) for a in range(documents) for k in range(per_relation)]
        conn.executemany(f"INSERT INTO {r} VALUES (?, ?, ?, ',_id,aId,v,')", rows)
    return conn


def read(reg, conn, gql):
    """(documents, rows the statement returned)."""
    (cmd,) = reg.plan_query(gql, {}, None)["commands"]
    (stmt,) = reg.dialect_translate("sqlite", cmd)["stmts"]
    cur = conn.execute(stmt["text"], stmt["params"])
    names = [d[0] for d in cur.description]
    rows = [dict(zip(names, row)) for row in cur.fetchall()]
    return reg.restore_rows(stmt["rowShape"], rows), len(rows)


def timed(fn, repeat=5):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - start)
    return best, out


def main():
    documents = int(sys.argv[1]) if len(sys.argv) > 1 else 10
    per_relation = int(sys.argv[2]) if len(sys.argv) > 2 else 100
    reg, conn = registry(), database(documents, per_relation)
    siblings = "A { name " + " ".join(f"{r} {{ v }}" for r in RELATIONS) + " }"
    t_one, (docs, rows) = timed(lambda: read(reg, conn, siblings))
    t_each, parts = 0.0, []
    for r in RELATIONS:
        t, part = timed(lambda r=r: read(reg, conn, f"A {{ name {r} {{ v }} }}"))
        t_each += t
        parts.append(part)
    for r, (part, _) in zip(RELATIONS, parts):
        assert [d[r] for d in docs] == [d[r] for d in part], f"{r} differs"
    print(f"documents: {documents}, rows per relation and document: {per_relation}")
    print(f"one statement, three relations: {t_one * 1e3:9.1f} ms, {rows} rows")
    print(f"one statement per relation:     {t_each * 1e3:9.1f} ms, {sum(n for _, n in parts)} rows")
    print(f"ratio (goal <= 2):              {t_one / t_each:9.2f}")


if __name__ == "__main__":
    main()
