"""raw_stmt_compile: the host's own SQL with positional or named parameters,
and whether it writes. A :name is a parameter only where the backend reads
code: never inside a literal, a quoted identifier or a comment."""
import pytest

from sqlkit import BACKENDS, table_name

NAMED = [
    # One value a placeholder, in order of appearance; a repeated name binds again.
    ("postgres", "SELECT :a, :b, :a", {"a": 1, "b": "x"}, "SELECT $1, $2, $3", [1, "x", 1]),
    ("mysql", "SELECT :a, :b, :a", {"a": 1, "b": "x"}, "SELECT ?, ?, ?", [1, "x", 1]),
    ("sqlite", "SELECT :a, :b, :a", {"a": 1, "b": "x"}, "SELECT ?, ?, ?", [1, "x", 1]),
    ("sqlite", "SELECT :a_1, :_b", {"a_1": None, "_b": [1]}, "SELECT ?, ?", [None, [1]]),
    # Literals, quoted identifiers and comments on every backend.
    ("postgres", "SELECT ':a', \"x:a\", :a", {"a": 1}, "SELECT ':a', \"x:a\", $1", [1]),
    ("sqlite", "SELECT 'it''s :a', :a", {"a": 1}, "SELECT 'it''s :a', ?", [1]),
    ("mysql", "SELECT :a -- :b\n, 1", {"a": 1}, "SELECT ? -- :b\n, 1", [1]),
    ("postgres", "/* :b */ SELECT :a", {"a": 1}, "/* :b */ SELECT $1", [1]),
    ("sqlite", "SELECT :a, ':b", {"a": 1}, "SELECT ?, ':b", [1]),  # an open literal runs to the end
    # Casts and colons that start no name.
    ("postgres", "SELECT :a::int, x::text, :1, :", {"a": "7"}, "SELECT $1::int, x::text, :1, :", ["7"]),
    ("sqlite", "SELECT :名, :a", {"a": 1}, "SELECT :名, ?", [1]),
    # Each backend's own quotes and comments.
    ("mysql", "SELECT `:b`, :a", {"a": 1}, "SELECT `:b`, ?", [1]),
    ("sqlite", "SELECT `:b`, [:c], :a", {"a": 1}, "SELECT `:b`, [:c], ?", [1]),
    ("postgres", "SELECT $$ :b $$, $f$ ':c' $f$, :a", {"a": 1}, "SELECT $$ :b $$, $f$ ':c' $f$, $1", [1]),
    ("postgres", "SELECT E'it\\' :b', :a", {"a": 1}, "SELECT E'it\\' :b', $1", [1]),
    ("mysql", "SELECT 'it\\' :b', :a", {"a": 1}, "SELECT 'it\\' :b', ?", [1]),
    ("mysql", "SELECT :a # :b\n", {"a": 1}, "SELECT ? # :b\n", [1]),
    ("postgres", "/* /* :b */ :c */ SELECT :a", {"a": 1}, "/* /* :b */ :c */ SELECT $1", [1]),
    # Where a backend does not quote or comment, the name is a parameter.
    ("sqlite", "/* /* :b */ :c */ SELECT :a", {"a": 1, "c": 2}, "/* /* :b */ ? */ SELECT ?", [2, 1]),
    ("mysql", "SELECT :a --:b", {"a": 1, "b": 2}, "SELECT ? --?", [1, 2]),
    ("postgres", "SELECT :a --:b", {"a": 1}, "SELECT $1 --:b", [1]),
    ("postgres", "SELECT [:a]", {"a": 1}, "SELECT [$1]", [1]),
    # A "?" is PostgreSQL's JSON key test, not a placeholder.
    ("postgres", "SELECT doc ? 'k', :a", {"a": 1}, "SELECT doc ? 'k', $1", [1]),
]


@pytest.mark.parametrize(("backend", "text", "params", "sql", "values"), NAMED)
def test_named_parameters(reg, backend, text, params, sql, values):
    assert reg.raw_stmt_compile(backend, text, params, False) == {"isWrite": False, "params": values, "sql": sql}


@pytest.mark.parametrize(("params", "values"), [(None, []), ([1, "$1", None], [1, "$1", None]), ([], [])])
def test_positional_text_passes_through(reg, params, values):
    text = "  SELECT ?, $1, :a, ':b'  "
    assert reg.raw_stmt_compile("postgres", text, params) == {"isWrite": False, "params": values, "sql": text}


WRITES = [
    ("(SELECT 1)", False), ("  with x as (select 1) select * from x", False), ("SHOW TABLES", False),
    ("TABLE t", False), ("PRAGMA table_info(t)", False), ("EXPLAIN SELECT 1", False), ("select 'delete'", False),
    ('SELECT "update" FROM t', False), ("SELECT 1;", False), ("/* note */ SELECT 1", False),
    ("-- note\n( (SELECT 1))", False), ("SELECT 1; SELECT 2", False),
    ("INSERT INTO t VALUES (1)", True), ("update t set a = 1", True), ("CALL p()", True), ("1", True),
    ("/* only a comment */", True), ("* FROM t", True), ("'SELECT'", True),
    ("WITH d AS (DELETE FROM t RETURNING *) SELECT * FROM d", True), ("SELECT * FROM t FOR UPDATE", True),
    ("SELECT * FROM t FOR SHARE", True), ("SELECT * FROM t LOCK IN SHARE MODE", True),
    ("SELECT * INTO t2 FROM t", True), ("EXPLAIN ANALYZE DELETE FROM t", True), ("SELECT 1; DROP TABLE t", True),
    ("PRAGMA user_version = 3", True), ("/* c */ DELETE FROM t", True), ("SELECTX 1", True),
]


@pytest.mark.parametrize(("text", "writes"), WRITES)
def test_write_detection(reg, text, writes):
    assert reg.raw_stmt_compile("sqlite", text)["isWrite"] is writes


def test_the_hosts_write_flag_is_kept(reg):
    assert reg.raw_stmt_compile("mysql", "INSERT INTO t VALUES (1)", None, False)["isWrite"] is False
    assert reg.raw_stmt_compile("mysql", "SELECT 1", [], True)["isWrite"] is True
    assert reg.raw_stmt_compile(backend="mysql", text="SELECT :a", params={"a": 1}, is_write=True) == {
        "isWrite": True, "params": [1], "sql": "SELECT ?"}


ERRORS = [
    ("sqlite", "   ", {"a": 1}, "原生 SQL 文本为空"),
    ("sqlite", "\t\n\u3000", None, "原生 SQL 文本为空"),
    ("sqlite", "SELECT 1", "a", "原生 SQL params 仅支持数组（位置档）或对象（命名档），收到 string"),
    ("sqlite", "SELECT 1", True, "原生 SQL params 仅支持数组（位置档）或对象（命名档），收到 bool"),
    ("sqlite", "SELECT 1", 1.5, "原生 SQL params 仅支持数组（位置档）或对象（命名档），收到 number"),
    ("postgres", "SELECT :b, :a", {}, "原生 SQL 命名参数 :b 未在 params 中提供"),
    ("mysql", "SELECT :a", {"a": 1, "z": 2, "m": 3}, "原生 SQL params 中存在未使用的命名参数: :m, :z"),
    ("mysql", "SELECT ':m'", {"m": 3}, "原生 SQL params 中存在未使用的命名参数: :m"),
    ("postgres", "SELECT :a WHERE x = $12", {"a": 1},
     "原生 SQL 命名档中出现位置占位符 $12：与命名参数混用会绑错取值，拒绝编译"),
    ("mysql", "SELECT ?, :a", {"a": 1}, "原生 SQL 命名档中出现位置占位符 ?：与命名参数混用会绑错取值，拒绝编译"),
    ("sqlite", "SELECT :a, ?", {"a": 1}, "原生 SQL 命名档中出现位置占位符 ?：与命名参数混用会绑错取值，拒绝编译"),
    ("sqlite", "SELECT 1\0; DROP TABLE t", None, "原生 SQL 文本含 NUL 字符：驱动会在此处截断语句，拒绝编译"),
    ("Mongo", "SELECT 1", None, "不支持的后端: Mongo"),
]


@pytest.mark.parametrize(("backend", "text", "params", "message"), ERRORS)
def test_refusals(reg, backend, text, params, message):
    with pytest.raises(RuntimeError) as err:
        reg.raw_stmt_compile(backend, text, params)
    assert err.value.args == (message,)


@pytest.mark.parametrize(("args", "error", "message"), [
    (("mongo", 5), RuntimeError, "不支持的后端: mongo"),  # the backend is read first
    ((None, "SELECT 1"), TypeError, "argument 'backend': expected str, got NoneType"),
    (("pg", b"SELECT 1"), TypeError, "argument 'text': expected str, got bytes"),
    (("pg", "SELECT 1", None, 1), TypeError, "argument 'is_write': expected bool, got int"),
    (("pg", "SELECT 1", {1.5j}), TypeError, "不支持的 Python 类型（需为 None/bool/int/float/str/list/tuple/dict）"),
])
def test_argument_types(reg, args, error, message):
    with pytest.raises(error) as err:
        reg.raw_stmt_compile(*args)
    assert str(err.value) == message


# Statements run on the real backends: (text, params, rows). A :name that is
# text comes back as text; every parameter takes its own value.
ON_EVERY_BACKEND = [
    ("SELECT :a AS x, :b AS y, :a AS z", {"a": 7, "b": "t"}, [{"x": 7, "y": "t", "z": 7}]),
    ("SELECT ':a' AS lit /* :a */, :a AS v -- :zz\n", {"a": 1}, [{"lit": ":a", "v": 1}]),
    ("SELECT 'it''s :b' AS s, :a AS v", {"a": 2}, [{"s": "it's :b", "v": 2}]),
]
ON_ONE_BACKEND = {
    "postgres": [
        ('SELECT :a AS ":b", :a::int + 1 AS n', {"a": "41"}, [{":b": "41", "n": 42}]),
        ("SELECT $$:a$$ AS d, $t$ it's :a $t$ AS e, :a AS v", {"a": 3}, [{"d": ":a", "e": " it's :a ", "v": 3}]),
        ("SELECT E'x\\':b' AS s /* /* :c */ :d */, :a AS v", {"a": 4}, [{"s": "x':b", "v": 4}]),
    ],
    "mysql": [
        ("SELECT :a AS `:b`, 'it\\'s :c' AS s # :d\n", {"a": 5}, [{":b": 5, "s": "it's :c"}]),
    ],
    "sqlite": [
        ("SELECT :a AS [:b], :a AS `:c`", {"a": 6}, [{":b": 6, ":c": 6}]),
    ],
}


def run_raw(reg, db, text, params):
    stmt = reg.raw_stmt_compile(db.name, text, params)
    return stmt, db.rows({"text": stmt["sql"], "params": stmt["params"]})


@pytest.mark.parametrize("backend", BACKENDS)
def test_named_statements_run_on_the_backend(reg, databases, backend):
    db = databases(backend)
    for text, params, rows in ON_EVERY_BACKEND + ON_ONE_BACKEND[backend]:
        stmt, got = run_raw(reg, db, text, params)
        assert (stmt["isWrite"], got) == (False, rows), text


@pytest.fixture(scope="module")
def notes(databases):
    """One table per backend for the raw writes."""
    made = {}

    def get(backend):
        db = databases(backend)
        if backend not in made:
            table = db.qualified(table_name("raw_notes"))
            text = "VARCHAR(100)" if backend == "mysql" else "TEXT"
            db.ddl(f"CREATE TABLE {table} (id INTEGER PRIMARY KEY, body {text}, tag {text})")
            db.tables.append(table)
            made[backend] = table
        return db, made[backend]

    return get


@pytest.mark.parametrize("backend", BACKENDS)
def test_named_writes_keep_their_literals(reg, notes, backend):
    db, table = notes(backend)
    db.ddl(f"DELETE FROM {table}")
    stmt, _ = run_raw(reg, db, f"INSERT INTO {table} (id, body, tag) VALUES (:id, ':id stays', :tag), "
                               f"(:id + 1, :body, ':tag')", {"id": 1, "tag": "t", "body": "b"})
    assert stmt["isWrite"] is True
    stmt, rows = run_raw(reg, db, f"SELECT id, body, tag FROM {table} WHERE id >= :id ORDER BY id", {"id": 1})
    assert rows == [{"id": 1, "body": ":id stays", "tag": "t"}, {"id": 2, "body": "b", "tag": ":tag"}]
