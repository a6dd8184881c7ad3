"""Hostile identifiers and values on the three real backends: each runs as
data or is refused with a clear error, and nothing but the intended SELECT
ever executes (a sentinel table keeps its row)."""
import pytest

from sqlkit import BACKENDS, HOSTILE_FIELDS, HOSTILE_VALUES, by_id, find_cmd, loaded_tables, run_find, table_name

MODEL = {
    "name": "Hostile",
    "collection": table_name("h") + "\"q`b';--",
    "timestamps": False,
    "fields": {"_id": "int", "meta": "object", **{f: "string" for f in HOSTILE_FIELDS}},
}
SENTINEL = {"name": "Sentinel", "collection": table_name("sentinel"), "timestamps": False,
            "fields": {"_id": "int"}}

DOCS = [{"_id": i, **{f: v for f in HOSTILE_FIELDS}} for i, v in enumerate(HOSTILE_VALUES, 1)]
DOCS += [
    {"_id": 100, "meta": {"it's": 1, "a') OR ('1'='1": 2}, "quote'name": None},
    {"_id": 101, "meta": {"a b": {"$c": "x"}}},
]
DOC = {d["_id"]: d for d in DOCS}


@pytest.fixture(scope="module")
def hostile(databases):
    return loaded_tables(databases, (MODEL, DOCS), (SENTINEL, [{"_id": 1}]))


@pytest.fixture
def hreg(reg):
    reg.register(MODEL)
    reg.register(SENTINEL)
    return reg


def sentinel_intact(reg, db):
    _, docs = run_find(reg, db, find_cmd(SENTINEL))
    assert docs == [{"_id": 1}]
    _, docs = run_find(reg, db, find_cmd(MODEL, None, {"_id": 1}))
    assert len(docs) == len(DOCS)


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("field", HOSTILE_FIELDS)
def test_hostile_names_and_values_run_as_data(hreg, hostile, backend, field):
    db = hostile(backend)
    for i, value in enumerate(HOSTILE_VALUES, 1):
        _, docs = run_find(hreg, db, find_cmd(MODEL, {field: value}))
        assert docs == [DOC[i]]
    _, docs = run_find(hreg, db, find_cmd(MODEL, {field: {"$in": HOSTILE_VALUES[:2]}, "_id": {"$ne": 0}}))
    assert by_id(docs) == [DOC[1], DOC[2]]
    _, docs = run_find(hreg, db, find_cmd(MODEL, {field: {"$regex": "^%"}}, {field: 1}))
    assert docs == [{"_id": 3, field: "%"}]
    sentinel_intact(hreg, db)


@pytest.mark.parametrize("backend", BACKENDS)
def test_presence_tests_take_the_key_as_data(hreg, hostile, backend):
    db = hostile(backend)
    # The key is bound and compared byte for byte: no wildcard, no quote break-out.
    _, docs = run_find(hreg, db, find_cmd(MODEL, {"quote'name": None}))
    assert docs == [DOC[100]]
    _, docs = run_find(hreg, db, find_cmd(MODEL, {"pct%_?name": {"$exists": False}}))
    assert by_id(docs) == [DOC[100], DOC[101]]
    _, docs = run_find(hreg, db, find_cmd(MODEL, {"QUOTE'NAME": {"$exists": True}}, {"_id": 1}))
    assert docs == []
    sentinel_intact(hreg, db)


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize(("path", "ids"), [
    ("meta.it's", [100]),
    ("meta.a') OR ('1'='1", [100]),
    ("meta.a b.$c", [101]),
    ("meta.') OR 1=1 --", []),
])
def test_json_path_segments_run_as_data(hreg, hostile, backend, path, ids):
    db = hostile(backend)
    _, docs = run_find(hreg, db, find_cmd(MODEL, {path: {"$exists": True}}, {"_id": 1}))
    assert sorted(d["_id"] for d in docs) == ids
    sentinel_intact(hreg, db)


@pytest.mark.parametrize("backend", BACKENDS)
def test_nul_bytes(hreg, hostile, backend):
    db = hostile(backend)
    with pytest.raises(RuntimeError) as err:
        hreg.dialect_translate(backend, find_cmd(MODEL, {"we\x00ird": 1}))
    assert str(err.value) == "标识符含 NUL 字符，无法安全引用：拒绝生成 SQL"
    out = hreg.dialect_translate(backend, find_cmd(MODEL, {"quote'name": "a\x00b"}))
    if backend == "postgres":
        # PostgreSQL text cannot hold NUL: the driver refuses the value.
        with pytest.raises(Exception, match="NUL"):
            db.rows(out["stmts"][0])
    else:
        assert db.rows(out["stmts"][0]) == []
    sentinel_intact(hreg, db)


@pytest.mark.parametrize(("backend", "length", "message"), [
    ("postgres", 64, "标识符 {} 超出后端 postgres 的长度上限 63：服务器会截断或拒绝它，拒绝生成 SQL"),
    ("mysql", 65, "标识符 {} 超出后端 mysql 的长度上限 64：服务器会截断或拒绝它，拒绝生成 SQL"),
])
def test_names_the_server_would_cut_are_refused(hreg, backend, length, message):
    name = "n" * length
    with pytest.raises(RuntimeError) as err:
        hreg.dialect_translate(backend, find_cmd(MODEL, {name: 1}))
    assert str(err.value) == message.format(name)
    # At the limit the name is kept whole (MySQL counts characters, not bytes).
    hreg.dialect_translate(backend, find_cmd(MODEL, {"é" * (length - 1) if backend == "mysql" else name[1:]: 1}))


def test_long_names_run_on_sqlite(reg, databases):
    db = databases("sqlite")
    long_name = "f" * 300
    model = {"name": "Long", "collection": table_name("long") + "t" * 200, "timestamps": False,
             "fields": {"_id": "int", long_name: "string"}}
    db.create_model(model)
    db.load(model, [{"_id": 1, long_name: "v"}])
    reg.register(model)
    _, docs = run_find(reg, db, find_cmd(model, {long_name: "v"}))
    assert docs == [{"_id": 1, long_name: "v"}]
