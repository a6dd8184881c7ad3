"""A read in one pass through the module (Registry.run_query, which the
runner's query and query_one take) against the three steps a host of its
own walks (fetch, prepare_query, strip_query), on the three real databases:
the same documents, byte for byte, and the same statements."""
import datetime

import pytest

import velmora_py
from velmora_py.sql import Runner, _host_value, substitute_ids
from sqlkit import BACKENDS, table_name

AUTHOR = {"name": "Author", "collection": table_name("pass_authors"), "timestamps": False, "idPrefix": "a",
          "fields": {"_id": "string", "name": "string"}, "read": ["member", "lead"], "write": ["lead"]}
POST = {
    "name": "Post", "collection": table_name("pass_posts"), "timestamps": False, "idPrefix": "p",
    "fields": {"_id": "string", "title": "string", "views": "int", "status": "string", "authorId": "string",
               "tags": "array", "secret": {"type": "string", "read": ["lead"]}},
    "relations": {"author": {"model": "Author", "type": "one", "localField": "authorId", "foreignField": "_id"},
                  "comments": {"model": "Comment", "localField": "_id", "foreignField": "postId"}},
    "computes": {"label": {"fn": True, "type": "string", "depends": ["title", "views"]},
                 "shout": {"asyncFn": True, "type": "string", "depends": ["title"]}},
    "read": ["member", "lead"], "write": ["lead"],
}
COMMENT = {"name": "Comment", "collection": table_name("pass_comments"), "timestamps": False, "idPrefix": "c",
           "fields": {"_id": "string", "postId": "string", "text": "string"}, "read": ["member", "lead"],
           "write": ["lead"]}
MODELS = (AUTHOR, POST, COMMENT)
ANA = {"userId": "ana", "roles": ["member"]}
LEO = {"userId": "leo", "roles": ["lead"]}
NOW = 1_760_000_000_000


def registry():
    reg = velmora_py.Registry()
    for model in MODELS:
        reg.register(model)
    reg.set_fn("label", lambda doc: f"{doc['title']}/{doc['views']}")
    return reg


@pytest.fixture(scope="module")
def loaded(databases):
    """Backends whose tables hold the posts, loaded once for the module."""
    done = {}

    def get(backend):
        if backend not in done:
            db = databases(backend)
            run = Runner(registry(), db.conn, backend)
            run.create_tables("Author", "Post", "Comment")
            for model in MODELS:
                for table in (model["collection"], model["collection"] + "_deleted"):
                    db.tables.append(db.qualified(table))
            for id_, name in [("a1", "Ada"), ("a2", "Bob")]:
                run.insert("Author", {"name": name}, NOW, id_, LEO)
            for id_, doc in [("p1", {"title": "alpha", "views": 5, "status": "pub", "authorId": "a1", "tags": ["x"],
                                     "secret": "s1"}),
                             ("p2", {"title": "beta", "views": 9, "status": "draft", "authorId": "a2", "tags": []}),
                             ("p3", {"title": "gamma", "views": 1, "status": "pub"}),
                             ("p4", {"title": "delta", "views": 7, "status": "pub", "authorId": "a1"})]:
                run.insert("Post", doc, NOW, id_, LEO)
            for id_, post, text in [("c1", "p1", "one"), ("c2", "p1", "two"), ("c3", "p2", "第三")]:
                run.insert("Comment", {"postId": post, "text": text}, NOW, id_, LEO)
            done[backend] = db
        return done[backend]

    return get


@pytest.fixture(params=BACKENDS)
def runner(request, loaded):
    run = Runner(registry(), loaded(request.param).conn, request.param)
    run.set_async("shout", "shout", lambda docs: [d["title"].upper() + "!" for d in docs])
    return run


RELATED = "{ title author { name } comments(sort: $cs) { text } }"
ALPHA = {"_id": "p1", "author": {"name": "Ada"}, "comments": [{"text": "two"}, {"text": "one"}], "title": "alpha"}
BETA = {"_id": "p2", "author": {"name": "Bob"}, "comments": [{"text": "第三"}], "title": "beta"}
DELTA = {"_id": "p4", "author": {"name": "Ada"}, "comments": [], "title": "delta"}
GAMMA = {"_id": "p3", "author": None, "comments": [], "title": "gamma"}
PAGE = "Post(condition: $c, sort: $s, limit: $n) " + RELATED

CASES = [
    # (name, one, gql, params, caller, plan mode, documents)
    ("sorted", False, "Post(condition: $c, sort: $s) { title views }", {"c": {"status": "pub"}, "s": {"views": -1}},
     ANA, "aggregate", [{"_id": "p4", "title": "delta", "views": 7}, {"_id": "p1", "title": "alpha", "views": 5},
                   {"_id": "p3", "title": "gamma", "views": 1}]),
    ("relations", False, "Post(sort: $s) " + RELATED, {"s": {"title": 1}, "cs": {"text": -1}}, ANA, "aggregate",
     [ALPHA, BETA, DELTA, GAMMA]),
    # Phase 2 finds the documents in its own order: phase 1's comes back.
    ("two phases", False, PAGE, {"c": {}, "s": {"views": -1}, "n": 3, "cs": {"text": -1}}, ANA, "two_phase",
     [BETA, DELTA, ALPHA]),
    ("two phases, no id", False, PAGE, {"c": {"status": "gone"}, "s": {"views": -1}, "n": 3, "cs": {"text": 1}},
     ANA, "two_phase", []),
    ("synchronous column", False, "Post(condition: $c) { label }", {"c": {"_id": "p1"}}, ANA, "find",
     [{"_id": "p1", "label": "alpha/5"}]),
    ("hidden from the caller", False, "Post(condition: $c) { title secret }", {"c": {"_id": "p1"}}, ANA, "find",
     [{"_id": "p1", "title": "alpha"}]),
    ("shown to the caller", False, "Post(condition: $c) { title secret }", {"c": {"_id": "p1"}}, LEO, "find",
     [{"_id": "p1", "secret": "s1", "title": "alpha"}]),
    # The title is fetched for the asynchronous column only, and stripped.
    ("asynchronous column", False, "Post(condition: $c, sort: $s) { views shout }",
     {"c": {"status": "pub"}, "s": {"views": 1}}, ANA, "aggregate",
     [{"_id": "p3", "shout": "GAMMA!", "views": 1}, {"_id": "p1", "shout": "ALPHA!", "views": 5},
      {"_id": "p4", "shout": "DELTA!", "views": 7}]),
    ("groups", False, "Post(group: $g, sort: $s) { status n total }",
     {"g": {"by": ["status"], "agg": {"n": {"$count": "*"}, "total": {"$sum": "views"}}}, "s": {"status": 1}}, ANA,
     "aggregate", [{"n": 1, "status": "draft", "total": 9}, {"n": 3, "status": "pub", "total": 13}]),
    ("json column", False, "Post(condition: $c, sort: $s) { tags }", {"c": {"views": {"$gte": 5}}, "s": {"views": 1}},
     ANA, "aggregate", [{"_id": "p1", "tags": ["x"]}, {"_id": "p4"}, {"_id": "p2", "tags": []}]),
    ("one by id", True, "Post(condition: $c) " + RELATED, {"c": {"_id": "p1"}, "cs": {"text": -1}}, ANA,
     "two_phase", ALPHA),
    ("one, none found", True, "Post(condition: $c) " + RELATED, {"c": {"_id": "p9"}, "cs": {"text": 1}}, ANA,
     "two_phase", None),
]


@pytest.mark.parametrize("name, one, gql, params, caller, mode, expected", CASES, ids=[c[0] for c in CASES])
def test_one_pass_gives_what_the_three_steps_give(runner, name, one, gql, params, caller, mode, expected):
    reg = runner.registry
    plan = (reg.plan_query_one if one else reg.plan_query)(gql, params, caller)
    assert plan["mode"] == mode
    stepped = runner.finish(plan, runner.fetch(plan), caller)
    stepped_warnings, runner.warnings = runner.warnings, []
    got = runner.query_one(gql, params, caller) if one else runner.query(gql, params, caller)
    if one:
        stepped = stepped[0] if stepped else None
    # repr tells 1 from 1.0 and shows the key order.
    assert repr(got) == repr(stepped)
    assert got == expected
    assert runner.warnings == stepped_warnings


def test_phase_two_runs_with_phase_ones_ids_as_a_host_puts_them(runner):
    reg, backend = runner.registry, runner.backend
    params = {"c": {}, "s": {"views": -1}, "n": 3, "cs": {"text": -1}}
    ran = []

    def execute(text, values):
        ran.append((text, values))
        return runner._driver.table(text, values)

    assert reg.run_query(backend, execute, PAGE, params, ANA, convert=_host_value)["items"] == [BETA, DELTA, ALPHA]
    phase1, phase2 = reg.plan_query(PAGE, params, ANA)["commands"]
    ids = [doc["_id"] for doc in runner.run(phase1)]
    assert ids == ["p2", "p4", "p1"]
    stmts = reg.dialect_translate(backend, phase1)["stmts"] + \
        reg.dialect_translate(backend, substitute_ids(phase2, ids))["stmts"]
    assert ran == [(s["text"], s["params"]) for s in stmts]
    # The translation puts them in itself, an empty list too.
    for some in (ids, []):
        assert repr(reg.dialect_translate(backend, phase2, some)) == \
            repr(reg.dialect_translate(backend, substitute_ids(phase2, some)))


def test_an_asynchronous_column_leaves_the_stripping_to_the_host(runner):
    out = runner.registry.run_query(runner.backend, runner._driver.table, "Post(condition: $c) { views shout }",
                                    {"c": {"_id": "p1"}}, ANA, convert=_host_value)
    assert (out["fnRefs"], out["items"]) == (["shout"], [{"_id": "p1", "title": "alpha", "views": 5}])
    assert out["postprocess"]["inject"] == {"inject": {"fields": ["title"]}}
    assert runner.registry.strip_query(out["postprocess"], out["items"])["items"] == [{"_id": "p1", "views": 5}]


def test_values_of_other_types_go_through_the_hosts_conversion(runner):
    reg, backend = runner.registry, runner.backend

    def execute(text, values):
        names, rows = runner._driver.table(text, values)
        at = names.index("title")
        return names, [tuple(row[:at]) + (datetime.date(2024, 5, 1),) + tuple(row[at + 1:]) for row in rows]

    gql, params = "Post(condition: $c) { title }", {"c": {"_id": "p1"}}
    got = reg.run_query(backend, execute, gql, params, ANA, convert=_host_value)
    assert got["items"] == [{"_id": "p1", "title": "2024-05-01"}]
    with pytest.raises(TypeError) as caught:
        reg.run_query(backend, execute, gql, params, ANA)
    assert str(caught.value) == "不支持的 Python 类型（需为 None/bool/int/float/str/list/tuple/dict）"


def test_the_hosts_error_stops_the_read(runner):
    def execute(text, values):
        raise ConnectionError("gone")

    with pytest.raises(ConnectionError, match="^gone$"):
        runner.registry.run_query(runner.backend, execute, PAGE, {"c": {}, "s": {"views": 1}, "n": 2, "cs": {}}, ANA)
