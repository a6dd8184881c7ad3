"""An example host for velmora_py.

It registers a small blog model set bound to an "sqlite" data source, creates
the tables of the storage convention (table_ddl) in an embedded SQLite file
under a temporary directory, loads rows through the planner, then runs GQL
queries with relations, conditions, sorting and paging and prints what two
different callers see. velmora_py.sql.Runner walks the protocol: it asks the
planner for each command, translates and runs it, folds the rows back into
nested documents and post-processes them for the caller.

It imports a batch of comments in one multi-row INSERT (plan_insert_many)
and writes a user with her posts and their comments in one nested mutation
(plan_mutation): ordered steps, each child naming its parent's step by a
placeholder the runner fills with the id that step wrote, all in one
transaction; the whole document is read back in one query.

It then updates and removes documents under the owner rule: the planner asks
for the target document first (a probe), decides on what the runner found, and
a removal copies the documents into the model's archive before deleting them.

Then it attaches a database the host already had: rows written with its own
SQL (raw_stmt_compile), models derived from the SQLite catalogue
(schema_from_rows) with access rules laid over them (merge_schema), queried
the same way.

The planner never touches the database: the runner and the host run every
statement.
"""

import contextlib
import json
import os
import sqlite3
import tempfile
from typing import Any

import velmora_py
from velmora_py.sql import Runner

SOURCES = {"sources": {"blog": "sqlite"}}

MODELS: list[dict[str, Any]] = [
    {
        "name": "User",
        "collection": "users",
        "datasource": "blog",
        "idPrefix": "u_",
        "fields": {
            "_id": "string",
            "name": "string",
            "email": {"type": "string", "read": ["admin", "creator"]},
            "createdBy": "string",
        },
        "relations": {"posts": {"model": "Post", "localField": "_id", "foreignField": "authorId"}},
        "read": ["admin", "member"],
        "write": ["admin"],
    },
    {
        "name": "Post",
        "collection": "posts",
        "datasource": "blog",
        "idPrefix": "p_",
        "fields": {
            "_id": "string",
            "title": {"type": "string", "required": True},
            "body": "string",
            "authorId": "string",
            "status": {"type": "string", "default": "draft"},
            "views": "int",
            "tags": "array",
            "createdBy": "string",
        },
        "relations": {
            "author": {"model": "User", "type": "one", "localField": "authorId", "foreignField": "_id"},
            "comments": {"model": "Comment", "localField": "_id", "foreignField": "postId"},
        },
        "computes": {
            # Computed by a host callback for every document the caller reads.
            "summary": {"fn": True, "type": "string", "depends": ["body"]},
            # Computed inside the query: the number of comments the caller may see.
            "commentCount": {"agg": {"$count": "comments"}, "type": "int"},
        },
        "read": ["admin", "member"],
        "write": ["admin", "creator"],
    },
    {
        "name": "Comment",
        "collection": "comments",
        "datasource": "blog",
        "idPrefix": "c_",
        "fields": {
            "_id": "string",
            "postId": "string",
            "text": "string",
            "flagged": {"type": "boolean", "read": ["admin"]},
            "createdBy": "string",
        },
        # Members only read their own comments; admins read all of them.
        "read": ["admin", "creator"],
        "write": ["admin", "creator"],
    },
]

ADA = {"userId": "u_ada", "roles": ["admin"]}
MAX = {"userId": "u_max", "role": "member"}
CALLERS = {"Ada (admin)": ADA, "Max (member)": MAX}


def blog_runner(reg, db, models=MODELS):
    """A runner over the connection, with the models' tables created."""
    runner = Runner(reg, db, "sqlite")
    runner.create_tables(*(model["name"] for model in models))
    return runner


def query(runner, gql, params, ctx):
    """What the caller sees, and the plan's mode."""
    return runner.query(gql, params, ctx), runner.registry.plan_query(gql, params, ctx)["mode"]


def show_access(reg):
    for label, ctx in CALLERS.items():
        print(f"{label}:")
        for model in ("User", "Post", "Comment"):
            owner = " (narrowed to own documents)" if reg.should_inject_owner(model, ctx) else ""
            print(f"  {model:<8} read={reg.can_read(model, ctx)!s:<5} write={reg.can_write(model, ctx)!s:<5}{owner}"
                  f" readable fields: {reg.readable_fields(model, ctx)}")


def load(host):
    now = 1_760_000_000_000
    users = [("u_ada", "Ada", "ada@example.org"), ("u_max", "Max", "max@example.org")]
    for uid, name, email in users:
        host.insert("User", {"_id": uid, "name": name, "email": email}, now, uid, velmora_py.system_context())
    posts = [
        ("p_1", ADA, "Planning queries", "A planner turns requests into commands.", "published", 120, ["sql"]),
        ("p_2", MAX, "Owner rules", "Creators read what they created.", "published", 45, ["rbac"]),
        ("p_3", ADA, "Paging", "Skip and limit run before relations.", "published", 300, ["sql", "paging"]),
        ("p_4", MAX, "Drafts", "Not finished yet.", None, 3, []),
    ]
    for n, (pid, who, title, body, status, views, tags) in enumerate(posts):
        data = {"title": title, "body": body, "authorId": who["userId"], "views": views, "tags": tags}
        if status:
            data["status"] = status
        host.insert("Post", data, now + n, pid, who)
    comments = [("c_1", "p_1", MAX, "Clear explanation", False), ("c_2", "p_1", ADA, "Thanks!", False),
                ("c_3", "p_3", MAX, "Spam spam spam", True), ("c_4", "p_2", ADA, "Nice rule", False)]
    for n, (cid, pid, who, text, flagged) in enumerate(comments):
        host.insert("Comment", {"postId": pid, "text": text, "flagged": flagged}, now + 10 + n, cid, who)


QUERIES = [
    ("Published posts by views, second page of two",
     "Post(condition: $c, sort: $s, skip: $k, limit: $n) { title views tags summary commentCount "
     "author { name email } comments { text flagged } }",
     {"c": {"status": "published"}, "s": {"views": -1}, "k": 1, "n": 2}),
    ("Ada with her popular posts, most viewed first",
     "User(condition: $c) { name email posts(condition: $pc, sort: $ps) { title views } }",
     {"c": {"_id": "u_ada"}, "pc": {"views": {"$gte": 100}}, "ps": {"views": -1}}),
]


def main():
    reg = blog_registry()
    print("Registered:", ", ".join(reg.list()))
    print("Post lives in a", reg.resolve_datasource("Post", SOURCES), "source named", reg.schema_datasource("Post"))
    show_access(reg)

    with tempfile.TemporaryDirectory() as tmp:
        db = sqlite3.connect(os.path.join(tmp, "blog.sqlite"))
        host = blog_runner(reg, db)
        load(host)
        counts = {m["collection"]: db.execute(f'SELECT COUNT(*) FROM "{m["collection"]}"').fetchone()[0]
                  for m in MODELS}
        print("Loaded through plan_insert:", counts)

        for title, gql, params in QUERIES:
            print()
            print(f"### {title}")
            print(f"    {gql}")
            for label, ctx in CALLERS.items():
                docs, mode = query(host, gql, params, ctx)
                print(f"--- {label} ({mode} plan)")
                print(json.dumps(docs, indent=2, ensure_ascii=False))
        db.close()

    batch_demo()
    writes_demo()
    federated_demo()
    attach_existing_database()
    grouped_demo()
    relation_filter_demo()


# --- Updates, removals and the archive -------------------------------------------
#
# Max may write only the posts he created: the planner cannot tell from the
# request alone, so its first answer is a probe ("needsProbe") for the host to
# run; the second call, with what the probe found, gives the command, which
# touches only the probed document. A removal finds the documents, archives
# them (plan_archive_docs stamps "deletedAt") and deletes them, all in one
# transaction. Every model has its archive, "<Model>Deleted". The runner walks
# all of it; the demo prints the probe the planner asks for first.


def blog_registry():
    reg = velmora_py.Registry()
    for model in MODELS:
        reg.register(model)
    reg.set_fn("summary", lambda doc: (doc.get("body") or "")[:24] + "…")
    return reg


def show_probe(reg, first):
    if "needsProbe" in first:
        probe = first["needsProbe"]
        print("    needsProbe:", json.dumps(probe["filter"]), "projection", json.dumps(probe["projection"]))


def writes_demo():
    reg = blog_registry()
    now = 1_760_000_100_000
    with tempfile.TemporaryDirectory() as tmp:
        db = sqlite3.connect(os.path.join(tmp, "blog.sqlite"))
        host = blog_runner(reg, db)
        load(host)
        print()
        print("### Max updates his draft (and tries to hand it to Ada: the owner is not his to set)")
        data = {"title": "Drafts, revised", "createdBy": "u_ada"}
        show_probe(reg, reg.plan_update("Post", {"_id": "p_4"}, data, None, now, MAX))
        print(json.dumps(host.update("Post", {"_id": "p_4"}, data, now, ctx=MAX), ensure_ascii=False))
        print("### Max updates Ada's post")
        try:
            host.update("Post", {"_id": "p_1"}, {"title": "Mine now"}, now, ctx=MAX)
        except velmora_py.PermissionDenied as err:
            print("    refused:", err)
        print("### Max removes his draft")
        show_probe(reg, reg.plan_remove("Post", {"_id": "p_4"}, MAX))
        print("    removed and archived:", host.remove("Post", {"_id": "p_4"}, now + 1, MAX))
        print("--- the archive, as Ada reads it")
        print(json.dumps(host.query("PostDeleted { title createdBy deletedAt }", {}, ADA), ensure_ascii=False))
        print("--- posts left:", [doc["title"] for doc in host.query("Post { title }", {}, ADA)])
        db.close()


# --- Batches and nested mutations ------------------------------------------
#
# plan_insert_many takes the host's ids in order for the documents that bring
# none; plan_mutation returns steps in which "{{step.N._id}}" stands for the id
# step N wrote: the runner runs them in order, fills each placeholder, and
# writes every step or none.


def batch_demo():
    reg = blog_registry()
    now = 1_760_000_200_000
    with tempfile.TemporaryDirectory() as tmp:
        db = sqlite3.connect(os.path.join(tmp, "blog.sqlite"))
        host = blog_runner(reg, db)
        load(host)
        print()
        print("### Ada imports 500 comments on her first post in one statement")
        batch = [{"postId": "p_1", "text": f"imported comment {i}"} for i in range(500)]
        returned = host.insert_many("Comment", batch, now, [f"c_imp{i:03}" for i in range(500)], ADA)
        (count,) = db.execute('SELECT COUNT(*) FROM "comments"').fetchone()
        print(f"    {len(returned)} written, {count} comments stored")

        print("### Ada writes a new user with two posts and their comments in one mutation")
        eve = {"_id": "u_eve", "name": "Eve", "email": "eve@example.org",
               "posts": [{"title": "Nested writes", "body": "One call, ordered steps.",
                          "comments": [{"text": "first!"}, {"text": "second"}]},
                         {"title": "Placeholders", "body": "Each step names its parent."}]}
        new_ids = ["p_eve1", "c_eve1", "c_eve2", "p_eve2"]
        steps = reg.plan_mutation("User", eve, now, new_ids, ADA)["steps"]
        ids, degraded = host.mutate("User", eve, now, new_ids, ADA)
        for n, (step, written) in enumerate(zip(steps, ids)):
            print(f"    step {n}: {step['model']:<8} {step['command']['kind']:<16} -> {written}")
        print("    degraded:", degraded)
        docs = host.query("User(condition: $c) { name posts { title comments { text } } }", {"c": {"_id": "u_eve"}}, ADA)
        print("--- read back as one document")
        print(json.dumps(docs, ensure_ascii=False))
        db.close()


# --- Federation: one query across two data sources ---------------------------
#
# Reading statistics live in a second SQLite file, declared as a data source of
# its own ("stats"): no single command can join posts with them. plan_federated
# splits the query into one unit per source, the host runs each unit on its own
# database, and merge_federated joins the rows back into nested documents.

FEDERATED_SOURCES = {"sources": {"blog": "sqlite", "stats": "sqlite"}}
READING = {
    "name": "Reading",
    "collection": "readings",
    "datasource": "stats",
    "idPrefix": "r_",
    "fields": {"_id": "string", "postId": "string", "reader": "string", "seconds": "int"},
    "read": ["admin", "member"],
}


def federated_demo():
    reg = velmora_py.Registry()
    for model in MODELS:
        if model["name"] == "Post":
            readings = {"model": "Reading", "localField": "_id", "foreignField": "postId"}
            model = {**model, "relations": {**model["relations"], "readings": readings}}
        reg.register(model)
    reg.register(READING)
    reg.set_fn("summary", lambda doc: (doc.get("body") or "")[:24] + "…")

    with tempfile.TemporaryDirectory() as tmp:
        blog = sqlite3.connect(os.path.join(tmp, "blog.sqlite"))
        stats = sqlite3.connect(os.path.join(tmp, "stats.sqlite"))
        hosts = {"blog": blog_runner(reg, blog), "stats": blog_runner(reg, stats, [READING])}
        load(hosts["blog"])
        now = 1_760_000_100_000
        for n, (post, reader, seconds) in enumerate([("p_1", "u_max", 40), ("p_1", "u_ada", 95), ("p_3", "u_max", 12),
                                                     ("p_2", "u_ada", 30)]):
            rid = f"r_{n + 1}"
            hosts["stats"].insert("Reading", {"postId": post, "reader": reader, "seconds": seconds}, now + n, rid,
                                  velmora_py.system_context())

        gql = "Post(condition: $c, sort: $s) { title views author { name } readings { reader seconds } }"
        params = {"c": {"status": "published"}, "s": {"views": -1}}
        print()
        print("### Published posts with their readings from a second source (federated)")
        print(f"    {gql}")
        plan = reg.plan_federated(gql, params, MAX, FEDERATED_SOURCES)
        for unit in plan["sources"]:
            print(f"--- unit {unit['key']}: {unit['model']} on source {unit['source']!r} ({unit['mode']} plan)")
        results = [hosts[unit["source"]].fetch(unit) for unit in plan["sources"]]
        docs = reg.merge_federated(plan, results)
        processed = reg.prepare_query(plan["postprocess"], docs, MAX)
        docs = reg.strip_query(plan["postprocess"], processed["items"])["items"]
        print("--- Max (member), merged")
        print(json.dumps(docs, indent=2, ensure_ascii=False))
        blog.close()
        stats.close()


# --- A database the host already had: models from its catalogue ---------------
#
# The tables were made without the planner: a key column named "id", no
# presence list. The host fills them with its own SQL (raw_stmt_compile),
# derives their models from the SQLite catalogue (schema_from_rows), lays its
# access rules over them (merge_schema) and queries them as any other model.

LEGACY_TABLES = [
    "CREATE TABLE customers (id INTEGER PRIMARY KEY, name TEXT NOT NULL, vip BOOLEAN, since TIMESTAMP, notes TEXT)",
    "CREATE TABLE orders (id INTEGER PRIMARY KEY, customer_id INTEGER NOT NULL REFERENCES customers(id), "
    "total NUMERIC(8,2), items_list TEXT)",
]
LEGACY_ROWS = {
    "customers": [
        {"id": 1, "name": "Aino", "vip": True, "since": "2021-03-04 10:00:00", "notes": "pays late: call first"},
        {"id": 2, "name": "Bo", "vip": False, "since": "2023-11-30 09:30:00", "notes": None},
    ],
    "orders": [
        {"id": 100, "customer_id": 1, "total": 59.5, "items_list": '["lamp", "bulb"]'},
        {"id": 101, "customer_id": 1, "total": 12, "items_list": '["bulb"]'},
        {"id": 102, "customer_id": 2, "total": 230, "items_list": '["desk"]'},
    ],
}
# The catalogue of the main database: tables, columns, foreign keys.
SQLITE_CATALOGUE = {
    "tables": "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite!_%' ESCAPE '!'",
    "columns": 'SELECT m.name AS "table", p.name AS "name", p.type AS "type", p."notnull" AS "notnull", '
               'p.pk AS "pk" FROM sqlite_master m JOIN pragma_table_info(m.name) p '
               "WHERE m.type = 'table' ORDER BY m.name, p.cid",
    "fks": 'SELECT m.name AS "table", f."from" AS "column", f."table" AS "refTable", f."to" AS "refColumn" '
           "FROM sqlite_master m JOIN pragma_foreign_key_list(m.name) f WHERE m.type = 'table'",
}
# What the catalogue cannot say: who reads what.
LEGACY_RULES = [
    {"name": "customers", "read": ["admin", "member"], "fields": {"notes": {"type": "string", "read": ["admin"]}}},
    {"name": "orders", "read": ["admin"]},
]


def raw_rows(reg, db, text, params=None):
    stmt = reg.raw_stmt_compile("sqlite", text, params)
    cursor = db.execute(stmt["sql"], stmt["params"])
    names = [d[0] for d in cursor.description or []]
    return [dict(zip(names, row)) for row in cursor]


def attach_existing_database():
    with tempfile.TemporaryDirectory() as tmp:
        db = sqlite3.connect(os.path.join(tmp, "legacy.sqlite"))
        try:
            attach(db)
        finally:
            db.close()


def attach(db):
    print()
    print("### A database the host already had, its models read from the catalogue")
    reg = velmora_py.Registry()
    with db:
        for ddl in LEGACY_TABLES:
            db.execute(ddl)
        for table, rows in LEGACY_ROWS.items():
            for row in rows:
                # The host's own SQL, with named parameters.
                text = f"INSERT INTO {table} ({', '.join(row)}) VALUES ({', '.join(':' + c for c in row)})"
                raw_rows(reg, db, text, row)
    print(reg.raw_stmt_compile("sqlite", "SELECT name FROM customers WHERE id = :id AND name <> ':id'", {"id": 1}))

    catalogue = {part: raw_rows(reg, db, query) for part, query in SQLITE_CATALOGUE.items()}
    models = reg.merge_schema(reg.schema_from_rows(catalogue, "sqlite"), LEGACY_RULES)
    for model in models:
        reg.register(model)
        fields = ", ".join(f"{name}: {spec['type']}" for name, spec in model["fields"].items())
        print(f"Derived {model['name']} (key column {model['primaryKey']}): {fields}; "
              f"relations {sorted(model['relations'])}")

    host = Runner(reg, db, "sqlite")
    queries = [
        ("Ada (admin)", ADA, "customers(sort: $s) { name vip since notes orders(sort: $os) { total items_list } }",
         {"s": {"name": 1}, "os": {"total": -1}}),
        # Max may not read the notes: they are pruned.
        ("Max (member)", MAX, "customers(condition: $c) { name since notes }", {"c": {"since": {"$gte": "2022-01-01"}}}),
    ]
    for label, ctx, gql, params in queries:
        docs, mode = query(host, gql, params, ctx)
        print(f"--- {label}: {gql} ({mode} plan)")
        print(json.dumps(docs, indent=2, ensure_ascii=False))


# --- Grouped reports ------------------------------------------------------------
#
# A group argument turns a query into one row per group: group keys (a field,
# a path into an object, or a field of a to-one relation) and named aggregates,
# a having condition on the groups, and sort, skip and limit over them. The
# groups count only the rows the caller may read, and plan_query_with_count's
# count command counts the groups (no document when there are none).

GROUPED = [
    ("Views per author, authors read over 100 times, most read first",
     "Post(group: $g, having: $h, sort: $s) { author.name posts views }",
     {"g": {"by": ["author.name"], "agg": {"posts": {"$count": "*"}, "views": {"$sum": "views"}}},
      "h": {"views": {"$gt": 100}}, "s": {"views": -1}}),
    ("Comments per post (each caller counts the comments it may read)",
     "Comment(group: $g, sort: $s) { postId comments }",
     {"g": {"by": ["postId"], "agg": {"comments": {"$count": "*"}}}, "s": {"postId": 1}}),
]


@contextlib.contextmanager
def loaded_blog():
    """A registry with the blog models and a host over a fresh SQLite file
    loaded through the planner."""
    reg = blog_registry()
    with tempfile.TemporaryDirectory() as tmp:
        db = sqlite3.connect(os.path.join(tmp, "blog.sqlite"))
        host = blog_runner(reg, db)
        load(host)
        try:
            yield reg, host
        finally:
            db.close()


def grouped_demo():
    with loaded_blog() as (reg, host):
        for title, gql, params in GROUPED:
            print()
            print(f"### {title} (grouped)")
            print(f"    {gql}")
            for label, ctx in CALLERS.items():
                plan = reg.plan_query_with_count(gql, params, ctx)
                groups = host.fetch(plan)
                print(f"--- {label}: {host.run_count(plan['countCommand'])} group(s)")
                print(json.dumps(groups, ensure_ascii=False))


# --- Relation filters: documents chosen by their related documents ------------
#
# A condition member named after a relation holds a predicate on the related
# documents: at least one matches, none does, how many do, what their values
# add up to. Each caller's predicates count only the related documents it may
# read: Max reads his own comments only.

FILTERED = [
    ("Authors with a post read 100 times or more, and a commented post whose views add up to 150 or more",
     "User(condition: $c, sort: $s) { name posts(sort: $ps) { title views } }",
     {"c": {"posts": {"views": {"$gte": 100}},
            "$and": [{"posts": {"$filter": {"comments.text": {"$exists": True}},
                                "$sum": {"$of": "views", "$gte": 150}}}]},
      "s": {"name": 1}, "ps": {"views": -1}}),
    ("Published posts without a comment the caller may read",
     "Post(condition: $c, sort: $s) { title }",
     {"c": {"status": "published", "$not": {"comments": {"$exists": True}}}, "s": {"title": 1}}),
]


def relation_filter_demo():
    with loaded_blog() as (_, host):
        for title, gql, params in FILTERED:
            print()
            print(f"### {title} (relation filter)")
            print(f"    {gql}")
            print(f"    condition: {json.dumps(params['c'], ensure_ascii=False)}")
            for label, ctx in CALLERS.items():
                docs, mode = query(host, gql, params, ctx)
                print(f"--- {label} ({mode} plan)")
                print(json.dumps(docs, ensure_ascii=False))


if __name__ == "__main__":
    main()
