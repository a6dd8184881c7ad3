"""Hostile identifiers and values in writes on the three real backends: each
is stored and read back as data or refused, and nothing else ever runs (a
sentinel table keeps its row)."""
import pytest

from sqlkit import BACKENDS, HOSTILE_FIELDS, HOSTILE_VALUES, by_id, run_write, stored_docs, table_name, write_cmd

MODEL = {
    "name": "HostileWrite",
    "collection": table_name("hw") + "\"q`b';--",
    "timestamps": False,
    "fields": {"_id": "int", "meta": "object", **{f: "string" for f in HOSTILE_FIELDS}},
}
SENTINEL = {"name": "WriteSentinel", "collection": table_name("wsentinel"), "timestamps": False,
            "fields": {"_id": "int"}}

DOCS = [{"_id": i, **{f: v for f in HOSTILE_FIELDS}} for i, v in enumerate(HOSTILE_VALUES, 1)]
DOCS.append({"_id": 100, "meta": {"it's": "'; DROP TABLE s; --", 'a"b': {"$c": "?"}, "%": None}})


@pytest.fixture(scope="module")
def hostile(databases):
    ready = {}

    def get(backend):
        if backend not in ready:
            db = databases(backend)
            db.create_model(MODEL, keyed=True)
            db.create_model(SENTINEL)
            db.load(SENTINEL, [{"_id": 1}])
            ready[backend] = db
        db = ready[backend]
        db.clear(MODEL)
        return db

    return get


@pytest.fixture
def hreg(reg):
    reg.register(MODEL)
    reg.register(SENTINEL)
    return reg


def write(reg, db, kind, **args):
    return run_write(reg, db, write_cmd(MODEL, kind, **args))


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("field", HOSTILE_FIELDS)
def test_hostile_names_and_values_are_written_as_data(hreg, hostile, backend, field):
    db = hostile(backend)
    write(hreg, db, "insertMany", docs=DOCS[:-1])
    write(hreg, db, "insertOne", doc=DOCS[-1])
    expected = {d["_id"]: dict(d) for d in DOCS}
    assert stored_docs(hreg, db, MODEL) == by_id(expected.values())

    # The key removed from and added to "__present" is bound, never spliced.
    other = HOSTILE_FIELDS[(HOSTILE_FIELDS.index(field) + 1) % len(HOSTILE_FIELDS)]
    value = HOSTILE_VALUES[0]
    write(hreg, db, "updateMany", filter={field: value}, update={"$unset": {field: ""}, "$set": {"meta": {field: value}}})
    expected[1].pop(field)
    expected[1]["meta"] = {field: value}
    _, returned = write(hreg, db, "findOneAndUpdate", filter={other: HOSTILE_VALUES[1]},
                        update={"$set": {field: HOSTILE_VALUES[2]}})
    expected[2][field] = HOSTILE_VALUES[2]
    assert returned == [expected[2]]
    _, returned = write(hreg, db, "findOneAndUpdate", filter={"_id": 200},
                        update={"$set": {field: value}, "$setOnInsert": {other: HOSTILE_VALUES[3]}},
                        options={"upsert": True})
    expected[200] = {"_id": 200, field: value, other: HOSTILE_VALUES[3]}
    assert returned == [expected[200]]
    assert stored_docs(hreg, db, MODEL) == by_id(expected.values())
    assert stored_docs(hreg, db, MODEL, {field: {"$exists": False}}) == by_id([expected[1], expected[100]])

    write(hreg, db, "deleteMany", filter={field: HOSTILE_VALUES[4]})
    expected.pop(5)
    assert stored_docs(hreg, db, MODEL) == by_id(expected.values())
    assert stored_docs(hreg, db, SENTINEL) == [{"_id": 1}]


@pytest.mark.parametrize(("doc", "update", "message"), [
    ({"_id": 1, "a,b": 1}, None, "字段 \"a,b\" 含逗号：__present 列无法精确记录其存在性，拒绝写入"),
    (None, {"$set": {"a,b": "x"}}, "字段 \"a,b\" 含逗号：__present 列无法精确记录其存在性，拒绝写入"),
    (None, {"$unset": {"a,b": ""}}, "字段 \"a,b\" 含逗号：__present 列无法精确记录其存在性，拒绝写入"),
    ({"_id": 1, "n\x00ul": "x"}, None, "标识符含 NUL 字符，无法安全引用：拒绝生成 SQL"),
    (None, {"$set": {"n\x00ul": "x"}}, "标识符含 NUL 字符，无法安全引用：拒绝生成 SQL"),
])
def test_names_that_cannot_be_written_safely_are_refused(reg, doc, update, message):
    reg.register({"name": "Odd", "collection": "odd", "timestamps": False,
                  "fields": {"_id": "int", "a,b": "string", "n\x00ul": "string"}})
    cmd = {"collection": "odd", "source": "default"}
    cmd.update({"kind": "insertOne", "doc": doc} if doc else {"kind": "updateMany", "filter": {"_id": 1},
                                                               "update": update})
    for backend in BACKENDS:
        with pytest.raises(RuntimeError) as err:
            reg.dialect_translate(backend, cmd)
        assert str(err.value) == message
