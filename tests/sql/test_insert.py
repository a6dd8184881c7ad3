"""insertOne and insertMany on the three real backends: every document comes
back through the read path exactly as written, with its "__present" list."""
import pytest

from sqlkit import BACKENDS, ITEMS, run_write, stored_docs, table_name, write_cmd

BIG, SMALL = 2**63 - 1, -(2**63)
DOCS = [
    {"_id": 1, "name": "Zoë 🎉 李雷", "email": "z@x", "n": BIG, "x": -1.25, "ok": True,
     "tags": ["a", 1, None, {"k": "é"}, BIG], "meta": {"deep": {"big": BIG, "neg": SMALL, "f": 0.1}, "arr": []}},
    # Nulls are values the document has; JSON columns hold them as SQL NULL.
    {"_id": 2, "name": None, "email": None, "n": None, "ok": None, "tags": None, "meta": None},
    {"_id": 3},
    {"_id": 4, "name": "", "n": SMALL, "x": 1e300, "ok": False, "tags": [], "meta": {}},
    {"_id": 5, "x": 2.0, "meta": {"s": "o'hara \\ \"q\"", "n": None}, "tags": [[1, [2]], "x"]},
]


@pytest.mark.parametrize("kind", ["insertOne", "insertMany"])
def test_documents_come_back_as_written(store, kind):
    if kind == "insertOne":
        for doc in DOCS:
            out, returned = store.write("insertOne", doc=doc)
            assert (len(out["stmts"]), returned) == (1, [])
    else:
        store.write("insertMany", docs=DOCS)
    assert store.stored() == DOCS
    # Missing and null stay apart: each list names exactly the document's keys.
    assert store.present_keys() == store.keys_of(DOCS)
    assert [d["_id"] for d in store.stored({"name": None})] == [2]
    assert [d["_id"] for d in store.stored({"name": {"$exists": False}})] == [3, 5]


UNDECLARED = "SQL 后端无法写入未声明字段 \"{}\"（表中没有对应列）：请在 schema 的 fields 中声明该字段，拒绝静默丢弃"
DOTTED = "SQL 后端不支持写入嵌套路径 \"{}\"（点号字段无法按文档语义写入列）：拒绝静默丢弃"


@pytest.mark.parametrize(("kind", "args", "message"), [
    ("insertOne", {"doc": {"_id": 1, "name": "a", "extra": 1}}, UNDECLARED.format("extra")),
    ("insertOne", {"doc": {"_id": 1, "createdBy": "u1"}}, UNDECLARED.format("createdBy")),
    ("insertOne", {"doc": {"_id": 1, "__present": ",x,"}}, UNDECLARED.format("__present")),
    ("insertOne", {"doc": {"_id": 1, "meta.a": 2}}, DOTTED.format("meta.a")),
    # one document of a batch is enough: no row of it is written
    ("insertMany", {"docs": [{"_id": 1, "name": "a"}, {"_id": 2, "extra": None}]}, UNDECLARED.format("extra")),
    ("insertMany", {"docs": [{"_id": 1}, {"_id": 2, "extra": 1}], "upsertById": True}, UNDECLARED.format("extra")),
])
def test_keys_without_a_column_are_refused_not_dropped(store, kind, args, message):
    with pytest.raises(RuntimeError) as err:
        store.write(kind, **args)
    assert str(err.value) == message
    assert store.stored() == []


POST = {"name": "Post", "collection": "posts", "timestamps": False,
        "fields": {"_id": "int", "title": "string", "n": "int", "tags": "array"}}


@pytest.fixture
def posts(reg):
    reg.register(POST)
    return reg


def test_statement_forms(posts):
    one = posts.dialect_translate("postgres", write_cmd(POST, "insertOne", doc={"_id": 7, "title": "t", "n": None}))
    assert one == {"backend": "postgres", "stmts": [{
        "isWrite": True, "params": [7, "t", ",_id,n,title,"], "returning": [], "rowShape": None,
        "text": 'INSERT INTO "posts" ("_id", "title", "__present") VALUES ($1, $2, $3)',
    }], "unsupported": [], "warnings": []}
    # Every row binds every column: a missing value is null, and the JSON
    # column gets JSON text.
    many = posts.dialect_translate("mysql", write_cmd(POST, "insertMany", docs=[{"_id": 1, "n": 1},
                                                                               {"_id": 2, "n": 2, "tags": ["a"]}]))
    (stmt,) = many["stmts"]
    assert stmt["text"] == "INSERT INTO `posts` (`_id`, `n`, `tags`, `__present`) VALUES (?, ?, ?, ?), (?, ?, ?, ?)"
    assert stmt["params"] == [1, 1, None, ",_id,n,", 2, 2, '["a"]', ",_id,n,tags,"]


NO_ID = "{} 的文档缺少 _id（该模型的 _id 不由数据库生成）：拒绝写入没有 _id 的行"


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize(("kind", "args"), [
    ("insertOne", {"doc": {}}),
    ("insertOne", {"doc": {"_id": None}}),
    ("insertOne", {"doc": {"name": "a"}}),
    ("insertMany", {"docs": [{"_id": 1}, {"name": "b"}]}),
    ("insertMany", {"docs": [{"_id": None, "name": "b"}], "upsertById": True}),
])
def test_a_document_without_an_id_is_refused(store, backend, kind, args):
    """A row without "_id" would be a document no id condition reaches
    again; only a database-assigned id makes one."""
    with pytest.raises(RuntimeError) as err:
        store.write(kind, **args)
    assert str(err.value) == NO_ID.format(kind)
    assert store.stored() == []


@pytest.mark.parametrize(("cmd", "message"), [
    ({"kind": "insertMany", "docs": []}, "insertMany 无文档"),
    ({"kind": "insertMany"}, "insertMany 无文档"),
    ({"kind": "insertMany", "docs": {"_id": 1}}, "insertMany 无文档"),
    ({"kind": "insertMany", "docs": [{}, {"n": None}]}, "insertMany 无标量可写字段"),
    ({"kind": "insertOne", "doc": {"n": 1}}, NO_ID.format("insertOne")),
    ({"kind": "insertOne", "doc": {"title": {"a": 1}}}, "字段 \"title\" 是标量列，无法写入数组或对象值：拒绝翻译"),
    ({"kind": "insertOne", "doc": {"_id": [1]}}, "字段 \"_id\" 是标量列，无法写入数组或对象值：拒绝翻译"),
    ({"kind": "upsertMany", "docs": [{}]}, "translate: 未支持的命令 kind = upsertMany"),
])
def test_refusals(posts, cmd, message):
    with pytest.raises(RuntimeError) as err:
        posts.dialect_translate("sqlite", {"collection": "posts", "source": "default", **cmd})
    assert str(err.value) == message


def test_a_key_with_a_comma_cannot_be_listed(reg):
    reg.register({"name": "C", "collection": "c", "timestamps": False, "fields": {"a,b": "string"}})
    with pytest.raises(RuntimeError) as err:
        reg.dialect_translate("sqlite", {"kind": "insertOne", "collection": "c", "doc": {"_id": 1, "a,b": 1}})
    assert str(err.value) == "字段 \"a,b\" 含逗号：__present 列无法精确记录其存在性，拒绝写入"
    # Absent, it is not listed and needs no framing.
    reg.dialect_translate("sqlite", {"kind": "insertOne", "collection": "c", "doc": {"_id": 1}})


AUTO = {"name": "Auto", "collection": table_name("auto"), "timestamps": False,
        "fields": {"_id": {"type": "int", "strategy": "autoincrement"}, "name": "string"}}


@pytest.mark.parametrize("backend", BACKENDS)
def test_autoincrement_ids_come_back(reg, databases, backend):
    db = databases(backend)
    db.create_model(AUTO, keyed=True)
    reg.register(AUTO)
    out = reg.dialect_translate(backend, write_cmd(AUTO, "insertOne", doc={"name": "a"}))
    (stmt,) = out["stmts"]
    with db.transaction():
        rows = db.rows(stmt)
        new_id = rows[0]["_id"] if backend != "mysql" else db.last_insert_id()
    # RETURNING where the backend has it; MySQL hands the id to its driver.
    assert stmt["text"].endswith(' RETURNING "_id"') == (backend != "mysql")
    assert stmt["returning"] == []
    # With nothing writable the row still gets its key list: the database's id.
    empty = reg.dialect_translate(backend, write_cmd(AUTO, "insertOne", doc={"_id": None}))["stmts"][0]
    assert empty["params"] == [",_id,"]
    run_write(reg, db, write_cmd(AUTO, "insertOne", doc={"_id": None}))
    docs = stored_docs(reg, db, AUTO)
    assert docs == [{"_id": new_id, "name": "a"}, {"_id": new_id + 1}]
    # The stored documents have the id the database gave them.
    assert stored_docs(reg, db, AUTO, {"_id": {"$exists": True}}) == docs


def test_upsert_by_id_replaces_the_whole_row(store):
    store.reset([{"_id": 1, "name": "a", "email": "a@x", "n": 5, "tags": ["t"]}, {"_id": 2, "email": "b@x"}])
    docs = [{"_id": 1, "name": "b"}, {"_id": 3, "n": 1, "meta": {"k": 1}}]
    out, _ = store.write("insertMany", docs=docs, upsertById=True)
    # What the old row had and the new one lacks is gone, not merged in.
    assert store.stored() == [{"_id": 1, "name": "b"}, {"_id": 2, "email": "b@x"}, {"_id": 3, "n": 1, "meta": {"k": 1}}]
    assert store.present_keys() == {1: ["_id", "name"], 2: ["_id", "email"], 3: ["_id", "meta", "n"]}
    texts = [stmt["text"] for stmt in out["stmts"]]
    if store.db.name == "mysql":
        # an UPDATE joined on "_id", then an INSERT of the documents not stored
        table = f"`{ITEMS['collection']}`"
        rows = ("(SELECT ? AS `_id`, ? AS `meta`, ? AS `n`, ? AS `name`, ? AS `__present` "
                "UNION ALL SELECT ?, ?, ?, ?, ?) AS n")
        assert texts == [
            f"UPDATE {table} AS t JOIN {rows} ON t.`_id` = n.`_id` SET t.`meta` = n.`meta`, t.`n` = n.`n`, "
            "t.`name` = n.`name`, t.`__present` = n.`__present`, t.`email` = NULL, t.`ok` = NULL, t.`tags` = NULL, "
            "t.`x` = NULL",
            f"INSERT INTO {table} (`_id`, `meta`, `n`, `name`, `__present`) SELECT n.`_id`, n.`meta`, n.`n`, "
            f"n.`name`, n.`__present` FROM {rows} WHERE NOT EXISTS (SELECT 1 FROM {table} AS t "
            "WHERE t.`_id` = n.`_id`)"]
        assert out["stmts"][0]["params"] == out["stmts"][1]["params"] == [
            1, None, None, "b", ",_id,name,", 3, '{"k":1}', 1, None, ",_id,meta,n,"]
    else:
        (text,) = texts
        assert text.startswith("INSERT INTO ")
        assert text.endswith(' ON CONFLICT ("_id") DO UPDATE SET "meta" = EXCLUDED."meta", "n" = EXCLUDED."n", '
                             '"name" = EXCLUDED."name", "__present" = EXCLUDED."__present", "email" = NULL, '
                             '"ok" = NULL, "tags" = NULL, "x" = NULL')


def test_upsert_by_id_never_replaces_another_document(store):
    # A clash on another unique key is an error, as in the document
    # database; it never removes or rewrites the row that holds the key
    # (MySQL's ON DUPLICATE KEY UPDATE would answer it by updating that row).
    store.reset([{"_id": 1, "email": "a@x"}, {"_id": 2, "email": "b@x"}])
    with pytest.raises(Exception, match="(?i)unique|duplicate entry"):
        store.write("insertMany", docs=[{"_id": 1, "name": "c"}, {"_id": 9, "email": "b@x"}], upsertById=True)
    assert store.stored() == [{"_id": 1, "email": "a@x"}, {"_id": 2, "email": "b@x"}]


@pytest.mark.parametrize("backend", BACKENDS)
def test_upsert_by_id_refuses_one_id_twice(reg, backend):
    # the row's final state would differ by backend: an error, the last
    # document, or either one
    reg.register(ITEMS)
    docs = [{"_id": 1, "name": "a"}, {"_id": 2}, {"_id": 1, "name": "b"}]
    with pytest.raises(RuntimeError) as err:
        reg.dialect_translate(backend, write_cmd(ITEMS, "insertMany", docs=docs, upsertById=True))
    assert str(err.value) == "insertMany（upsertById）中 _id 1 出现多次：同一行无法在一次写入中替换两次，拒绝翻译"
    # a plain insert leaves the clash to the primary key
    assert len(reg.dialect_translate(backend, write_cmd(ITEMS, "insertMany", docs=docs))["stmts"]) == 1


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("doc, message", [
    ({"_id": 1, "name": 5}, "字段 \"name\" 声明为 string 类型，不能写入 5：拒绝翻译"),
    ({"_id": 1, "n": 2.5}, "字段 \"n\" 是整数列，不能写入非整数 2.5（后端会舍入）：拒绝翻译"),
    ({"_id": "1"}, "字段 \"_id\" 声明为 int 类型，不能写入 \"1\"：拒绝翻译"),
])
def test_values_of_another_kind_than_the_column_are_refused(reg, backend, doc, message):
    reg.register(ITEMS)
    with pytest.raises(RuntimeError) as err:
        reg.dialect_translate(backend, write_cmd(ITEMS, "insertOne", doc=doc))
    assert str(err.value) == message
    # an integral double fits an integer column
    assert reg.dialect_translate(backend, write_cmd(ITEMS, "insertOne", doc={"_id": 1, "n": 2.0}))["stmts"]
