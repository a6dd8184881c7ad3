"""Tenants: a route override's namespace reaches every table a statement
names for the command, on SQLite (attached databases), PostgreSQL (schemas)
and MariaDB (databases).

Two tenants and the default namespace hold tables of the same names with
different rows under the same ids; a related model with a namespace of its
own (the shared countries) keeps it. Tenant reads are compared with the
oracle running over that tenant's rows only, and every table a statement
names must carry the tenant's (or the shared) namespace.
"""
import json
import re

import pytest

import velmora_py
from plan_kit import as_selected, fetch_oracle, fetch_sql
from sqlkit import BACKENDS, RUN, find_cmd, run_find, run_write, stored_docs, table_name, write_cmd
from two_phase import substitute

TENANT_A, TENANT_B, SHARED = f"{RUN}_ta", f"{RUN}_tb", f"{RUN}_shared"

COUNTRY = {"name": "TCountry", "collection": table_name("t_countries"), "namespace": SHARED, "timestamps": False,
           "fields": {"_id": "string", "name": "string"}}
USER = {
    "name": "TUser", "collection": table_name("t_users"), "timestamps": False,
    "fields": {"_id": "string", "name": "string", "countryId": "string"},
    "relations": {
        "posts": {"model": "TPost", "foreignField": "authorId"},
        "country": {"model": "TCountry", "type": "one", "localField": "countryId", "foreignField": "_id"},
    },
    "computes": {"postCount": {"agg": {"$count": "posts"}}, "pageSum": {"agg": {"$sum": "posts.pages"}}},
}
POST = {
    "name": "TPost", "collection": table_name("t_posts"), "timestamps": False,
    "fields": {"_id": "string", "authorId": "string", "title": "string", "pages": "int"},
    "relations": {"author": {"model": "TUser", "type": "one", "localField": "authorId", "foreignField": "_id"}},
}
# The archive the registry derives for users: the same fields, "deletedAt"
# and the timestamps.
USER_ARCHIVE = {"collection": USER["collection"] + "_deleted",
                "fields": {**USER["fields"], "deletedAt": "number"}}
ONE = {"posts": False, "country": True, "author": True}
COUNTRIES = [{"_id": "no", "name": "Norway"}, {"_id": "se", "name": "Sweden"}]


def tenant_rows(tag, posts):
    """The same ids in every namespace; names and titles carry the tag."""
    users = [{"_id": "u1", "name": f"{tag}-ann", "countryId": "no"},
             {"_id": "u2", "name": f"{tag}-bob", "countryId": "se"},
             {"_id": "u3", "name": f"{tag}-cy"}]
    return {USER["collection"]: users,
            POST["collection"]: [{"_id": f"p{i}", "authorId": author, "title": f"{tag}-t{i}", "pages": pages}
                                 for i, (author, pages) in enumerate(posts, 1)]}


# Different numbers of posts per user in each namespace, so a count, a
# window or a join over the wrong table shows.
ROWS = {
    TENANT_A: tenant_rows("A", [("u1", 10), ("u1", 20), ("u2", 30)]),
    TENANT_B: tenant_rows("B", [("u2", 1), ("u2", 2), ("u2", 3), ("u3", 4)]),
    None: tenant_rows("D", [("u3", 100), ("u1", 200)]),
}

QUERIES = {
    "joins": ("TUser(sort: $s) { name posts(sort: $ps) { title } country { name } }",
              {"s": {"name": 1}, "ps": {"title": 1}}),
    "windowed_join": ("TUser(sort: $s) { name posts(sort: $ps, limit: $n) { title } }",
                      {"s": {"name": 1}, "ps": {"title": -1}, "n": 1}),
    "paged_root_with_join": ("TUser(sort: $s, skip: $k, limit: $n) { name posts(sort: $ps) { title } }",
                             {"s": {"name": -1}, "ps": {"title": 1}, "k": 1, "n": 2}),
    "relation_aggregates": ("TUser(sort: $s) { name postCount pageSum }", {"s": {"name": 1}}),
    "sorted_through_a_relation": ("TPost(sort: $s) { title author { name } }", {"s": {"author.name": -1}}),
    "grouped_through_a_relation": ("TPost(group: $g, sort: $s) { author.name n pages }",
                                   {"g": {"by": ["author.name"], "agg": {"n": {"$count": "*"},
                                                                         "pages": {"$sum": "pages"}}},
                                    "s": {"author.name": 1}}),
    "relation_predicate": ("TUser(condition: $c, sort: $s) { name }",
                           {"c": {"posts": {"$count": {"$gte": 2}}}, "s": {"name": 1}}),
    "nested_relation_predicate": ("TUser(condition: $c, sort: $s) { name }",
                                  {"c": {"$not": {"posts": {"author.name": {"$regex": "^[AB]-c"}}}}, "s": {"name": 1}}),
}


def registry():
    reg = velmora_py.Registry()
    for model in (COUNTRY, USER, POST):
        reg.register(model)
    return reg


@pytest.fixture(scope="module")
def tenants(databases):
    """Each backend with the tables of both tenants, of the default
    namespace and the shared countries, made and loaded once."""
    ready = {}

    def get(backend):
        if backend not in ready:
            db = databases(backend)
            for ns in (TENANT_A, TENANT_B, SHARED):
                db.create_namespace(ns)
            db.create_model(COUNTRY, SHARED, keyed=True)
            db.load(COUNTRY, COUNTRIES, SHARED)
            for ns in (TENANT_A, TENANT_B, None):
                # The users' tables bring their archive.
                for model in (USER, POST):
                    db.create_model(model, ns, keyed=True)
            ready[backend] = db
        db = ready[backend]
        for ns in (TENANT_A, TENANT_B, None):
            for model in (USER, POST, USER_ARCHIVE):
                db.clear(model, ns)
                db.load(model, ROWS[ns].get(model["collection"], []), ns)
        return db

    return get


def oracle_collections(ns):
    return {**ROWS[ns], COUNTRY["collection"]: COUNTRIES}


@pytest.fixture(scope="module")
def expected(oracle):
    reg = registry()
    out = {}
    for ns in (TENANT_A, TENANT_B):
        names = list(QUERIES)
        plans = [reg.plan_query(*QUERIES[n], None, {"namespace": ns}) for n in names]
        out[ns] = dict(zip(names, fetch_oracle(reg, oracle, oracle_collections(ns), plans)))
    return out


def unqualified_tables(db, text, ns):
    """The tenant tables a statement names outside the namespace `ns`."""
    found = []
    for model in (USER, POST, USER_ARCHIVE):
        quoted = re.escape(db.quote(model["collection"]))
        for match in re.finditer(rf"(\S*?){quoted}", text):
            if match.group(1) != f"{db.quote(ns)}.":
                found.append(match.group(0))
    for match in re.finditer(rf"(\S*?){re.escape(db.quote(COUNTRY['collection']))}", text):
        if match.group(1) != f"{db.quote(SHARED)}.":
            found.append(match.group(0))
    return found


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("ns", [TENANT_A, TENANT_B], ids=["tenant_a", "tenant_b"])
@pytest.mark.parametrize("name", list(QUERIES))
def test_a_tenant_reads_only_its_own_rows(tenants, expected, backend, ns, name):
    reg = registry()
    db = tenants(backend)
    plan = reg.plan_query(*QUERIES[name], None, {"namespace": ns})
    for cmd in plan["commands"]:
        for stmt in reg.dialect_translate(backend, substitute(cmd, ["u1"]))["stmts"]:
            assert unqualified_tables(db, stmt["text"], ns) == []
    docs, want = fetch_sql(reg, db, plan), expected[ns][name]
    tree = (plan["postprocess"] or {}).get("ast")
    if tree:  # a one-relation without a match, a path into a joined object
        docs, want = as_selected(docs, tree, ONE), as_selected(want, tree, ONE)
    assert docs == want


def test_the_tenants_documents(tenants, expected):
    """The oracle's answers themselves, so a fault it shared would show."""
    assert expected[TENANT_A]["joins"] == [
        {"_id": "u1", "country": {"_id": "no", "name": "Norway"}, "name": "A-ann",
         "posts": [{"_id": "p1", "title": "A-t1"}, {"_id": "p2", "title": "A-t2"}]},
        {"_id": "u2", "country": {"_id": "se", "name": "Sweden"}, "name": "A-bob",
         "posts": [{"_id": "p3", "title": "A-t3"}]},
        {"_id": "u3", "name": "A-cy", "posts": []}]
    assert expected[TENANT_B]["relation_aggregates"] == [
        {"_id": "u1", "name": "B-ann", "pageSum": None, "postCount": 0},
        {"_id": "u2", "name": "B-bob", "pageSum": 6, "postCount": 3},
        {"_id": "u3", "name": "B-cy", "pageSum": 4, "postCount": 1}]
    assert expected[TENANT_A]["relation_predicate"] == [{"_id": "u1", "name": "A-ann"}]
    assert expected[TENANT_B]["relation_predicate"] == [{"_id": "u2", "name": "B-bob"}]
    assert [d["name"] for d in expected[TENANT_B]["nested_relation_predicate"]] == ["B-ann", "B-bob"]
    assert expected[TENANT_A]["grouped_through_a_relation"] == [
        {"author": {"name": "A-ann"}, "n": 2, "pages": 30}, {"author": {"name": "A-bob"}, "n": 1, "pages": 30}]


def stored(reg, db, model, ns):
    return stored_docs(reg, db, model, ns=ns)


@pytest.mark.parametrize("backend", BACKENDS)
def test_a_removal_with_its_archive_stays_in_the_tenant(tenants, backend):
    """The commands of a removal with archiving, as a route override leaves
    them: find, archive write, delete, all in tenant A."""
    reg = registry()
    db = tenants(backend)
    before = {ns: stored(reg, db, USER, ns) for ns in (TENANT_B, None)}
    condition = {"name": {"$ne": "A-ann"}}
    find = find_cmd(USER, condition, namespace=TENANT_A)
    out, docs = run_find(reg, db, find)
    archive = write_cmd({"collection": USER_ARCHIVE["collection"]}, "insertMany", namespace=TENANT_A,
                        docs=[{**d, "deletedAt": 7} for d in docs], upsertById=True)
    delete = write_cmd(USER, "deleteMany", namespace=TENANT_A, filter=condition)
    stmts = out["stmts"]
    for cmd in (archive, delete):
        stmts += run_write(reg, db, cmd)[0]["stmts"]
    assert [unqualified_tables(db, s["text"], TENANT_A) for s in stmts] == [[]] * len(stmts)
    assert [d["_id"] for d in stored(reg, db, USER, TENANT_A)] == ["u1"]
    archived = stored(reg, db, {"name": "TUserDeleted"}, TENANT_A)
    assert [(d["_id"], d["name"], d["deletedAt"]) for d in archived] == [("u2", "A-bob", 7), ("u3", "A-cy", 7)]
    # The other tenant and the default namespace keep every row, and their
    # archives stay empty.
    assert {ns: stored(reg, db, USER, ns) for ns in (TENANT_B, None)} == before
    assert [stored(reg, db, {"name": "TUserDeleted"}, ns) for ns in (TENANT_B, None)] == [[], []]


@pytest.mark.parametrize("backend", BACKENDS)
def test_a_removal_by_a_relation_predicate_stays_in_the_tenant(tenants, backend):
    """plan_remove under a route override: the pre-command that collects the
    ids, the find, the archive write and the delete all name tenant A's
    tables, and remove what tenant A's rows say (u1 has two posts there)."""
    reg = registry()
    db = tenants(backend)
    before = {ns: stored(reg, db, USER, ns) for ns in (TENANT_B, None)}
    route = {"namespace": TENANT_A}
    plan = reg.plan_remove("TUser", {"posts": {"$count": {"$gte": 2}}}, None, None, None, route)
    out, found = run_find(reg, db, plan["preCommand"])
    ids = [d["_id"] for d in found]
    assert ids == ["u1"]
    stmts = out["stmts"]
    out, docs = run_find(reg, db, substitute_ids(plan["findCommand"], ids))
    stmts += out["stmts"]
    archive = reg.plan_archive_docs("TUser", docs, 9, route)["command"]
    for cmd in (archive, substitute_ids(plan["deleteCommand"], ids)):
        stmts += run_write(reg, db, cmd)[0]["stmts"]
    assert [unqualified_tables(db, s["text"], TENANT_A) for s in stmts] == [[]] * len(stmts)
    assert [d["_id"] for d in stored(reg, db, USER, TENANT_A)] == ["u2", "u3"]
    archived = stored(reg, db, {"name": "TUserDeleted"}, TENANT_A)
    assert [(d["_id"], d["name"], d["deletedAt"]) for d in archived] == [("u1", "A-ann", 9)]
    assert {ns: stored(reg, db, USER, ns) for ns in (TENANT_B, None)} == before


def substitute_ids(cmd, ids):
    """The command with the pre-command's ids in place of their placeholder."""
    return json.loads(json.dumps(cmd).replace('"__REL_PRED_IDS__"', json.dumps(ids)))
