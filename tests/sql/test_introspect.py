"""schema_from_rows and merge_schema: definitions derived from catalogue rows,
and the hand-written overlay, as plain values (the live catalogues are read in
test_catalogue.py)."""
import pytest


def col(table, name, type_="TEXT", notnull=0, pk=0):
    return {"table": table, "name": name, "type": type_, "notnull": notnull, "pk": pk}


def derive(reg, tables, columns, fks=(), backend="sqlite"):
    return reg.schema_from_rows({"tables": tables, "columns": columns, "fks": list(fks)}, backend)


def field(type_, required=False):
    return {"required": required, "type": type_}


def rel(model, type_, local, foreign):
    return {"foreignField": foreign, "localField": local, "model": model, "type": type_}


def test_a_table_the_host_had(reg):
    # Its one key column holds "_id" (typed as the column is) and it keeps no
    # presence list: "primaryKey" says both.
    [users] = derive(reg, [{"name": "users", "namespace": "app"}],
                     [col("users", "id", "INTEGER", 0, 1), col("users", "name", "VARCHAR(20)", 1)])
    assert users == {
        "collection": "users", "idPrefix": "", "name": "users", "namespace": "app", "primaryKey": ["id"],
        "relations": {}, "timestamps": False,
        "fields": {"_id": field("number", True), "name": field("string", True)},
    }


def test_a_table_of_the_storage_convention(reg):
    # "__present" is bookkeeping, not a field, and the model needs no "primaryKey".
    [posts] = derive(reg, [{"name": "posts", "namespace": ""}],
                     [col("posts", "_id", "TEXT", 1, 1), col("posts", "__present", "TEXT"), col("posts", "n", "BIGINT")])
    assert posts == {
        "collection": "posts", "idPrefix": "", "name": "posts", "relations": {}, "timestamps": False,
        "fields": {"_id": field("string", True), "n": field("number")},
    }


TYPES = [
    ("c", "VARCHAR(20)", "string"), ("c", "jsonb", "object"), ("c", "integer ARRAY", "array"),
    ("c", "BOOLEAN", "boolean"), ("c", "TIMESTAMPTZ", "date"), ("c", "NUMERIC(10,2)", "number"),
    ("c", "double precision", "number"), ("c", None, "string"), ("c", 5, "string"),
    # Names that hold a number type's name without storing numbers.
    ("c", "INT[]", "array"), ("c", "POINT", "string"), ("c", "interval", "string"), ("c", "int4range", "string"),
    ("c", "enum('print','json')", "string"),
    # A name suffix says what the column holds, whatever its type.
    ("tags_list", "TEXT", "array"), ("tags_list", "JSON", "array"), ("meta_object", "INTEGER", "object"),
    ("list", "TEXT", "string"),
]


@pytest.mark.parametrize(("name", "type_", "derived"), TYPES)
def test_field_types(reg, name, type_, derived):
    [t] = derive(reg, [{"name": "t"}], [col("t", "__present"), {"table": "t", "name": name, "type": type_}])
    assert t["fields"] == {name: field(derived)}


@pytest.mark.parametrize(("notnull", "required"), [(1, True), (2, True), (-1, True), (0, False), (True, False),
                                                   ("1", False), (1.0, False), (None, False)])
def test_required_only_for_a_nonzero_integer(reg, notnull, required):
    [t] = derive(reg, [{"name": "t"}], [col("t", "__present"), col("t", "c", "TEXT", notnull)])
    assert t["fields"]["c"] == field("string", required)


@pytest.mark.parametrize("pk", [True, 0, -1, "1", 1.0, None])
def test_a_key_position_is_an_integer_above_zero(reg, pk):
    [t] = derive(reg, [{"name": "t"}], [col("t", "id", "INTEGER", 0, pk)])
    assert (t["fields"], t["primaryKey"]) == ({"id": field("number")}, [])


def test_keys_of_several_columns_name_no_id(reg):
    # Key positions order the key, whatever the order of the rows.
    [link] = derive(reg, [{"name": "link"}], [col("link", "b", "INT", 1, 2), col("link", "a", "INT", 1, 1)])
    assert (link["fields"], link["primaryKey"]) == ({"a": field("number", True), "b": field("number", True)},
                                                    ["a", "b"])


def test_tables_rows_and_malformed_parts(reg):
    rows = {"tables": [{"name": "b"}, {"name": ""}, {"namespace": "x"}, "a", {"name": "a", "namespace": 5}],
            "columns": [col("b", "x"), col("", "y"), col("gone", "z"), col("a", "w"), {"table": "a", "name": 5},
                        "junk"],
            "fks": "not rows", "indexes": [{"anything": 1}]}
    out = reg.schema_from_rows(rows, "mysql")
    assert [(d["name"], d["fields"], "namespace" in d) for d in out] == [
        ("a", {"w": field("string")}, False), ("b", {"x": field("string")}, False)]
    assert reg.schema_from_rows(None, "pg") == [] == reg.schema_from_rows({"tables": {}}, "pg")


USERS_POSTS = [
    col("users", "_id", "TEXT", 1, 1), col("users", "__present"),
    col("posts", "_id", "TEXT", 1, 1), col("posts", "__present"), col("posts", "author_id"),
]


def test_foreign_keys_relate_both_ways(reg):
    users, posts = [{"name": "users"}, {"name": "posts"}], USERS_POSTS
    fks = [{"table": "posts", "column": "author_id", "refTable": "users", "refColumn": "_id"},
           {"table": "posts", "column": "author_id", "refTable": "agencies"},  # no such table: one way only
           {"table": "posts", "column": "", "refTable": "users"}, {"table": "posts", "column": "x", "refTable": ""}]
    by_name = {d["name"]: d["relations"] for d in derive(reg, users, posts, fks)}
    assert by_name == {
        "posts": {"users": rel("users", "one", "author_id", "_id"), "agencies": rel("agencies", "one", "author_id", "_id")},
        "users": {"posts": rel("posts", "many", "_id", "author_id")},
    }


def test_key_columns_are_related_as_id(reg):
    # The key columns of tables the host had are "_id" on both sides, a
    # missing referenced column names the key (as SQLite reports it).
    columns = [col("users", "id", "INTEGER", 1, 1), col("profiles", "user_id", "INTEGER", 1, 1),
               col("posts", "id", "INTEGER", 1, 1), col("posts", "author_id", "INTEGER")]
    fks = [{"table": "profiles", "column": "user_id", "refTable": "users", "refColumn": "id"},
           {"table": "posts", "column": "author_id", "refTable": "users", "refColumn": None}]
    by_name = {d["name"]: d["relations"] for d in derive(reg, [{"name": n} for n in ("users", "profiles", "posts")],
                                                       columns, fks)}
    assert by_name == {
        "profiles": {"users": rel("users", "one", "_id", "_id")},
        "posts": {"users": rel("users", "one", "author_id", "_id")},
        "users": {"profiles": rel("profiles", "many", "_id", "_id"), "posts": rel("posts", "many", "_id", "author_id")},
    }


def test_a_many_relation_never_replaces_a_tables_own(reg):
    # A table referring to itself, and two tables referring to each other:
    # the reverse relation takes the name "{table}_by_{column}".
    columns = [col("staff", "id", "INT", 1, 1), col("staff", "manager_id", "INT"),
               col("users", "id", "INT", 1, 1), col("users", "pinned_id", "INT"),
               col("posts", "id", "INT", 1, 1), col("posts", "author_id", "INT")]
    fks = [{"table": "staff", "column": "manager_id", "refTable": "staff", "refColumn": "id"},
           {"table": "users", "column": "pinned_id", "refTable": "posts", "refColumn": "id"},
           {"table": "posts", "column": "author_id", "refTable": "users", "refColumn": "id"}]
    by_name = {d["name"]: d["relations"] for d in derive(reg, [{"name": n} for n in ("staff", "users", "posts")],
                                                       columns, fks)}
    assert by_name == {
        "staff": {"staff": rel("staff", "one", "manager_id", "_id"),
                  "staff_by_manager_id": rel("staff", "many", "_id", "manager_id")},
        "users": {"posts": rel("posts", "one", "pinned_id", "_id"),
                  "posts_by_author_id": rel("posts", "many", "_id", "author_id")},
        "posts": {"users": rel("users", "one", "author_id", "_id"),
                  "users_by_pinned_id": rel("users", "many", "_id", "pinned_id")},
    }


def test_two_keys_to_one_table_keep_the_later_relation(reg):
    columns = USERS_POSTS + [col("posts", "editor_id")]
    fks = [{"table": "posts", "column": c, "refTable": "users", "refColumn": "_id"} for c in ("author_id", "editor_id")]
    by_name = {d["name"]: d["relations"] for d in derive(reg, [{"name": "users"}, {"name": "posts"}], columns, fks)}
    assert by_name == {"posts": {"users": rel("users", "one", "editor_id", "_id")},
                       "users": {"posts": rel("posts", "many", "_id", "editor_id")}}


def test_derived_definitions_register(reg):
    models = derive(reg, [{"name": "events"}, {"name": "people"}],
                    [col("events", "id", "BIGINT", 1, 1), col("events", "at", "TIMESTAMP", 1),
                     col("events", "person_id", "BIGINT"), col("events", "extra", "JSONB"),
                     col("people", "id", "BIGINT", 1, 1), col("people", "active", "BOOLEAN")],
                    [{"table": "events", "column": "person_id", "refTable": "people", "refColumn": "id"}], "postgres")
    for model in models:
        reg.register(model)
    assert reg.list() == ["events", "eventsDeleted", "people", "peopleDeleted"]
    # "_id" is read from the key column, and no presence list is read: a
    # missing field is a NULL column.
    condition = {"at": {"$gte": "2024-01-01"}, "extra": {"$exists": False}, "person_id": None}
    [cmd] = reg.plan_query("events(condition: $c) { at people { active } }", {"c": condition})["commands"]
    [stmt] = reg.dialect_translate("postgres", cmd)["stmts"]
    assert (stmt["text"], stmt["params"], stmt["rowShape"]["present"]) == (
        'SELECT t."id", t."at", r0."id" AS "people_0__id", r0."active" AS "people_0_active" FROM "events" t '
        'LEFT JOIN "people" r0 ON r0."id" = t."person_id" '
        'WHERE ((t."at" >= $1 AND t."extra" IS NULL) AND t."person_id" IS NULL) ORDER BY t."id" ASC, r0."id" ASC',
        ["2024-01-01"], "")
    assert [(c["alias"], c["path"]) for c in stmt["rowShape"]["columns"]][:2] == [("id", ["_id"]), ("at", ["at"])]


@pytest.mark.parametrize(("args", "error", "message"), [
    (([], "mongo"), RuntimeError, "不支持的后端: mongo"),
    (([], None), TypeError, "argument 'backend': expected str, got NoneType"),
    (({1j}, "pg"), TypeError, "不支持的 Python 类型（需为 None/bool/int/float/str/list/tuple/dict）"),
])
def test_schema_from_rows_arguments(reg, args, error, message):
    with pytest.raises(error) as err:
        reg.schema_from_rows(*args)
    assert str(err.value) == message


BASE = [
    {"name": "users", "collection": "users", "idPrefix": "", "timestamps": False, "namespace": "app",
     "primaryKey": ["id"], "fields": {"_id": field("number", True), "name": field("string"), "email": field("string")},
     "relations": {"posts": rel("posts", "many", "_id", "author_id")}},
    {"name": "posts", "collection": "posts", "fields": {"_id": field("number", True)}, "relations": {}},
]


def test_an_overlay_replaces_what_it_names(reg):
    overlay = [{"name": "users", "read": ["staff"], "fields": {"email": {"type": "string", "read": ["admin"]}}}]
    users, posts = reg.merge_schema(BASE, overlay)
    assert users == {**BASE[0], "read": ["staff"], "fields": {**BASE[0]["fields"],
                                                              "email": {"type": "string", "read": ["admin"]}}}
    assert posts == BASE[1]


def test_replaced_and_ignored_keys(reg):
    replaced = {"read": ["a"], "write": None, "idPrefix": "u_", "collection": "people", "computes": {"n": {}},
                "indexes": [{"keys": {"name": 1}}]}
    ignored = {"timestamps": True, "namespace": "other", "datasource": "x", "primaryKey": ["name"], "extra": 1}
    relations = {"posts": "now a text", "best": rel("posts", "one", "best_id", "_id")}
    [users] = reg.merge_schema(BASE[:1], [{"name": "users", "relations": relations, **replaced, **ignored}])
    assert users == {**BASE[0], **replaced, "relations": relations}


def test_overlays_match_by_name(reg):
    base = [BASE[1], {"collection": "nameless", "fields": 5}, {"name": "bare"}, "junk"]
    overlay = [{"name": "missing", "read": ["x"]}, {"name": "posts", "read": ["first"]},
               {"name": "posts", "read": ["second"]}, {"fields": {"a": "string"}}, {"name": "bare", "fields": {"b": "int"}}]
    assert reg.merge_schema(base, overlay) == [
        {**BASE[1], "read": ["first"]},
        {"collection": "nameless", "fields": {"a": "string"}},  # a nameless base meets a nameless overlay
        {"name": "bare"},  # no "fields" to merge into
        "junk",
    ]
    assert reg.merge_schema({"name": "posts"}, overlay) == []
    assert reg.merge_schema(BASE, None) == BASE
