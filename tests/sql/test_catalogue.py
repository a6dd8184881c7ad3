"""Models derived from a live catalogue and queried on the database they came
from: tables a host already has (a key named "id", no presence list, foreign
keys, JSON, array, boolean, timestamp and numeric columns) and tables of the
storage convention, side by side in one namespace of each backend.

The catalogue is read with the README's queries, compiled by
raw_stmt_compile; the rows are inserted with raw statements (the plain
tables) and through the planner (the convention's tables)."""
import pytest

import velmora_py
from catalogue import catalogue_rows, derive, query_docs
from sqlkit import BACKENDS, RUN, TYPES, SqliteDb, run_write, write_cmd

NAMESPACE = f"{RUN}_cat"

# Tables a host already had. PostgreSQL adds a native array column.
PLAIN_DDL = {
    "postgres": [
        'CREATE TABLE {ns}"authors" (id INTEGER PRIMARY KEY, name TEXT COLLATE "C" NOT NULL, active BOOLEAN, '
        "rating NUMERIC(3,1), joined TIMESTAMP, profile JSONB, tags_list JSONB, scores INTEGER[])",
        'CREATE TABLE {ns}"books" (id INTEGER PRIMARY KEY, author_id INTEGER REFERENCES {ns}"authors"(id), '
        'title TEXT COLLATE "C" NOT NULL, pages INTEGER)',
        'CREATE TABLE {ns}"staff" (id INTEGER PRIMARY KEY, name TEXT COLLATE "C" NOT NULL, '
        'manager_id INTEGER REFERENCES {ns}"staff"(id))',
        'CREATE TABLE {ns}"book_tags" (book_id INTEGER REFERENCES {ns}"books"(id), tag TEXT COLLATE "C", '
        "PRIMARY KEY (book_id, tag))",
    ],
    "mysql": [
        "CREATE TABLE {ns}`authors` (id INTEGER PRIMARY KEY, name VARCHAR(50) NOT NULL, active BOOLEAN, "
        "rating DECIMAL(3,1), joined DATETIME, profile JSON, tags_list JSON)",
        "CREATE TABLE {ns}`books` (id INTEGER PRIMARY KEY, author_id INTEGER, title VARCHAR(50) NOT NULL, "
        "pages INTEGER, FOREIGN KEY (author_id) REFERENCES {ns}`authors`(id))",
        "CREATE TABLE {ns}`staff` (id INTEGER PRIMARY KEY, name VARCHAR(50) NOT NULL, manager_id INTEGER, "
        "FOREIGN KEY (manager_id) REFERENCES {ns}`staff`(id))",
        "CREATE TABLE {ns}`book_tags` (book_id INTEGER, tag VARCHAR(20), PRIMARY KEY (book_id, tag), "
        "FOREIGN KEY (book_id) REFERENCES {ns}`books`(id))",
    ],
    "sqlite": [
        'CREATE TABLE "authors" (id INTEGER PRIMARY KEY, name TEXT NOT NULL, active BOOLEAN, rating NUMERIC(3,1), '
        "joined TIMESTAMP, profile JSON, tags_list TEXT)",
        'CREATE TABLE "books" (id INTEGER PRIMARY KEY, author_id INTEGER REFERENCES "authors"(id), '
        "title TEXT NOT NULL, pages INTEGER)",
        # A key referred to without its column: the catalogue names none.
        'CREATE TABLE "staff" (id INTEGER PRIMARY KEY, name TEXT NOT NULL, manager_id INTEGER REFERENCES "staff")',
        'CREATE TABLE "book_tags" (book_id INTEGER REFERENCES "books"(id), tag TEXT, PRIMARY KEY (book_id, tag))',
    ],
}
PLAIN_ROWS = {
    "authors": [
        {"id": 1, "name": "Ann", "active": True, "rating": 4.5, "joined": "2024-01-02 03:04:05",
         "profile": '{"city": "Oslo"}', "tags_list": '["sf", "poetry"]'},
        {"id": 2, "name": "Bob", "active": False, "rating": None, "joined": None, "profile": None, "tags_list": "[]"},
        {"id": 3, "name": "Cy", "active": None, "rating": 3.0, "joined": "2023-06-01 00:00:00",
         "profile": '{"city": "Rome", "rank": 2}', "tags_list": None},
    ],
    "books": [
        {"id": 10, "author_id": 1, "title": "Alpha", "pages": 300},
        {"id": 11, "author_id": 1, "title": "Beta", "pages": None},
        {"id": 12, "author_id": 3, "title": "Gamma", "pages": 120},
        {"id": 13, "author_id": None, "title": "Orphan", "pages": 5},
    ],
    "staff": [
        {"id": 1, "name": "Boss", "manager_id": None}, {"id": 2, "name": "Mid", "manager_id": 1},
        {"id": 3, "name": "Low", "manager_id": 2}, {"id": 4, "name": "Lower", "manager_id": 2},
    ],
    "book_tags": [{"book_id": 10, "tag": "classic"}],
}

# Tables of the storage convention, written through the planner.
PEOPLE = {
    "name": "people", "collection": "people", "timestamps": False,
    "fields": {"_id": "string", "name": "string", "age": "int", "nick": "string", "ok": "boolean",
               "meta": "object", "tags": "array"},
    "relations": {"pets": {"model": "pets", "localField": "_id", "foreignField": "owner_id"}},
}
PETS = {
    "name": "pets", "collection": "pets", "timestamps": False,
    "fields": {"_id": "string", "owner_id": "string", "name": "string"},
    "relations": {"people": {"model": "people", "type": "one", "localField": "owner_id", "foreignField": "_id"}},
}
# What a catalogue cannot say about them: JSON text on SQLite, booleans
# kept as integers there, and which JSON columns hold arrays.
CONVENTION_OVERLAY = [{"name": "people", "fields": {"ok": "boolean", "meta": "object", "tags": "array"}}]
PEOPLE_DOCS = [
    {"_id": "p1", "name": "Ann", "age": 30, "nick": None, "ok": True, "meta": {"a": [1]}, "tags": ["x"]},
    {"_id": "p2", "name": "Bob", "ok": False, "tags": []},
]
PET_DOCS = [{"_id": "t1", "owner_id": "p1", "name": "Rex"}, {"_id": "t2", "owner_id": "p1", "name": "Tom"}]


def convention_ddl(db, prefix, definition, references=None):
    """A table of the storage convention, with "_id" as its key."""
    types = TYPES[db.name]
    cols = [f"{db.quote(name)} {types[kind]}" + (" PRIMARY KEY" if name == "_id" else "")
            for name, kind in definition["fields"].items()]
    cols.append(f"{db.quote('__present')} {types['present']}")
    for column, (table, ref) in (references or {}).items():
        cols.append(f"FOREIGN KEY ({db.quote(column)}) REFERENCES {prefix}{db.quote(table)}({db.quote(ref)})")
    return f"CREATE TABLE {prefix}{db.quote(definition['collection'])} ({', '.join(cols)})"


class Attached:
    """One backend's namespace holding both kinds of tables, loaded once."""

    def __init__(self, db, namespace):
        self.db, self.namespace = db, namespace
        prefix = f"{db.quote(namespace)}." if namespace else ""
        for ddl in PLAIN_DDL[db.name]:
            db.ddl(ddl.format(ns=prefix))
        db.ddl(convention_ddl(db, prefix, PEOPLE))
        db.ddl(convention_ddl(db, prefix, PETS, {"owner_id": ("people", "_id")}))
        reg = velmora_py.Registry()
        for table, rows in PLAIN_ROWS.items():
            for row in rows:
                names = ", ".join(db.quote(c) for c in row)
                values = ", ".join(f":{c}" for c in row)
                stmt = reg.raw_stmt_compile(db.name, f"INSERT INTO {db.qualified(table, namespace)} ({names}) "
                                                     f"VALUES ({values})", row)
                db.execute(stmt["sql"], stmt["params"])
        derive(reg, db, namespace, CONVENTION_OVERLAY)
        for model, docs in (("people", PEOPLE_DOCS), ("pets", PET_DOCS)):
            for doc in docs:
                plan = reg.plan_insert(model, doc, 0, "", velmora_py.system_context())
                run_write(reg, db, plan["command"])

    def models(self, reg, overlay=()):
        return derive(reg, self.db, self.namespace, [*CONVENTION_OVERLAY, *overlay])


@pytest.fixture(scope="module")
def attached(databases):
    """Each backend's namespace for this module, made on first use and dropped
    at its end. SQLite gets a database of its own, whose catalogue holds only
    these tables."""
    made, cleanup = {}, []

    def get(backend):
        if backend not in made:
            if backend == "sqlite":
                db = SqliteDb()
                cleanup.append(db.conn.close)
                made[backend] = Attached(db, None)
            else:
                db = databases(backend)
                kind = "SCHEMA" if backend == "postgres" else "DATABASE"
                suffix = f" DEFAULT CHARSET utf8mb4 COLLATE {db.binary_collation}" if backend == "mysql" else ""
                db.ddl(f"CREATE {kind} {db.quote(NAMESPACE)}{suffix}")
                drop = f"DROP {kind} IF EXISTS {db.quote(NAMESPACE)}" + (" CASCADE" if backend == "postgres" else "")
                cleanup.append(lambda db=db, drop=drop: db.ddl(drop))
                made[backend] = Attached(db, NAMESPACE)
        return made[backend]

    yield get
    for step in reversed(cleanup):
        step()


def field(type_, required=False):
    return {"required": required, "type": type_}


def rel(model, type_, local, foreign):
    return {"foreignField": foreign, "localField": local, "model": model, "type": type_}


def plain_models(backend):
    """The definitions derived from the tables a host already had."""
    authors = {"_id": field("number", True), "name": field("string", True), "active": field("boolean"),
               "rating": field("number"), "joined": field("date"), "profile": field("object"),
               "tags_list": field("array")}
    if backend == "postgres":
        authors["scores"] = field("array")
    return {
        "authors": (authors, {"books": rel("books", "many", "_id", "author_id")}, ["id"]),
        "books": ({"_id": field("number", True), "author_id": field("number"), "title": field("string", True),
                   "pages": field("number")},
                  {"authors": rel("authors", "one", "author_id", "_id"),
                   "book_tags": rel("book_tags", "many", "_id", "book_id")}, ["id"]),
        "staff": ({"_id": field("number", True), "name": field("string", True), "manager_id": field("number")},
                  {"staff": rel("staff", "one", "manager_id", "_id"),
                   "staff_by_manager_id": rel("staff", "many", "_id", "manager_id")}, ["id"]),
        # A key of two columns: no "_id" of its own. (SQLite lets such key
        # columns hold NULL, and its catalogue says so.)
        "book_tags": ({"book_id": field("number", backend != "sqlite"), "tag": field("string", backend != "sqlite")},
                      {"books": rel("books", "one", "book_id", "_id")}, ["book_id", "tag"]),
    }


# How each backend's catalogue reads the convention's column types.
CONVENTION_TYPES = {
    "sqlite": {"age": "number", "ok": "number", "meta": "string", "tags": "string"},
    "postgres": {"age": "number", "ok": "boolean", "meta": "object", "tags": "object"},
    "mysql": {"age": "number", "ok": "boolean", "meta": "object", "tags": "object"},
}


@pytest.mark.parametrize("backend", BACKENDS)
def test_the_catalogue_reads_as_models(attached, backend):
    site = attached(backend)
    reg = velmora_py.Registry()
    derived = reg.schema_from_rows(catalogue_rows(reg, site.db, site.namespace), backend)
    assert [d["name"] for d in derived] == ["authors", "book_tags", "books", "people", "pets", "staff"]
    by_name = {d["name"]: d for d in derived}
    for name, (fields, relations, key) in plain_models(backend).items():
        assert (by_name[name]["fields"], by_name[name]["relations"], by_name[name]["primaryKey"]) == (
            fields, relations, key), name
    # The convention's tables: "__present" is no field and "_id" no key column of another name.
    people, pets = by_name["people"], by_name["pets"]
    assert "primaryKey" not in people and "primaryKey" not in pets
    assert people["fields"] == {"_id": field("string", True), "name": field("string"), "nick": field("string"),
                                **{k: field(v) for k, v in CONVENTION_TYPES[backend].items()}}
    assert (people["relations"], pets["relations"]) == (
        {"pets": rel("pets", "many", "_id", "owner_id")}, {"people": rel("people", "one", "owner_id", "_id")})
    for d in derived:
        assert (d["collection"], d["idPrefix"], d["timestamps"], d.get("namespace")) == (
            d["name"], "", False, site.namespace)


ANN = {"_id": 1, "name": "Ann", "active": True, "rating": 4.5, "joined": "2024-01-02 03:04:05",
       "profile": {"city": "Oslo"}, "tags_list": ["sf", "poetry"]}
BOB = {"_id": 2, "name": "Bob", "active": False, "tags_list": []}
CY = {"_id": 3, "name": "Cy", "rating": 3, "joined": "2023-06-01 00:00:00", "profile": {"city": "Rome", "rank": 2}}
NAMES = "authors(condition: $c, sort: $s) { name }"


def names(*docs):
    return [{"_id": d["_id"], "name": d["name"]} for d in docs]


PLAIN_QUERIES = [
    ("authors(sort: $s) { name active rating joined profile tags_list books(sort: $bs) { title pages } }",
     {"s": {"name": 1}, "bs": {"title": 1}},
     [{**ANN, "books": [{"title": "Alpha", "pages": 300}, {"title": "Beta"}]}, {**BOB, "books": []},
      {**CY, "books": [{"title": "Gamma", "pages": 120}]}]),
    # A NULL column is a missing field: null and $exists false both find it.
    (NAMES, {"c": {"rating": None}}, names(BOB)),
    (NAMES, {"c": {"profile": {"$exists": False}}}, names(BOB)),
    (NAMES, {"c": {"rating": {"$ne": None}}, "s": {"rating": -1}}, names(ANN, CY)),
    (NAMES, {"c": {"active": {"$ne": True}}, "s": {"name": 1}}, names(BOB, CY)),
    # "_id" is the key column, compared as the number it holds.
    (NAMES, {"c": {"_id": {"$in": [3, 1]}}, "s": {"name": -1}}, names(CY, ANN)),
    (NAMES, {"c": {"_id": "1"}}, []),
    (NAMES, {"c": {"joined": {"$gte": "2024-01-01"}}}, names(ANN)),
    (NAMES, {"c": {"active": False}}, names(BOB)),
    (NAMES, {"c": {"tags_list": "sf"}}, names(ANN)),
    (NAMES, {"c": {"profile.city": "Rome"}}, names(CY)),
    (NAMES, {"c": {"rating": {"$gt": 4}}}, names(ANN)),
    # Paging, a one-relation through a key column, and a book without an author.
    ("books(sort: $s, skip: $k, limit: $n) { title authors { name } }", {"s": {"title": -1}, "k": 1, "n": 3},
     [{"_id": 12, "title": "Gamma", "authors": {"name": "Cy"}}, {"_id": 11, "title": "Beta", "authors": {"name": "Ann"}},
      {"_id": 10, "title": "Alpha", "authors": {"name": "Ann"}}]),
    ("books(condition: $c) { title authors { name } }", {"c": {"author_id": None}},
     [{"_id": 13, "title": "Orphan", "authors": None}]),
    # A table referring to itself: the manager and the reports.
    ("staff(condition: $c, sort: $s) { name staff { name } staff_by_manager_id(sort: $s) { name } }",
     {"c": {"_id": {"$lte": 2}}, "s": {"name": 1}},
     [{"_id": 1, "name": "Boss", "staff": None, "staff_by_manager_id": [{"name": "Mid"}]},
      {"_id": 2, "name": "Mid", "staff": {"name": "Boss"}, "staff_by_manager_id": [{"name": "Low"}, {"name": "Lower"}]}]),
    # Paged relations are windows partitioned by the key column.
    ("authors(condition: $c) { name books(sort: $bs, limit: $n) { title } }",
     {"c": {"_id": 1}, "bs": {"title": -1}, "n": 1}, [{"_id": 1, "name": "Ann", "books": [{"title": "Beta"}]}]),
]


@pytest.mark.parametrize(("gql", "params", "expected"), PLAIN_QUERIES)
@pytest.mark.parametrize("backend", BACKENDS)
def test_queries_on_tables_the_host_had(attached, backend, gql, params, expected):
    site = attached(backend)
    reg = velmora_py.Registry()
    site.models(reg)
    assert query_docs(reg, site.db, gql, params) == expected


AGGREGATES = [{"name": "authors", "computes": {"bookCount": {"agg": {"$count": "books"}},
                                               "maxPages": {"agg": {"$max": "books.pages"}}}}]
AGGREGATE_QUERIES = [
    # Aggregate columns group the related rows by their key column.
    ("authors(sort: $s) { name bookCount maxPages }", {"s": {"_id": -1}},
     [{"_id": 3, "name": "Cy", "bookCount": 1, "maxPages": 120}, {"_id": 2, "name": "Bob", "bookCount": 0,
                                                                    "maxPages": None},
      {"_id": 1, "name": "Ann", "bookCount": 2, "maxPages": 300}]),
    # A sort through a one-relation reads the related row by its key column.
    ("books(sort: $s, limit: $n) { title authors { name } }", {"s": {"authors.name": 1, "title": 1}, "n": 3},
     [{"_id": 13, "title": "Orphan", "authors": None}, {"_id": 10, "title": "Alpha", "authors": {"name": "Ann"}},
      {"_id": 11, "title": "Beta", "authors": {"name": "Ann"}}]),
]


@pytest.mark.parametrize(("gql", "params", "expected"), AGGREGATE_QUERIES)
@pytest.mark.parametrize("backend", BACKENDS)
def test_aggregate_columns_and_relation_sorts(attached, backend, gql, params, expected):
    site = attached(backend)
    reg = velmora_py.Registry()
    site.models(reg, AGGREGATES)
    assert query_docs(reg, site.db, gql, params) == expected


@pytest.mark.parametrize("backend", BACKENDS)
def test_counts_and_native_arrays(attached, backend):
    site = attached(backend)
    reg = velmora_py.Registry()
    site.models(reg)
    plan = reg.plan_query_with_count("books(condition: $c) { title }", {"c": {"pages": {"$gt": 100}}})
    [stmt] = reg.dialect_translate(backend, plan["countCommand"])["stmts"]
    assert [list(row.values()) for row in site.db.rows(stmt)] == [[2]]
    if backend == "postgres":
        # An SQL array comes back as the list the driver reads.
        site.db.ddl(f'UPDATE "{NAMESPACE}"."authors" SET scores = ARRAY[3, 1] WHERE id = 1')
        assert query_docs(reg, site.db, "authors(condition: $c) { scores }", {"c": {"_id": 1}}) == [
            {"_id": 1, "scores": [3, 1]}]


STAFF_ROLE = {"userId": "s1", "roles": ["staff"]}
RULES = [
    {"name": "authors", "read": ["staff", "admin"], "fields": {"profile": {"type": "object", "read": ["admin"]}}},
    {"name": "books", "read": ["staff", "admin"]},
]


@pytest.mark.parametrize("backend", BACKENDS)
def test_rules_laid_over_the_catalogue(attached, backend):
    site = attached(backend)
    reg = velmora_py.Registry()
    site.models(reg, RULES)
    gql = "authors(condition: $c) { name profile books { title } }"
    params = {"c": {"_id": 3}}
    assert query_docs(reg, site.db, gql, params, STAFF_ROLE) == [
        {"_id": 3, "name": "Cy", "books": [{"title": "Gamma"}]}]
    assert query_docs(reg, site.db, gql, params, {"userId": "a", "roles": ["admin"]}) == [
        {"_id": 3, "name": "Cy", "profile": {"city": "Rome", "rank": 2}, "books": [{"title": "Gamma"}]}]
    with pytest.raises(RuntimeError) as err:
        reg.plan_query(gql, params, {"userId": "g", "roles": ["guest"]})
    assert str(err.value) == "ERR_PERMISSION:无访问权限"


def test_writes_and_tables_without_one_key_are_refused(attached):
    site = attached("sqlite")
    reg = velmora_py.Registry()
    site.models(reg)
    writes = [write_cmd({"collection": "authors"}, "updateMany", filter={"_id": 1}, update={"$set": {"name": "A"}}),
              write_cmd({"collection": "authors"}, "deleteMany", filter={"_id": 1}),
              write_cmd({"collection": "authors"}, "insertOne", doc={"_id": 9, "name": "N"})]
    for cmd in writes:
        with pytest.raises(RuntimeError) as err:
            reg.dialect_translate("sqlite", cmd)
        assert str(err.value) == ('表 "authors" 没有 __present 列（按已有表映射的 primaryKey 模型）：'
                                  "SQL 写入仅支持存储约定的表，拒绝翻译")
    no_key = '表 book_tags 没有单列主键（primaryKey = ["book_id","tag"]）：SQL 结果无法区分各行对应的文档，拒绝翻译'
    for gql in ("book_tags { tag }", "books { title book_tags { tag } }"):
        [cmd] = reg.plan_query(gql)["commands"]
        with pytest.raises(RuntimeError) as err:
            reg.dialect_translate("sqlite", cmd)
        assert str(err.value) == no_key


CONVENTION_QUERIES = [
    ("people(sort: $s) { name age nick ok meta tags pets(sort: $s) { name } }", {"s": {"name": 1}},
     [{**PEOPLE_DOCS[0], "pets": [{"name": "Rex"}, {"name": "Tom"}]}, {**PEOPLE_DOCS[1], "pets": []}]),
    # The presence list still tells a null field from a missing one.
    ("people(condition: $c) { nick }", {"c": {"nick": None}}, [{"_id": "p1", "nick": None}]),
    ("people(condition: $c) { name }", {"c": {"age": {"$exists": False}}}, [{"_id": "p2", "name": "Bob"}]),
    ("pets(condition: $c, sort: $s) { name people { name } }", {"c": {"name": {"$ne": "Tom"}}, "s": {"name": 1}},
     [{"_id": "t1", "name": "Rex", "people": {"name": "Ann"}}]),
]


@pytest.mark.parametrize(("gql", "params", "expected"), CONVENTION_QUERIES)
@pytest.mark.parametrize("backend", BACKENDS)
def test_convention_tables_work_as_before(attached, backend, gql, params, expected):
    site = attached(backend)
    reg = velmora_py.Registry()
    site.models(reg)
    assert query_docs(reg, site.db, gql, params) == expected
    # The statements are those of the hand-written models, byte for byte.
    written = velmora_py.Registry()
    for model in (PEOPLE, PETS):
        written.register({**model, "namespace": site.namespace} if site.namespace else model)
    plan = reg.plan_query(gql, params)
    assert plan == written.plan_query(gql, params)
    for cmd in plan["commands"]:
        assert reg.dialect_translate(backend, cmd) == written.dialect_translate(backend, cmd)
    insert = write_cmd(PEOPLE, "insertOne", namespace=site.namespace, doc={"_id": "p9", "name": None, "tags": [1]})
    assert reg.dialect_translate(backend, insert) == written.dialect_translate(backend, insert)
