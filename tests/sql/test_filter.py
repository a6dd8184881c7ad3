"""Filter translation: exact texts (each run on its backend), refusals and caveats."""
import json

import pytest

from sqlkit import by_id, find_cmd, loaded_tables, table_name

ITEM = {"name": "Item", "collection": table_name("items"), "timestamps": False, "fields": {
    "_id": "int", "name": "string", "age": "int", "price": "number", "tags": "array", "meta": "object",
    "flag": "bool"}}
DOCS = [
    {"_id": 1, "name": "a1", "age": 20, "price": 2.5, "tags": ["a"], "meta": {"a": {"b": 2}}, "flag": True},
    {"_id": 2, "name": "B", "age": None, "price": 3, "tags": [1, 2], "meta": {"a b": {"c": None}}, "flag": False},
    {"_id": 3, "name": "x", "age": -5, "tags": [3], "meta": {"a": "x"}},
    {"_id": 4},
]
DOC = {d["_id"]: d for d in DOCS}
# Documents pinned where the SQL side differs on purpose: null tests match
# present-and-null keys only (the document database also matches missing
# ones), and an empty $or adds no condition (the document database refuses
# it; mingo matches nothing).
PINNED = {'{"age": null}': [2], '{"age": {"$in": [1, null]}}': [2], '{"meta.a b.c": null}': [2],
          '{"$or": []}': [1, 2, 3, 4]}


@pytest.fixture
def items(reg):
    reg.register(ITEM)
    return reg


def where(reg, backend, filt):
    out = reg.dialect_translate(backend, find_cmd(ITEM, filt))
    text = out["stmts"][0]["text"]
    return (text.split(" WHERE ", 1)[1] if " WHERE " in text else None), out["stmts"][0]["params"], out["warnings"]


TEXTS = [
    ("postgres", None, None, []),
    ("postgres", {}, None, []),
    ("postgres", {"age": {"$gte": 18, "$lt": 65}}, '(t."age" >= $1 AND t."age" < $2)', [18, 65]),
    ("postgres", {"price": 2.5}, 't."price" = CAST($1 AS double precision)', [2.5]),
    ("mysql", {"price": 2.5}, "t.`price` = ?", [2.5]),
    # An integral double is bound as the integer where the server would
    # otherwise compare a 64-bit column in floating point.
    ("postgres", {"age": {"$gte": 9223372036854775808.0}}, 't."age" >= $1', [9223372036854775808]),
    ("mysql", {"age": {"$lt": -4.0}}, "t.`age` < ?", [-4]),
    ("sqlite", {"age": {"$lt": -4.0}}, 't."age" < ?', [-4.0]),
    ("postgres", {"age": None}, '(t."age" IS NULL AND strpos(COALESCE(t.__present, \',\'), $1) > 0)', [",age,"]),
    ("mysql", {"age": {"$exists": True}}, "INSTR(COALESCE(t.__present, ','), CAST(? AS BINARY)) > 0", [",age,"]),
    ("sqlite", {"age": {"$exists": 0}}, "NOT (instr(COALESCE(t.__present, ','), ?) > 0)", [",age,"]),
    ("sqlite", {"age": {"$ne": 3}}, '(t."age" = ?) IS NOT TRUE', [3]),
    ("sqlite", {"age": {"$ne": None}}, 't."age" IS NOT NULL', []),
    ("sqlite", {"age": {"$in": []}}, "FALSE", []),
    ("sqlite", {"age": {"$nin": []}}, "TRUE", []),
    ("sqlite", {"age": {"$in": [1, None]}},
     '(t."age" IN (?) OR (t."age" IS NULL AND instr(COALESCE(t.__present, \',\'), ?) > 0))', [1, ",age,"]),
    ("postgres", {"age": {"$nin": [1, 2]}}, '(t."age" IN ($1, $2)) IS NOT TRUE', [1, 2]),
    ("sqlite", {"$nor": [{}]}, "FALSE", []),
    ("sqlite", {"$or": []}, None, []),
    ("postgres", {"$or": [{"age": 1}, {}], "name": "x"}, 't."name" = $1', ["x"]),
    ("sqlite", {"$nor": [{"age": 1}, {"name": "x"}]}, '((t."age" = ? OR t."name" = ?)) IS NOT TRUE', [1, "x"]),
    ("sqlite", {"price": 1, "$and": [{"age": 1}]}, '(t."age" = ? AND t."price" = ?)', [1, 1]),
    ("sqlite", {"age": {"$not": {"$gt": 3}}}, '(t."age" > ?) IS NOT TRUE', [3]),
    ("sqlite", {"age": {"$gt": None}}, "FALSE", []),
    ("postgres", {"name": {"$regex": "^a", "$options": "i"}}, 't."name" ~* $1', ["^a"]),
    ("postgres", {"name": {"$regex": "^a"}}, 't."name" ~ $1', ["^a"]),
    # the case rule inline: the same text on MySQL and MariaDB, whatever the collation
    ("mysql", {"name": {"$regex": "^a"}}, "t.`name` REGEXP ?", ["(?-i)^a"]),
    ("mysql", {"name": {"$regex": "^a", "$options": "i"}}, "t.`name` REGEXP ?", ["(?i)^a"]),
    ("mysql", {"tags": "a"}, "JSON_CONTAINS(t.`tags`, ?)", ['"a"']),
    ("mysql", {"tags": ["a"]}, "JSON_EXTRACT(t.`tags`, '$') = JSON_EXTRACT(?, '$')", ['["a"]']),
    ("postgres", {"tags": "a"}, 't."tags" @> $1::jsonb', ['["a"]']),
    # the element's JSON type counts: SQLite reads true as 1
    # and only an array holds elements (json_each walks an object's values too)
    ("sqlite", {"tags": 3},
     '(json_type(t."tags") = \'array\' AND EXISTS (SELECT 1 FROM json_each(t."tags") '
     'WHERE json_each.type IN (\'integer\', \'real\') AND json_each.value = ?))', [3]),
    ("sqlite", {"tags": "b"}, '(json_type(t."tags") = \'array\' AND EXISTS (SELECT 1 FROM json_each(t."tags") '
     'WHERE json_each.type = \'text\' AND json_each.value = ?))', ["b"]),
    ("sqlite", {"tags": True}, '(json_type(t."tags") = \'array\' AND EXISTS (SELECT 1 FROM json_each(t."tags") '
     'WHERE json_each.type = \'true\'))', []),
    ("sqlite", {"tags": [1, 2]}, 'json(t."tags") = json(?)', ["[1,2]"]),
    ("postgres", {"meta.a.b": {"$gt": 1}},
     "(CASE WHEN jsonb_typeof(t.\"meta\" #> '{a,b}') IN ('number') THEN (t.\"meta\" #> '{a,b}')::numeric END) > $1",
     [1]),
    ("mysql", {"meta.a": "x"},
     "(CASE WHEN JSON_TYPE(JSON_EXTRACT(t.`meta`, '$.a')) IN ('STRING') "
     "THEN CAST(JSON_UNQUOTE(JSON_EXTRACT(t.`meta`, '$.a')) AS BINARY) END) = ?", ["x"]),
    ("sqlite", {"meta.a b.c": None}, "json_type(t.\"meta\", '$.\"a b\".c') = 'null'", []),
    ("postgres", {"meta.a b": {"$exists": True}}, "jsonb_typeof(t.\"meta\" #> '{\"a b\"}') IS NOT NULL", []),
]


@pytest.mark.parametrize(("backend", "filt", "sql", "params"), TEXTS)
def test_texts(items, item_rows, oracle_docs, backend, filt, sql, params):
    assert where(items, backend, filt)[:2] == (sql, params)
    # The same statement, run on its backend, selects the documents the
    # document database selects.
    stmt = items.dialect_translate(backend, find_cmd(ITEM, filt))["stmts"][0]
    docs = items.restore_rows(stmt["rowShape"], item_rows(backend).rows(stmt))
    assert by_id(docs) == oracle_docs(filt)


@pytest.fixture(scope="module")
def item_rows(databases):
    return loaded_tables(databases, (ITEM, DOCS))


@pytest.fixture(scope="module")
def oracle_docs(oracle):
    filters = [f for _, f, _, _ in TEXTS]
    results = oracle({ITEM["collection"]: DOCS}, [find_cmd(ITEM, f) for f in filters])
    table = {json.dumps(f, sort_keys=True): r for f, r in zip(filters, results)}

    def get(filt):
        k = json.dumps(filt, sort_keys=True)
        ids = PINNED.get(k) or sorted(d["_id"] for d in table[k])
        return [DOC[i] for i in ids]

    return get


@pytest.mark.parametrize(("filt", "message"), [
    ("abc", "filter 必须是对象或 null，收到 string"),
    (5, "filter 必须是对象或 null，收到 number"),
    ([], "filter 必须是对象或 null，收到 array"),
    (True, "filter 必须是对象或 null，收到 bool"),
    ({"$and": [5]}, "filter 必须是对象或 null，收到 number"),
    ({"$nor": []}, "$nor 需要非空数组"),
    ({"$and": 5}, "$and 需要数组"),
    ({"$or": {}}, "$or 需要数组"),
    ({"$where": "1"}, "不支持的过滤条件操作符: $where（SQL 侧无法安全翻译，拒绝静默丢弃）"),
    ({"$expr": {}}, "不支持的过滤条件操作符: $expr（SQL 侧无法安全翻译，拒绝静默丢弃）"),
    ({"age": {"$elemMatch": {}}}, '不支持的过滤条件操作符: $elemMatch（字段 t."age"；SQL 侧无法安全翻译，拒绝静默丢弃）'),
    ({"age": {"$in": 5}}, '$in/$nin 需要数组（字段 t."age"），拒绝静默丢弃该条件'),
    ({"name": {"$regex": 5}}, '$regex 需要字符串模式（字段 t."name"），拒绝静默丢弃该条件'),
    ({"tags": {"x": 1}}, 'JSON 字段 "tags" 不支持该条件取值（U1/U2）：数组字段仅支持标量 / 数组值、对象字段仅支持对象值；拒绝静默丢弃'),
    ({"tags": None}, 'JSON 字段 "tags" 不支持该条件取值（U1/U2）：数组字段仅支持标量 / 数组值、对象字段仅支持对象值；拒绝静默丢弃'),
    ({"meta": "x"}, 'JSON 字段 "meta" 不支持该条件取值（U1/U2）：数组字段仅支持标量 / 数组值、对象字段仅支持对象值；拒绝静默丢弃'),
    ({"tags": {"$size": 1}}, 'JSON 字段 "tags" 不支持条件操作符 $size（U1/U2：仅 $eq/$ne/$exists；拒绝静默丢弃）'),
    ({"tags": {"$eq": "a", "x": 1}}, 'JSON 字段 "tags" 的条件混用了操作符与普通键（语义歧义，拒绝翻译）'),
    # A scalar column never equals an array or a document: refused rather than
    # bound as a driver-dependent list (PyMySQL renders ["a"] as ('a')).
    ({"name": ["a"]}, '字段 t."name" 的条件值是数组或对象：标量列无法按文档语义与之比较，拒绝静默返回不同的行'),
    ({"name": {}}, '字段 t."name" 的条件值是数组或对象：标量列无法按文档语义与之比较，拒绝静默返回不同的行'),
    ({"age": {"$in": [[1]]}}, '字段 t."age" 的条件值是数组或对象：标量列无法按文档语义与之比较，拒绝静默返回不同的行'),
    ({"x.y": None}, '字段 "x.y" 含点号且不在 JSON 列内：__present 只记录顶层键，无法区分缺失与 null，拒绝翻译'),
    ({"x.y": {"$exists": True}}, '字段 "x.y" 含点号且不在 JSON 列内：__present 只记录顶层键，无法区分缺失与 null，拒绝翻译'),
    ({"a,b": None}, '字段 "a,b" 含逗号：__present 列无法精确判断其存在性，拒绝翻译'),
    ({"tags.0": "x"}, "JSON 路径 0 含数组下标段 0：SQL 后端只按对象键取值，拒绝静默改变语义"),
    ({"meta.a.1": "x"}, "JSON 路径 a.1 含数组下标段 1：SQL 后端只按对象键取值，拒绝静默改变语义"),
    ({"meta.a..b": 1}, "JSON 路径 a..b 含空段：拒绝翻译"),
    ({'meta.a"b': 1}, 'JSON 路径 a"b 含无法安全写入 SQL 的字符（双引号、反斜杠或控制字符）：拒绝翻译'),
    ({"meta.a\\b": 1}, "JSON 路径 a\\b 含无法安全写入 SQL 的字符（双引号、反斜杠或控制字符）：拒绝翻译"),
    ({"meta.a": [1]}, "字段 (t.\"meta\" #>> '{a}') 的条件值是数组或对象：标量列无法按文档语义与之比较，拒绝静默返回不同的行"),
])
def test_refusals(items, filt, message):
    with pytest.raises(RuntimeError) as err:
        where(items, "postgres", filt)
    assert str(err.value) == message


def test_caveats_are_warnings_of_a_read(items):
    _, _, warnings = where(items, "mysql", {"name": {"$options": "i"}, "meta": {"a": 1},
                                            "age": {"$regex": "1", "$options": "xi"}})
    assert warnings == [
        "$regex 的 $options 含后端 mysql 无法表达的 flags（x），相应语义无法生效（字段 t.`age`）",
        '对象字段 "meta" 的整值等值（U2）存在跨后端语义差异：mysql 的对象比较键序无关，而 MongoDB 字段顺序敏感 / '
        "SQLite 保留键序 —— 可能命中更多行；不建议用于业务查询，建议改用对象点号路径（U3）",
        "$options 出现在没有 $regex 的条件中（字段 t.`name`），该修饰符无法生效",
    ]


def test_count_statement(items):
    assert items.dialect_translate("mysql", find_cmd(ITEM, kind="countDocuments"))["stmts"] == [{
        "isWrite": False, "params": [], "returning": [], "rowShape": None,
        "text": f"SELECT COUNT(*) FROM `{ITEM['collection']}` t"}]
