"""Upserts (findOneAndUpdate with "upsert") on the three real backends,
against mingo: the insert and the update path, the document handed back
before or after, and the "__present" list of an upserted row."""
import pytest

from sqlkit import BACKENDS, ITEMS, by_id, run_write, stored_docs, table_name, write_cmd

DOCS = [
    {"_id": 1, "name": "a", "email": "a@x", "n": 5, "tags": ["t"], "meta": {"k": 1}},
    {"_id": 2, "email": "b@x", "n": None},
]

UPSERTS = [
    # Insert path: the key pair, $setOnInsert, $set and $inc make the row.
    ({"email": "new@x"}, {"$set": {"name": "n", "ok": False}, "$setOnInsert": {"_id": 9, "tags": ["é"]},
                          "$inc": {"n": 3}}, "after"),
    ({"email": "new@x"}, {"$set": {"meta": {"a": None}}, "$setOnInsert": {"_id": 9}, "$unset": {"x": ""}}, "before"),
    ({"_id": 9}, {"$set": {"name": "by id"}, "$setOnInsert": {"email": "i@x"}}, "after"),
    # Update path: $inc and $unset take part, $setOnInsert does not.
    ({"email": "a@x"}, {"$set": {"ok": True}, "$inc": {"n": 2}, "$unset": {"tags": "", "meta": ""},
                        "$setOnInsert": {"_id": 9, "name": "never"}}, "after"),
    ({"email": "a@x"}, {"$set": {"name": "b"}, "$setOnInsert": {"_id": 9}}, "before"),
    ({"_id": 2}, {"$set": {"name": "two", "email": "b@x"}, "$unset": {"n": ""}}, "after"),
    # The planner's shape: the id branch first, then each unique index.
    ({"$or": [{"_id": 1}, {"email": "a@x"}]}, {"$set": {"email": "a@x", "x": 0.5}}, "after"),
    ({"$or": [{"_id": 7}, {"email": "q@x"}]}, {"$set": {"email": "q@x", "name": "q"}, "$setOnInsert": {"_id": 7}},
     "after"),
    # A null set is stored as null on both paths.
    ({"email": "z@x"}, {"$set": {"name": None, "tags": None}, "$setOnInsert": {"_id": 8, "x": None}}, "after"),
    ({"email": "a@x"}, {"$set": {"name": None, "meta": None}, "$setOnInsert": {"_id": 9}}, "after"),
]


@pytest.fixture(scope="module")
def want(oracle):
    cmds = [write_cmd(ITEMS, "findOneAndUpdate", filter=f, update=u, options={"upsert": True, "returnDocument": r})
            for f, u, r in UPSERTS]
    return oracle({ITEMS["collection"]: DOCS}, cmds)


@pytest.mark.parametrize(("i", "filt", "update", "returns"),
                         [pytest.param(i, *case, id=f"upsert{i}") for i, case in enumerate(UPSERTS)])
def test_upserts_match_the_document_database(store, want, i, filt, update, returns):
    store.reset(DOCS)
    _, returned = store.write("findOneAndUpdate", filter=filt, update=update,
                              options={"upsert": True, "returnDocument": returns})
    answer = want[i]
    assert returned == ([answer["returned"]] if answer["returned"] is not None else [])
    assert store.stored() == by_id(answer["docs"])
    assert store.present_keys() == store.keys_of(answer["docs"])


def test_an_upserted_row_answers_presence_tests(store):
    store.write("findOneAndUpdate", filter={"email": "e@x"}, update={"$set": {"name": "e"}, "$setOnInsert": {"_id": 1}},
                options={"upsert": True})
    for filt, ids in [({"name": {"$exists": True}}, [1]), ({"n": {"$exists": False}}, [1]), ({"n": None}, []),
                      ({"email": {"$exists": True}, "_id": {"$exists": True}}, [1])]:
        assert [d["_id"] for d in store.stored(filt)] == ids


def test_an_insert_that_clashes_on_another_key_never_rewrites_that_row(store):
    # The key names no row, but the document's "_id" is another row's: an
    # error, as in the document database, and that row stays as it was
    # (MySQL's ON DUPLICATE KEY UPDATE would have updated it).
    store.reset(DOCS)
    with pytest.raises(Exception, match="(?i)unique|duplicate entry"):
        store.write("findOneAndUpdate", filter={"email": "new@x"},
                    update={"$set": {"name": "z"}, "$setOnInsert": {"_id": 1}}, options={"upsert": True})
    assert store.stored() == by_id(DOCS)


NS_MODEL = {**ITEMS, "name": "NsItem", "collection": table_name("ns_items")}


@pytest.mark.parametrize("backend", BACKENDS)
def test_upsert_into_a_namespaced_table(reg, databases, backend):
    # The conflict update reads columns through the qualified table name.
    db = databases(backend)
    db.create_model(NS_MODEL, ns=db.namespace, keyed=True)
    reg.register(NS_MODEL)
    cmd = write_cmd(NS_MODEL, "findOneAndUpdate", namespace=db.namespace, filter={"_id": 1},
                    update={"$inc": {"n": 1}, "$set": {"name": "a"}}, options={"upsert": True})
    _, first = run_write(reg, db, cmd)
    _, second = run_write(reg, db, cmd)
    assert (first, second) == ([{"_id": 1, "n": 1, "name": "a"}], [{"_id": 1, "n": 2, "name": "a"}])
    assert stored_docs(reg, db, NS_MODEL, ns=db.namespace) == [{"_id": 1, "n": 2, "name": "a"}]


POST = {"name": "Post", "collection": "posts", "timestamps": False,
        "fields": {"_id": "int", "email": "string", "name": "string", "n": "int", "tags": "array"}}


@pytest.fixture
def posts(reg):
    reg.register(POST)
    return reg


def upsert(reg, backend, filt, update, before=False):
    options = {"upsert": True, "returnDocument": "before" if before else "after"}
    return reg.dialect_translate(backend, write_cmd(POST, "findOneAndUpdate", filter=filt, update=update,
                                                    options=options))["stmts"]


def test_statement_forms(posts):
    (stmt,) = upsert(posts, "postgres", {"$or": [{"email": "e"}, {"_id": 3}]},
                     {"$set": {"name": "z"}, "$setOnInsert": {"_id": 3}})
    # Only the first branch names the conflict; the insert lists its keys.
    assert stmt["text"] == (
        'INSERT INTO "posts" ("email", "_id", "name", "__present") VALUES ($1, $2, $3, $4) ON CONFLICT ("email") '
        'DO UPDATE SET "name" = $5, "__present" = COALESCE(NULLIF(REPLACE(COALESCE(NULLIF("posts"."__present", '
        "',,'), ','), $6, ',') || $7, ','), ',,') RETURNING \"_id\", \"email\", \"n\", \"name\", \"tags\", \"__present\"")
    assert stmt["params"] == ["e", 3, "z", ",_id,email,name,", "z", ",name,", "name,"]
    # MySQL's ON DUPLICATE KEY UPDATE would answer a clash on any unique key:
    # the key's row is updated, the document inserted only when there is
    # none, and the row read back by its key, which the update cannot change.
    change, insert, read = upsert(posts, "mysql", {"email": "e"}, {"$inc": {"n": 1}, "$setOnInsert": {"_id": 3}})
    assert (change["text"], change["params"], change["isWrite"]) == (
        "UPDATE `posts` AS t SET `n` = COALESCE(`n`, 0) + ?, `__present` = COALESCE(NULLIF(CONCAT(REPLACE(COALESCE("
        "NULLIF(`__present`, ',,'), ','), ?, ','), ?), ','), ',,') WHERE t.`email` = ?", [1, ",n,", "n,", "e"], True)
    assert (insert["text"], insert["params"], insert["isWrite"]) == (
        "INSERT INTO `posts` (`email`, `_id`, `n`, `__present`) SELECT ?, ?, ?, ? FROM DUAL WHERE NOT EXISTS "
        "(SELECT 1 FROM `posts` AS t WHERE t.`email` = ?)", ["e", 3, 1, ",_id,email,n,", "e"], True)
    assert (read["text"], read["params"], read["isWrite"]) == (
        "SELECT t.`_id`, t.`email`, t.`n`, t.`name`, t.`tags`, t.`__present` FROM `posts` t WHERE t.`email` = ?",
        ["e"], False)
    read, change, insert = upsert(posts, "mysql", {"email": "e"}, {"$inc": {"n": 1}, "$setOnInsert": {"_id": 3}},
                                  before=True)
    assert read["text"].endswith(" FROM `posts` t WHERE t.`email` = ? FOR UPDATE") and read["rowShape"] is not None
    assert (change["text"][:6], insert["text"][:6]) == ("UPDATE", "INSERT")
    # Before: the row as it was (none after an insert), then the write.
    read, write = upsert(posts, "sqlite", {"email": "e"}, {"$set": {"name": "z"}, "$setOnInsert": {"_id": 3}},
                         before=True)
    assert read["text"].endswith(' FROM "posts" t WHERE t."email" = ?') and read["rowShape"] is not None
    assert (write["isWrite"], write["returning"], write["rowShape"]) == (True, [], None)


# Updates and inserts alike refuse a key that has no column.
UNDECLARED_EXTRA = "SQL 后端无法写入未声明字段 \"extra\"（表中没有对应列）：请在 schema 的 fields 中声明该字段，拒绝静默丢弃"


@pytest.mark.parametrize(("filt", "update", "message"), [
    ([{"email": "e"}], {"$set": {"name": "z"}}, "upsert 需要条件对象"),
    ({"email": {"$in": ["e"]}}, {"$set": {"name": "z"}}, "upsert 条件 email 需为等值（唯一键）条件"),
    ({"email": None}, {"$set": {"name": "z"}}, "upsert 条件 email 需为等值（唯一键）条件"),
    ({"$and": [{"email": "e"}]}, {"$set": {"name": "z"}}, "upsert 需要唯一键条件（_id 或 unique 索引字段）"),
    ({"tags": ["a"]}, {"$set": {"name": "z"}}, "upsert 需要唯一键条件（_id 或 unique 索引字段）"),
    ({}, {"$set": {"name": "z"}}, "upsert 需要唯一键条件（_id 或 unique 索引字段）"),
    # What the conflict cannot take into account would be overridden.
    ({"email": "e", "n": {"$gt": 1}}, {"$set": {"name": "z"}}, "upsert 条件 n 需为等值（唯一键）条件"),
    ({"email": "e", "$and": [{"n": 1}]}, {"$set": {"name": "z"}},
     "upsert 条件中的 $and 不参与冲突判定：冲突时的更新会越过它，拒绝静默放宽"),
    ({"email": "e", "tags": ["a"]}, {"$set": {"name": "z"}},
     "upsert 条件中的 tags 不参与冲突判定：冲突时的更新会越过它，拒绝静默放宽"),
    ({"$or": [{"email": "e"}], "n": 1}, {"$set": {"name": "z"}},
     "upsert 条件中的 n 不参与冲突判定：冲突时的更新会越过它，拒绝静默放宽"),
    # The key the conflict is about cannot change.
    ({"email": "e"}, {"$set": {"email": "f"}}, "upsert 会改变冲突键字段 \"email\"：SQL 的冲突判定无法如实执行，拒绝翻译"),
    ({"email": "e"}, {"$setOnInsert": {"email": "f"}, "$set": {"name": "z"}},
     "upsert 会改变冲突键字段 \"email\"：SQL 的冲突判定无法如实执行，拒绝翻译"),
    ({"n": 1}, {"$inc": {"n": 1}}, "upsert 会改变冲突键字段 \"n\"：SQL 的冲突判定无法如实执行，拒绝翻译"),
    ({"email": "e"}, {"$unset": {"email": ""}}, "upsert 会改变冲突键字段 \"email\"：SQL 的冲突判定无法如实执行，拒绝翻译"),
    ({"email": "e"}, {"$setOnInsert": {"_id": 1}}, "upsert 无冲突更新字段"),
    ({"email": "e"}, {}, "没有提供要更新的字段"),
    ({"email": "e"}, {"$set": {"name": "z", "extra": 1}}, UNDECLARED_EXTRA),
    ({"extra": "e"}, {"$set": {"name": "z"}}, UNDECLARED_EXTRA),
    ({"email": "e"}, {"$set": {"_id": 2}}, "update 不能修改 _id（文档 id 不可变）：拒绝翻译"),
    # the row it may insert would have no id
    ({"email": "e"}, {"$set": {"name": "z"}},
     "upsert 插入的文档缺少 _id：请在条件或 $setOnInsert 中提供 _id（该模型的 _id 不由数据库生成）"),
])
def test_refusals(posts, filt, update, message):
    for backend in BACKENDS:
        with pytest.raises(RuntimeError) as err:
            upsert(posts, backend, filt, update)
        assert str(err.value) == message
