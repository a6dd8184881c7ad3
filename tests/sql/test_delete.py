"""deleteMany on the three real backends against mingo, and the conditions a
delete refuses."""
import pytest

from sqlkit import BACKENDS, ITEMS, by_id, write_cmd

DOCS = [
    {"_id": 1, "name": "a", "n": 5, "tags": ["t"]},
    {"_id": 2, "name": "a", "n": None},
    {"_id": 3, "name": "o'hara", "n": 7, "meta": {"k": {"d": 1}}},
    {"_id": 4},
]

DELETES = [
    {"name": "a"},
    {"n": None},
    {"n": {"$exists": False}},
    {"name": "o'hara", "n": {"$gte": 7}},
    {"$or": [{"tags": "t"}, {"meta.k.d": 1}]},
    {"$nor": [{"name": "a"}]},
    {"_id": {"$in": []}},
]


@pytest.fixture(scope="module")
def want(oracle):
    answers = oracle({ITEMS["collection"]: DOCS}, [write_cmd(ITEMS, "deleteMany", filter=f) for f in DELETES])
    # The null test matches only documents that have the key (the SQL read
    # side's rule, which a delete shares): mingo also takes missing keys.
    answers[1]["docs"] = [d for d in DOCS if d["_id"] != 2]
    return answers


@pytest.mark.parametrize(("i", "filt"), [pytest.param(i, f, id=f"delete{i}") for i, f in enumerate(DELETES)])
def test_deletes_match_the_document_database(store, want, i, filt):
    store.reset(DOCS)
    out, returned = store.write("deleteMany", filter=filt)
    assert (len(out["stmts"]), returned, out["stmts"][0]["isWrite"]) == (1, [], True)
    assert store.stored() == by_id(want[i]["docs"])


@pytest.mark.parametrize("backend, text", [
    ("postgres", 'DELETE FROM "{}" AS t WHERE (t."n" > $1 AND t."name" = $2)'),
    ("sqlite", 'DELETE FROM "{}" AS t WHERE (t."n" > ? AND t."name" = ?)'),
    # the multi-table form: MariaDB has no alias in a single-table DELETE
    ("mysql", "DELETE t FROM `{}` AS t WHERE (t.`n` > ? AND t.`name` = ?)"),
])
def test_delete_text(reg, backend, text):
    reg.register(ITEMS)
    (stmt,) = reg.dialect_translate(backend, write_cmd(ITEMS, "deleteMany", filter={"n": {"$gt": 1}, "name": "a"}))[
        "stmts"]
    assert (stmt["text"], stmt["params"]) == (text.format(ITEMS["collection"]), [1, "a"])


@pytest.mark.parametrize("filt", [{}, None, {"$and": []}, {"$or": [{"name": "a"}, {}]}, {"$and": [{}, {"$or": [{}]}]}])
def test_nothing_to_delete_by_is_refused(reg, filt):
    # Never a statement that empties the table, whatever the backend.
    reg.register(ITEMS)
    for backend in BACKENDS:
        with pytest.raises(RuntimeError) as err:
            reg.dialect_translate(backend, write_cmd(ITEMS, "deleteMany", filter=filt))
        assert str(err.value) == "deleteMany 没有删除条件：拒绝生成清空整表的语句"
    # A command without a filter reads as none.
    with pytest.raises(RuntimeError) as err:
        reg.dialect_translate("sqlite", write_cmd(ITEMS, "deleteMany"))
    assert str(err.value) == "deleteMany 没有删除条件：拒绝生成清空整表的语句"


@pytest.mark.parametrize(("filt", "message"), [
    # Caveats are errors for a write.
    ({"name": {"$options": "i"}}, "$options 出现在没有 $regex 的条件中（字段 t.`name`），该修饰符无法生效"),
    ({"name": {"$regex": "a", "$options": "x"}},
     "$regex 的 $options 含后端 mysql 无法表达的 flags（x），相应语义无法生效（字段 t.`name`）"),
    ({"$where": "1"}, "不支持的过滤条件操作符: $where（SQL 侧无法安全翻译，拒绝静默丢弃）"),
    ([], "filter 必须是对象或 null，收到 array"),
])
def test_refusals(reg, filt, message):
    reg.register(ITEMS)
    with pytest.raises(RuntimeError) as err:
        reg.dialect_translate("mysql", write_cmd(ITEMS, "deleteMany", filter=filt))
    assert str(err.value) == message
