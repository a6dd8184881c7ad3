"""A joined SELECT fetches the columns of a related table that its lookup
projects (the selected fields, the inputs of computed columns, the owner
field post-processing judges by, "_id" and the "__present" list), not every
declared field of the related model; the documents stay those of the
document database, on SQLite, PostgreSQL and MariaDB."""
import pytest

import velmora_py
from plan_kit import fetch_oracle, fetch_sql
from sqlkit import BACKENDS, loaded_tables, table_name
from velmora_py.sql import Runner

WRITER = {"name": "JcWriter", "collection": table_name("jc_writers"), "timestamps": False,
          "read": ["reader"],
          "fields": {"_id": "string", "name": "string", "bio": "string", "country": "string"},
          "relations": {"notes": {"model": "JcNote", "foreignField": "writerId"}}}
NOTE = {"name": "JcNote", "collection": table_name("jc_notes"), "timestamps": False,
        "read": ["reader", "creator"],
        "fields": {"_id": "string", "writerId": "string", "title": "string", "body": "string", "stars": "int",
                   "draft": "boolean", "tags": "array",
                   "info": {"type": "object", "fields": {"a": "int", "b": "int"}},
                   "secret": {"type": "string", "read": ["creator"]}, "createdBy": "string"},
        "computes": {"label": {"type": "string", "fn": True, "depends": ["title", "stars"]}},
        "relations": {"writer": {"model": "JcWriter", "type": "one", "localField": "writerId",
                                 "foreignField": "_id"},
                      "remarks": {"model": "JcRemark", "foreignField": "noteId"}}}
REMARK = {"name": "JcRemark", "collection": table_name("jc_remarks"), "timestamps": False,
          "read": ["reader"],
          "fields": {"_id": "string", "noteId": "string", "text": "string", "score": "int"},
          "relations": {"note": {"model": "JcNote", "type": "one", "localField": "noteId", "foreignField": "_id"}}}

WRITERS = [{"_id": "w1", "name": "Ann", "bio": "long", "country": "no"},
           {"_id": "w2", "name": "Bob", "bio": "short", "country": "se"}]
# n2's stars are present and null, n3 has no stars and no secret: a joined
# document tells them apart by its row's "__present" list.
NOTES = [
    {"_id": "n1", "writerId": "w1", "title": "T1", "body": "B1", "stars": 3, "draft": True, "tags": ["a"],
     "info": {"a": 1, "b": 2}, "secret": "s1", "createdBy": "u1"},
    {"_id": "n2", "writerId": "w1", "title": "T2", "body": "B2", "stars": None, "draft": False, "tags": [],
     "info": {"b": 3}, "secret": "s2", "createdBy": "u2"},
    {"_id": "n3", "writerId": "w2", "title": "T3", "body": "B3", "draft": False, "createdBy": "u2"},
]
REMARKS = [{"_id": "m1", "noteId": "n1", "text": "nice", "score": 4},
           {"_id": "m2", "noteId": "n1", "text": "meh", "score": 2},
           {"_id": "m3", "noteId": "n3", "text": "ok", "score": 3}]
DATA = {WRITER["collection"]: WRITERS, NOTE["collection"]: NOTES, REMARK["collection"]: REMARKS}

READER = {"userId": "u1", "roles": ["reader"]}
BY_ID = {"_id": 1}


def registry():
    reg = velmora_py.Registry()
    reg.set_fn("label", lambda doc: f"{doc.get('title')}:{doc.get('stars')}")
    for model in (WRITER, NOTE, REMARK):
        reg.register(model)
    return reg


@pytest.fixture(scope="module")
def tables(databases):
    return loaded_tables(databases, (WRITER, WRITERS), (NOTE, NOTES), (REMARK, REMARKS), keyed=True)


def columns(reg, gql, params=None, ctx=READER, backend="sqlite"):
    (cmd,) = reg.plan_query(gql, params, ctx)["commands"]
    (stmt,) = reg.dialect_translate(backend, cmd)["stmts"]
    return [col["alias"] for col in stmt["rowShape"]["columns"]]


def test_the_select_list_of_a_joined_statement():
    reg = registry()
    (cmd,) = reg.plan_query("JcWriter { name notes { title } }", None, READER)["commands"]
    (stmt,) = reg.dialect_translate("postgres", cmd)["stmts"]
    assert stmt["text"] == (
        'SELECT t."_id", t."name", r0."_id" AS "notes_0__id", r0."title" AS "notes_0_title", '
        'r0.__present AS "notes_0___present", t.__present AS __present '
        f'FROM "{WRITER["collection"]}" t LEFT JOIN "{NOTE["collection"]}" r0 ON r0."writerId" = t."_id" '
        'ORDER BY t."_id" ASC, r0."_id" ASC')


@pytest.mark.parametrize(("gql", "expected"), [
    # Only the selected field: not the body, the tags or the object column.
    ("JcWriter { name notes { title } }",
     ["_id", "name", "notes_0__id", "notes_0_title", "notes_0___present"]),
    # A computed column is no column: its inputs are fetched instead.
    ("JcWriter { name notes { label } }",
     ["_id", "name", "notes_0__id", "notes_0_stars", "notes_0_title", "notes_0___present"]),
    # A path into an object column reads the whole column.
    ("JcWriter { name notes { info { a } } }",
     ["_id", "name", "notes_0__id", "notes_0_info", "notes_0___present"]),
    # The note's key to its writer is not selected: the join reads it from
    # the table, not from the select list.
    ("JcRemark { text note { title writer { name } } }",
     ["_id", "text", "note_0__id", "note_0_title", "note_0___present", "writer_1__id",
      "writer_1_name", "writer_1___present"]),
    # A paged relation selects from its window what it projects.
    ("JcWriter { name notes(limit: $n) { stars remarks { score } } }",
     ["_id", "name", "notes_0__id", "notes_0_stars", "notes_0___present", "remarks_1__id",
      "remarks_1_score", "remarks_1___present"]),
])
def test_a_joined_select_fetches_the_columns_its_lookup_projects(gql, expected):
    assert columns(registry(), gql, {"n": 1}) == expected


def test_the_owner_field_is_fetched_for_the_fields_only_the_owner_sees():
    """"secret" is shown on the caller's own notes only: post-processing needs
    each note's owner. Without a context nothing is judged by owner."""
    reg = registry()
    assert columns(reg, "JcWriter { name notes { secret } }", ctx=READER) == [
        "_id", "name", "notes_0__id", "notes_0_createdBy", "notes_0_secret", "notes_0___present"]
    assert columns(reg, "JcWriter { name notes { secret } }", ctx=None) == [
        "_id", "name", "notes_0__id", "notes_0_secret", "notes_0___present"]


def lookup_of(projection):
    """A command of the host's own: the writers with their notes, the
    lookup's sub-pipeline ending in `projection` when one is given."""
    sub = [{"$match": {"$expr": {"$eq": ["$writerId", "$$w"]}}}]
    if projection is not None:
        sub.append({"$project": projection})
    return {"kind": "aggregate", "collection": WRITER["collection"], "source": "default", "pipeline": [
        {"$lookup": {"from": NOTE["collection"], "as": "notes", "let": {"w": "$_id"}, "pipeline": sub}},
        {"$sort": BY_ID}]}


ALL_NOTE_COLUMNS = ["notes_0__id", "notes_0_body", "notes_0_createdBy", "notes_0_draft", "notes_0_info",
                    "notes_0_secret", "notes_0_stars", "notes_0_tags", "notes_0_title", "notes_0_writerId",
                    "notes_0___present"]


@pytest.mark.parametrize(("projection", "note_columns"), [
    # No projection: whole related documents.
    (None, ALL_NOTE_COLUMNS),
    # An exclusion leaves out the fields it names.
    ({"body": 0, "info": 0}, [c for c in ALL_NOTE_COLUMNS if c not in ("notes_0_body", "notes_0_info")]),
    # "_id" tells related rows apart: fetched even when the projection drops it.
    ({"_id": 0, "title": 1}, ["notes_0__id", "notes_0_title", "notes_0___present"]),
    ({"info.b": 1, "draft": True}, ["notes_0__id", "notes_0_draft", "notes_0_info", "notes_0___present"]),
    # A member computed by the projection has no column: nothing is left out.
    ({"title": 1, "t": "$body"}, ALL_NOTE_COLUMNS),
])
def test_a_lookup_of_the_hosts_own(projection, note_columns):
    reg = registry()
    cmd = lookup_of(projection)
    (stmt,) = reg.dialect_translate("sqlite", cmd)["stmts"]
    assert [c["alias"] for c in stmt["rowShape"]["columns"]] == ["_id", "bio", "country", "name", *note_columns]


QUERIES = {
    "list": ("JcWriter(sort: $s) { name notes(sort: $s) { title stars draft label } }", {"s": BY_ID}, READER),
    "nested": ("JcRemark(sort: $s) { text note { title info { a } writer { name } } }", {"s": BY_ID}, READER),
    "owner": ("JcWriter(sort: $s) { name notes(sort: $s) { title secret } }", {"s": BY_ID}, READER),
    "paged": ("JcWriter(sort: $s, limit: $n) { name notes(sort: $s, limit: $n) { tags remarks(sort: $s) { text } } }",
              {"s": BY_ID, "n": 1}, None),
}

# What the caller sees, as before the joined columns were narrowed: n2's
# stars present and null, n3's missing (related documents get no defaults),
# the computed label, the secret on u1's own note only, and no "info" where
# the object lacks the selected path.
FINAL = {
    "list": [
        {"_id": "w1", "name": "Ann", "notes": [
            {"draft": True, "label": "T1:3", "stars": 3, "title": "T1"},
            {"draft": False, "label": "T2:None", "stars": None, "title": "T2"}]},
        {"_id": "w2", "name": "Bob", "notes": [{"draft": False, "label": "T3:None", "title": "T3"}]}],
    "nested": [
        {"_id": "m1", "note": {"info": {"a": 1}, "title": "T1", "writer": {"name": "Ann"}}, "text": "nice"},
        {"_id": "m2", "note": {"info": {"a": 1}, "title": "T1", "writer": {"name": "Ann"}}, "text": "meh"},
        {"_id": "m3", "note": {"title": "T3", "writer": {"name": "Bob"}}, "text": "ok"}],
    "owner": [
        {"_id": "w1", "name": "Ann", "notes": [{"secret": "s1", "title": "T1"}, {"title": "T2"}]},
        {"_id": "w2", "name": "Bob", "notes": [{"title": "T3"}]}],
    "paged": [{"_id": "w1", "name": "Ann", "notes": [
        {"remarks": [{"text": "nice"}, {"text": "meh"}], "tags": ["a"]}]}],
}
# A path into an object column fetches the whole column where the document
# database keeps the path alone; post-processing cuts it down.
WHOLE_OBJECT = {"nested"}


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("name", list(QUERIES))
def test_the_documents_are_the_document_databases(tables, oracle, backend, name):
    reg = registry()
    gql, params, ctx = QUERIES[name]
    plan = reg.plan_query(gql, params, ctx)
    docs = fetch_sql(reg, tables(backend), plan)
    # Every one-relation here finds its document, so the restored documents
    # are the oracle's as they are, related documents included.
    [want] = fetch_oracle(reg, oracle, DATA, [plan])
    if name not in WHOLE_OBJECT:
        assert docs == want
    runner = Runner(reg, tables(backend).conn, backend)
    assert runner.finish(plan, docs, ctx) == runner.finish(plan, want, ctx) == FINAL[name]
