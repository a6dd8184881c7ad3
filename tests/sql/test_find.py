"""find, findOne and countDocuments on the three real backends: projections,
nested JSON paths, booleans, 64-bit edges and namespaced tables."""
import pytest

from sqlkit import BACKENDS, by_id, find_cmd, loaded_tables, run_find, table_name

PEOPLE = {
    "name": "Person",
    "collection": table_name("people"),
    "timestamps": False,
    "fields": {"_id": "int", "name": "string", "active": "boolean", "meta": "object", "n": "int", "x": "number"},
    "relations": {"pets": {"model": "Pet", "foreignField": "owner"}},
    "computes": {"label": {"fn": True}},
}
MAX, MIN = 2**63 - 1, -(2**63)
DOCS = [
    {"_id": 1, "name": "Ann", "active": True, "meta": {"a": {"b": 1}}, "n": MAX, "x": 0.5},
    {"_id": 2, "name": "Bo", "active": False, "meta": {"a": {"b": "1"}}, "n": MIN, "x": -1.25},
    {"_id": 3, "name": "Cy", "meta": {"a": {"b": None}}, "n": 2**53 + 1},
    {"_id": 4, "name": "Di", "meta": {"a": {"b": {"deep": [1, "x", None]}}}, "n": 0, "x": 1e300},
    {"_id": 5, "name": None, "meta": {}, "active": None},
    {"_id": 6},
]
DOC = {d["_id"]: d for d in DOCS}


@pytest.fixture(scope="module")
def people(databases):
    return loaded_tables(databases, (PEOPLE, DOCS))


@pytest.fixture
def preg(reg):
    reg.register(PEOPLE)
    return reg


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("kind", ["find", "findOne"])
def test_whole_documents_come_back_exactly(preg, people, backend, kind):
    # Missing keys stay missing, nulls stay null, JSON and booleans keep their types.
    _, docs = run_find(preg, people(backend), find_cmd(PEOPLE, kind=kind))
    assert by_id(docs) == DOCS


def test_find_without_projection_selects_every_declared_field(preg):
    stmt = preg.dialect_translate("sqlite", find_cmd(PEOPLE))["stmts"][0]
    assert stmt["text"] == (
        'SELECT t."_id", t."active", t."meta", t."n", t."name", t."x", t.__present AS __present '
        f'FROM "{PEOPLE["collection"]}" t')
    assert [(c["alias"], c["bool"], c["json"]) for c in stmt["rowShape"]["columns"]] == [
        ("_id", False, False), ("active", True, False), ("meta", False, True), ("n", False, False),
        ("name", False, False), ("x", False, False)]


@pytest.mark.parametrize(("projection", "items", "docs"), [
    ({"name": 1}, ["_id", "name"], [{"_id": 1, "name": "Ann"}, {"_id": 5, "name": None}]),
    ({"name": True, "_id": 0}, ["name"], [{"name": "Ann"}, {"name": None}]),
    ({"name": 1, "_id": False}, ["name"], [{"name": "Ann"}, {"name": None}]),
    # Exclusions are not applied one by one: an exclusion-only projection reads every field.
    ({"x": 0}, ["_id", "active", "meta", "n", "name", "x"], [DOC[1], DOC[5]]),
    # A computed column is the host's to fill, a relation comes from a join:
    # neither is selected (a relation name is no column of this table).
    ({"name": 1, "label": 1, "pets": 1}, ["_id", "name"], [{"_id": 1, "name": "Ann"}, {"_id": 5, "name": None}]),
])
@pytest.mark.parametrize("backend", BACKENDS)
def test_projections(preg, people, backend, projection, items, docs):
    out, got = run_find(preg, people(backend), find_cmd(PEOPLE, {"_id": {"$in": [1, 5]}}, projection))
    assert [c["alias"] for c in out["stmts"][0]["rowShape"]["columns"]] == items
    assert by_id(got) == docs


@pytest.mark.parametrize("backend", BACKENDS)
def test_nested_path_projection_keeps_json_types(preg, people, oracle, backend):
    cmd = find_cmd(PEOPLE, None, {"meta.a.b": 1})
    out, docs = run_find(preg, people(backend), cmd)
    col = out["stmts"][0]["rowShape"]["columns"][1]
    assert (col["alias"], col["path"], col["json"]) == ("meta_a_b", ["meta", "a", "b"], True)
    # The value read through the path has its own type on every backend
    # (1 and "1" differ), and a JSON null is a value the document has.
    assert by_id(docs) == [
        {"_id": 1, "meta": {"a": {"b": 1}}},
        {"_id": 2, "meta": {"a": {"b": "1"}}},
        {"_id": 3, "meta": {"a": {"b": None}}},
        {"_id": 4, "meta": {"a": {"b": {"deep": [1, "x", None]}}}},
        {"_id": 5},
        {"_id": 6},
    ]
    (expected,) = oracle({PEOPLE["collection"]: DOCS}, [cmd])
    # Named difference: the statement reads only the leaf, so a document whose
    # meta lacks it comes back without meta, where the document database
    # keeps the empty parent ({"meta": {}}).
    assert by_id(expected)[:4] == by_id(docs)[:4]
    assert by_id(expected)[4] == {"_id": 5, "meta": {}}


@pytest.mark.parametrize(("backend", "item"), [
    ("mysql", "JSON_EXTRACT(t.`meta`, '$.a.b') AS `meta_a_b`"),
    ("postgres", "((t.\"meta\" #> '{a,b}')::text) AS \"meta_a_b\""),
    ("sqlite", "(t.\"meta\" -> '$.a.b') AS \"meta_a_b\""),
])
def test_nested_path_select_items(preg, backend, item):
    text = preg.dialect_translate(backend, find_cmd(PEOPLE, None, {"meta.a.b": 1}))["stmts"][0]["text"]
    q = "`" if backend == "mysql" else '"'
    assert text.startswith(f"SELECT t.{q}_id{q}, {item}, t.__present AS __present FROM ")


# 64-bit edges: an integral double operand meets the integers exactly on
# every backend (PostgreSQL and MySQL would compare them as doubles, where
# 2^63 - 1 >= 2^63 holds).
EDGES = [
    ({"n": {"$gte": 9223372036854775808.0}}, []),
    ({"n": {"$lt": 9223372036854775808.0}}, [1, 2, 3, 4]),
    ({"n": MAX}, [1]),
    ({"n": MIN}, [2]),
    ({"n": {"$lte": -9223372036854775808.0}}, [2]),
    ({"n": {"$gt": 9007199254740992.0}}, [1, 3]),
    ({"n": 9007199254740993}, [3]),
    ({"x": {"$gt": 0.25, "$lt": 1.0}}, [1]),
    ({"x": 1e300}, [4]),
    ({"x": {"$gte": -1.25}}, [1, 2, 4]),
]


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize(("condition", "ids"), EDGES, ids=[repr(c) for c, _ in EDGES])
def test_numbers_at_the_64_bit_edges(preg, people, backend, condition, ids):
    _, docs = run_find(preg, people(backend), find_cmd(PEOPLE, condition, {"n": 1}))
    assert sorted(d["_id"] for d in docs) == ids
    assert all(d["n"] == DOC[d["_id"]]["n"] for d in docs)


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize(("condition", "count"), [({}, 6), ({"active": False}, 1), ({"name": None}, 1)])
def test_count_documents(preg, people, backend, condition, count):
    stmt = preg.dialect_translate(backend, find_cmd(PEOPLE, condition, kind="countDocuments"))["stmts"][0]
    assert [list(r.values()) for r in people(backend).rows(stmt)] == [[count]]


EVENT = {"name": "Event", "collection": table_name("events"), "timestamps": False,
         "fields": {"_id": "int", "title": "string"}}


@pytest.mark.parametrize("backend", BACKENDS)
def test_namespaced_tables(reg, databases, backend):
    db = databases(backend)
    db.create_model(EVENT, ns=db.namespace)
    db.load(EVENT, [{"_id": 1, "title": "in ns"}], ns=db.namespace)
    reg.register({**EVENT, "namespace": db.namespace})
    cmd = find_cmd(EVENT, {"title": "in ns"}, namespace=db.namespace)
    out, docs = run_find(reg, db, cmd)
    assert f" FROM {db.qualified(EVENT['collection'], db.namespace)} t " in out["stmts"][0]["text"]
    assert docs == [{"_id": 1, "title": "in ns"}]


SPACED = {"name": "Spaced", "collection": table_name("spaced"), "timestamps": False,
          "fields": {"_id": "int", "name": "string"}}


@pytest.mark.parametrize("backend", BACKENDS)
def test_trailing_spaces_and_control_characters_count(reg, databases, backend):
    # with a padding collation "a" and "a " would be one value
    db = databases(backend)
    db.create_model(SPACED)
    db.load(SPACED, [{"_id": 1, "name": "a"}, {"_id": 2, "name": "a "}, {"_id": 3, "name": "a\t"}])
    reg.register(SPACED)
    for condition, ids in [({"name": "a"}, [1]), ({"name": "a "}, [2]), ({"name": {"$lt": "a "}}, [1, 3]),
                           ({"name": {"$gt": "a"}}, [2, 3])]:
        _, docs = run_find(reg, db, find_cmd(SPACED, condition))
        assert sorted(d["_id"] for d in docs) == ids, condition
