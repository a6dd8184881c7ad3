"""deleteMany on the three real backends against mingo, and the conditions a
delete refuses."""
import pytest

from sqlkit import ITEMS, by_id, write_cmd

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


def mysql_only(db):
    if db.mariadb:
        pytest.skip("MySQL-only text: MariaDB has no alias in a single-table DELETE (DELETE FROM t AS t)")


@pytest.mark.parametrize(("i", "filt"), [pytest.param(i, f, id=f"delete{i}") for i, f in enumerate(DELETES)])
def test_deletes_match_the_document_database(store, want, i, filt):
    mysql_only(store.db)
    store.reset(DOCS)
    out, returned = store.write("deleteMany", filter=filt)
    assert (len(out["stmts"]), returned, out["stmts"][0]["isWrite"]) == (1, [], True)
    assert store.stored() == by_id(want[i]["docs"])


def test_delete_text(reg):
    reg.register(ITEMS)
    (stmt,) = reg.dialect_translate("postgres", write_cmd(ITEMS, "deleteMany", filter={"n": {"$gt": 1}, "name": "a"}))[
        "stmts"]
    assert (stmt["text"], stmt["params"]) == (
        f'DELETE FROM "{ITEMS["collection"]}" AS t WHERE (t."n" > $1 AND t."name" = $2)', [1, "a"])


@pytest.mark.parametrize(("filt", "message"), [
    # Nothing to delete by: never a statement that empties the table.
    ({}, "deleteMany 没有删除条件：拒绝生成清空整表的语句"),
    (None, "deleteMany 没有删除条件：拒绝生成清空整表的语句"),
    ({"$and": []}, "deleteMany 没有删除条件：拒绝生成清空整表的语句"),
    ({"$or": [{"name": "a"}, {}]}, "deleteMany 没有删除条件：拒绝生成清空整表的语句"),
    ({"$and": [{}, {"$or": [{}]}]}, "deleteMany 没有删除条件：拒绝生成清空整表的语句"),
    # Caveats are errors for a write.
    ({"name": {"$options": "i"}}, "$options 出现在没有 $regex 的条件中（字段 t.`name`），该修饰符无法生效"),
    ({"$where": "1"}, "不支持的过滤条件操作符: $where（SQL 侧无法安全翻译，拒绝静默丢弃）"),
    ([], "filter 必须是对象或 null，收到 array"),
])
def test_refusals(reg, filt, message):
    reg.register(ITEMS)
    cmd = write_cmd(ITEMS, "deleteMany", filter=filt)
    with pytest.raises(RuntimeError) as err:
        reg.dialect_translate("mysql", cmd)
    assert str(err.value) == message


def test_a_missing_filter_deletes_nothing(reg):
    reg.register(ITEMS)
    with pytest.raises(RuntimeError) as err:
        reg.dialect_translate("sqlite", write_cmd(ITEMS, "deleteMany"))
    assert str(err.value) == "deleteMany 没有删除条件：拒绝生成清空整表的语句"
