"""updateMany and findOneAndUpdate on the three real backends, against the
same writes applied by mingo: the stored documents, the document handed back
and the "__present" lists must all match."""
import pytest

from sqlkit import BACKENDS, ITEMS, by_id, write_cmd

DOCS = [
    {"_id": 1, "name": "a", "email": "a@x", "n": 5, "x": 1.5, "ok": True, "tags": ["t"], "meta": {"k": 1}},
    {"_id": 2, "name": "a", "n": None, "tags": None},
    {"_id": 3, "name": "b", "n": 7, "ok": False, "meta": {}},
    {"_id": 4},
]

UPDATE_MANY = [
    ({"name": "a"}, {"$set": {"name": "é 🎉", "ok": False}}),
    ({"_id": {"$in": [1, 3, 4]}}, {"$inc": {"n": 2, "x": -0.5}}),
    ({"_id": {"$gte": 1}}, {"$unset": {"tags": "", "email": "", "absent": ""}}),
    ({"_id": {"$lte": 2}}, {"$set": {"tags": ["q", 1, None], "meta": {"z": {"y": None}}}}),
    ({"ok": {"$exists": False}}, {"$set": {"n": 2**53 - 1}, "$unset": {"name": ""}}),
    ({"meta": {"$exists": True}}, {"$inc": {"n": -1}, "$set": {"name": "m"}, "$unset": {"meta": 1}}),
    ({"$or": [{"n": {"$gt": 6}}, {"name": "a"}]}, {"$set": {"x": 2.5}, "$setOnInsert": {"name": "never"}}),
    ({"name": {"$regex": "^b"}}, {"$set": {"name": "c"}, "$unset": {"name2": ""}}),
    # a null in a command's $set is stored as null, as the document database
    # stores it (the planner drops nulls from update data before that)
    ({"_id": {"$in": [1, 4]}}, {"$set": {"name": None, "tags": None, "meta": None}, "$inc": {"n": 1}}),
]

FIND_ONE = [
    # Several rows match: only the first (by "_id") is written.
    ({"name": "a"}, {"$set": {"ok": False}}, "after"),
    ({"name": "a"}, {"$inc": {"n": 1}}, "before"),
    # The update changes the very field the filter names.
    ({"name": "b"}, {"$set": {"name": "c"}, "$unset": {"meta": ""}}, "after"),
    ({"n": {"$gt": 6}}, {"$inc": {"n": -5}}, "after"),
    ({"email": "a@x"}, {"$unset": {"email": ""}, "$set": {"tags": []}}, "before"),
    ({}, {"$set": {"x": 0.25}}, "after"),
    # No match: nothing is written and nothing comes back.
    ({"name": "zz"}, {"$set": {"n": 1}}, "after"),
    ({"name": "zz"}, {"$set": {"n": 1}}, "before"),
    ({"name": "b"}, {"$set": {"ok": None, "email": None}}, "after"),
]


def cases(name, table):
    return [pytest.param(i, *case, id=f"{name}{i}") for i, case in enumerate(table)]


@pytest.fixture(scope="module")
def want(oracle):
    """The document database's answer to every case, asked once."""
    cmds = [write_cmd(ITEMS, "updateMany", filter=f, update=u) for f, u in UPDATE_MANY]
    cmds += [write_cmd(ITEMS, "findOneAndUpdate", filter=f, update=u, options={"returnDocument": r})
             for f, u, r in FIND_ONE]
    answers = oracle({ITEMS["collection"]: DOCS}, cmds)
    return {"updateMany": answers[:len(UPDATE_MANY)], "findOneAndUpdate": answers[len(UPDATE_MANY):]}


def check_stored(store, docs):
    assert store.stored() == by_id(docs)
    # Each list names exactly the keys the document now has, each once.
    assert store.present_keys() == store.keys_of(docs)


@pytest.mark.parametrize(("i", "filt", "update"), cases("many", UPDATE_MANY))
def test_update_many_matches_the_document_database(store, want, i, filt, update):
    store.reset(DOCS)
    out, returned = store.write("updateMany", filter=filt, update=update)
    assert (len(out["stmts"]), returned) == (1, [])
    check_stored(store, want["updateMany"][i]["docs"])


@pytest.mark.parametrize(("i", "filt", "update", "returns"), cases("one", FIND_ONE))
def test_find_one_and_update_matches_the_document_database(store, want, i, filt, update, returns):
    store.reset(DOCS)
    _, returned = store.write("findOneAndUpdate", filter=filt, update=update, options={"returnDocument": returns})
    answer = want["findOneAndUpdate"][i]
    assert returned == ([answer["returned"]] if answer["returned"] is not None else [])
    check_stored(store, answer["docs"])


def test_present_lists_stay_exact_under_repeated_writes(store):
    store.reset([{"_id": 1}])
    # Rows whose list is empty, or missing (written by something else).
    table = store.db.qualified(ITEMS["collection"])
    store.db.insert(table, ["_id", "__present"], [2, ",,"])
    store.db.insert(table, ["_id"], [3])
    steps = [
        ({"_id": 1}, {"$set": {"name": "a"}}, {1: ",_id,name,", 2: ",,", 3: None}),
        ({"_id": 1}, {"$set": {"name": "b"}, "$inc": {"n": 1}}, {1: ",_id,n,name,", 2: ",,", 3: None}),
        ({"_id": 1}, {"$set": {"name": "c"}}, {1: ",_id,n,name,", 2: ",,", 3: None}),
        ({"_id": 1}, {"$unset": {"name": "", "n": ""}}, {1: ",_id,", 2: ",,", 3: None}),
        ({"_id": {"$gt": 1}}, {"$set": {"ok": True}}, {1: ",_id,", 2: ",ok,", 3: ",ok,"}),
        ({"_id": {"$gt": 1}}, {"$unset": {"ok": ""}}, {1: ",_id,", 2: ",,", 3: ",,"}),
    ]
    for filt, update, present in steps:
        store.write("updateMany", filter=filt, update=update)
        assert store.present() == present


def test_64_bit_integers(store):
    # Beyond the reach of a double, so checked here rather than against mingo.
    big, small = 2**63 - 1, -(2**63)
    store.reset([{"_id": 1, "n": big}, {"_id": 2, "n": small + 1}, {"_id": 3}])
    store.write("updateMany", filter={"_id": 1}, update={"$inc": {"n": -1}})
    store.write("updateMany", filter={"_id": 2}, update={"$inc": {"n": -1}})
    store.write("updateMany", filter={"_id": 3}, update={"$set": {"n": big, "meta": {"b": small}, "tags": [big]}})
    assert store.stored() == [{"_id": 1, "n": big - 1}, {"_id": 2, "n": small},
                              {"_id": 3, "n": big, "meta": {"b": small}, "tags": [big]}]


def test_nulls_in_update_data(store):
    # A null in $set is stored, and listed as present. $inc counts a null as
    # it counts a missing field, from zero (the document database refuses to
    # increment null).
    store.reset([{"_id": 1, "name": "a", "n": None}])
    store.write("updateMany", filter={"_id": 1}, update={"$set": {"name": None}, "$inc": {"n": 2}})
    assert store.stored() == [{"_id": 1, "name": None, "n": 2}]
    assert store.present_keys() == {1: ["_id", "n", "name"]}


POST = {"name": "Post", "collection": "posts", "timestamps": False,
        "fields": {"_id": "int", "a": "string", "b": "string", "n": "int", "ok": "bool", "meta": "object",
                   "tags": "array"}}


@pytest.fixture
def posts(reg):
    reg.register(POST)
    return reg


def test_update_many_text(posts):
    (stmt,) = posts.dialect_translate("postgres", write_cmd(POST, "updateMany", filter={"n": 3},
                                                            update={"$set": {"a": "x"}, "$unset": {"b": ""}}))["stmts"]
    # SET values first, then the present list's keys (bound, never spliced
    # into the text), then the WHERE values.
    assert stmt["text"] == (
        'UPDATE "posts" AS t SET "a" = $1, "b" = NULL, "__present" = COALESCE(NULLIF(REPLACE(REPLACE('
        "COALESCE(NULLIF(\"__present\", ',,'), ','), $2, ','), $3, ',') || $4, ','), ',,') WHERE t.\"n\" = $5")
    assert stmt["params"] == ["x", ",b,", ",a,", "a,", 3]
    assert (stmt["isWrite"], stmt["rowShape"], stmt["returning"]) == (True, None, [])


@pytest.mark.parametrize(("backend", "before", "forms"), [
    # (isWrite, has a row shape, returning) of each statement, in order.
    ("postgres", False, [(True, True, True)]),
    ("postgres", True, [(True, True, True)]),
    ("sqlite", False, [(True, True, True)]),
    ("sqlite", True, [(False, True, False), (True, False, False)]),
    ("mysql", False, [(False, False, False), (True, False, False), (False, True, False)]),
    ("mysql", True, [(False, False, False), (False, True, False), (True, False, False)]),
])
def test_find_one_and_update_statements(posts, backend, before, forms):
    options = {"returnDocument": "before" if before else "after"}
    out = posts.dialect_translate(backend, write_cmd(POST, "findOneAndUpdate", filter={"a": "x"},
                                                     update={"$set": {"a": "y"}}, options=options))
    got = [(s["isWrite"], s["rowShape"] is not None, bool(s["returning"])) for s in out["stmts"]]
    assert got == forms
    shapes = [s["rowShape"] for s in out["stmts"] if s["rowShape"]]
    assert [[c["alias"] for c in shape["columns"]] for shape in shapes] == [["_id", "a", "b", "meta", "n", "ok", "tags"]]
    cols = {c["alias"]: (c["json"], c["bool"]) for c in shapes[0]["columns"]}
    assert (cols["meta"], cols["tags"], cols["ok"], cols["a"]) == ((True, False), (True, False), (False, True),
                                                                   (False, False))
    for stmt in out["stmts"]:
        assert stmt["returning"] in ([], ["_id", "a", "b", "meta", "n", "ok", "tags", "__present"])


# Updates and inserts alike refuse a key that has no column.
UNDECLARED_EXTRA = "SQL 后端无法写入未声明字段 \"extra\"（表中没有对应列）：请在 schema 的 fields 中声明该字段，拒绝静默丢弃"
REFUSALS = [
    ([1], "update 必须是对象"),
    ({}, "没有提供要更新的字段"),
    ({"$set": {}, "$unset": 5}, "没有提供要更新的字段"),
    ({"$push": {"tags": 1}}, "translate: 不支持的操作符 $push（写路径仅支持 $set/$inc/$unset）"),
    ({"$set": {"a": 1}, "$rename": {"a": "b"}}, "translate: 不支持的操作符 $rename（写路径仅支持 $set/$inc/$unset）"),
    ({"$inc": {"meta": 1}}, "SQL 后端不支持对 object/array 字段 \"meta\" 执行 $inc（JSON 列无法数值自增）"),
    ({"$inc": {"ok": 1}}, "SQL 后端不支持对布尔字段 \"ok\" 执行 $inc（文档数据库同样拒绝）"),
    ({"$inc": {"n": "1"}}, "$inc 需要数值（字段 \"n\"）：拒绝翻译"),
    ({"$inc": {"n": None}}, "$inc 需要数值（字段 \"n\"）：拒绝翻译"),
    # A nested path is refused, alone or beside other fields, never dropped.
    ({"$set": {"meta.a": 1}}, "SQL 后端不支持写入嵌套路径 \"meta.a\"（点号字段无法按文档语义写入列）：拒绝静默丢弃"),
    ({"$set": {"a": "x", "meta.a": 1}},
     "SQL 后端不支持写入嵌套路径 \"meta.a\"（点号字段无法按文档语义写入列）：拒绝静默丢弃"),
    ({"$unset": {"meta.a": ""}}, "SQL 后端不支持写入嵌套路径 \"meta.a\"（点号字段无法按文档语义写入列）：拒绝静默丢弃"),
    ({"$set": {"extra": 1}}, UNDECLARED_EXTRA),
    ({"$set": {"_id": 2}}, "update 不能修改 _id（文档 id 不可变）：拒绝翻译"),
    ({"$unset": {"_id": ""}}, "update 不能修改 _id（文档 id 不可变）：拒绝翻译"),
    # One column, one assignment.
    ({"$set": {"a": "x"}, "$unset": {"a": ""}}, "update 对字段 \"a\" 同时使用了 $set 与 $unset：同一列只能赋值一次，拒绝翻译"),
    ({"$inc": {"n": 1}, "$set": {"n": 2}}, "update 对字段 \"n\" 同时使用了 $inc 与 $set：同一列只能赋值一次，拒绝翻译"),
    ({"$set": {"a": {"k": 1}}}, "字段 \"a\" 是标量列，无法写入数组或对象值：拒绝翻译"),
    # A column keeps its declared kind: backends would reject, convert or round the value.
    ({"$set": {"a": 5}}, "字段 \"a\" 声明为 string 类型，不能写入 5：拒绝翻译"),
    ({"$set": {"n": "5"}}, "字段 \"n\" 声明为 int 类型，不能写入 \"5\"：拒绝翻译"),
    ({"$set": {"n": True}}, "字段 \"n\" 声明为 int 类型，不能写入 true：拒绝翻译"),
    ({"$set": {"ok": 1}}, "字段 \"ok\" 声明为 bool 类型，不能写入 1：拒绝翻译"),
    ({"$set": {"n": 2.7}}, "字段 \"n\" 是整数列，不能写入非整数 2.7（后端会舍入）：拒绝翻译"),
    ({"$inc": {"n": 1.5}}, "字段 \"n\" 是整数列，不能写入非整数 1.5（后端会舍入）：拒绝翻译"),
    ({"$inc": {"a": 1}}, "字段 \"a\" 声明为 string 类型，不能写入 1：拒绝翻译"),
]


@pytest.mark.parametrize("kind", ["updateMany", "findOneAndUpdate"])
@pytest.mark.parametrize(("update", "message"), REFUSALS)
def test_refusals(posts, kind, update, message):
    for backend in BACKENDS:
        with pytest.raises(RuntimeError) as err:
            posts.dialect_translate(backend, write_cmd(POST, kind, filter={"n": 1}, update=update))
        assert str(err.value) == message


@pytest.mark.parametrize(("filt", "message"), [
    # A condition that renders to nothing never becomes a whole-table update.
    ({}, "updateMany 没有更新条件：拒绝生成改写整表的语句"),
    (None, "updateMany 没有更新条件：拒绝生成改写整表的语句"),
    ({"$and": [], "$or": [{}, {"n": 1}]}, "updateMany 没有更新条件：拒绝生成改写整表的语句"),
    # Caveats are errors for a write.
    ({"a": {"$regex": "x", "$options": "i"}},
     "$regex 的 $options 含后端 sqlite 无法表达的 flags（i），相应语义无法生效（字段 t.\"a\"）"),
    ({"a": {"$where": 1}}, "不支持的过滤条件操作符: $where（字段 t.\"a\"；SQL 侧无法安全翻译，拒绝静默丢弃）"),
    ("x", "filter 必须是对象或 null，收到 string"),
])
def test_update_many_conditions(posts, filt, message):
    with pytest.raises(RuntimeError) as err:
        posts.dialect_translate("sqlite", write_cmd(POST, "updateMany", filter=filt, update={"$set": {"a": "x"}}))
    assert str(err.value) == message


def test_find_one_and_update_may_have_no_condition(posts):
    # The first row is the one written, as the document database does.
    out = posts.dialect_translate("sqlite", write_cmd(POST, "findOneAndUpdate", update={"$set": {"a": "x"}}))
    assert out["stmts"][0]["text"].startswith(
        'UPDATE "posts" AS t SET "a" = ?, "__present" = ')
    assert out["stmts"][0]["text"].endswith(
        ' WHERE t."_id" = (SELECT t."_id" FROM "posts" t ORDER BY t."_id" LIMIT 1) RETURNING "_id", "a", "b", '
        '"meta", "n", "ok", "tags", "__present"')
