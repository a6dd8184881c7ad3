"""Patterns read as the document database reads them, on SQLite, PostgreSQL
and MariaDB: its character types and word boundaries are ASCII, "." stops
at a newline, and a case-insensitive match folds every letter. Each pattern
is rewritten per backend; where a backend has no form it is refused."""
import pytest

from sqlkit import BACKENDS, find_cmd, loaded_tables, run_find, table_name

NAMES = {"name": "RxName", "collection": table_name("rx_names"), "timestamps": False,
         "fields": {"_id": "int", "name": "string", "meta": "object"}}
DOCS = [
    {"_id": 1, "name": "Bo Ødegård", "meta": {"s": "Bo Ødegård"}},
    {"_id": 2, "name": "émile_2"},
    {"_id": 3, "name": "snake_case"},
    {"_id": 4, "name": "tab\there"},
    {"_id": 5, "name": "ÆØÅ æøå"},
    {"_id": 6, "name": "x.y"},
    {"_id": 7, "name": "line\nbreak"},
    {"_id": 8, "name": "٣ digits"},
    {"_id": 9, "name": "no\u00a0break", "meta": {"s": "ø"}},
    {"_id": 10, "name": "word2 boundary"},
]


def rx(pattern, options=None):
    condition = {"$regex": pattern}
    if options is not None:
        condition["$options"] = options
    return condition


CONDITIONS = [
    {"name": rx(r"^\w+$")},
    {"name": rx(r"\W")},
    {"name": rx(r"^\S+$")},
    {"name": rx(r"\s")},
    {"name": rx(r"\d")},
    {"name": rx(r"^\D+$")},
    {"name": rx(r"\bcase")},
    {"name": rx(r"\bmile")},
    {"name": rx(r"e\b")},
    {"name": rx(r"d\B")},
    {"name": rx(r"^[\w.]+$")},
    {"name": rx(r"[^\w ]")},
    {"name": rx(r"line.break")},
    {"name": rx(r"[\s]here")},
    {"meta.s": rx(r"^\w")},
    # case-insensitive: every letter folds
    {"name": rx("ø", "i")},
    {"name": rx("ÆØÅ Æ", "i")},
    {"name": rx("[ø]d", "i")},
    {"name": rx("^BO", "i")},
    {"meta.s": rx("^Ø$", "i")},
]


def key(condition):
    return repr(condition)


@pytest.fixture(scope="module")
def names(databases):
    return loaded_tables(databases, (NAMES, DOCS))


# The oracle evaluates patterns as JavaScript does, whose \s also takes the
# no-break space; the document database's (PCRE's) \s is ASCII, as here.
ORACLE_NBSP = {key({"name": rx(r"\s")}): -9, key({"name": rx(r"^\S+$")}): 9}


@pytest.fixture(scope="module")
def expected(oracle):
    results = oracle({NAMES["collection"]: DOCS}, [find_cmd(NAMES, c) for c in CONDITIONS])
    out = {key(c): sorted(d["_id"] for d in r) for c, r in zip(CONDITIONS, results)}
    for k, change in ORACLE_NBSP.items():
        assert (abs(change) in out[k]) == (change < 0)
        out[k] = sorted(set(out[k]) ^ {abs(change)})
    return out


CASE_FLAG = '$regex 的 $options 含后端 sqlite 无法表达的 flags（i），相应语义无法生效（字段 {}）'


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("condition", CONDITIONS, ids=key)
def test_patterns_match_what_the_document_database_matches(reg, names, expected, backend, condition):
    reg.register(NAMES)
    out, docs = run_find(reg, names(backend), find_cmd(NAMES, condition))
    ((field, value),) = condition.items()
    if backend == "sqlite" and value.get("$options") == "i":
        # SQLite's REGEXP takes no flags: the caveat stays.
        column = 't."name"' if field == "name" else "json_extract(t.\"meta\", '$.s')"
        assert out["warnings"] == [CASE_FLAG.format(column)]
        return
    assert out["warnings"] == []
    assert sorted(d["_id"] for d in docs) == expected[key(condition)]


def test_the_oracle_agrees_with_the_named_matches(expected):
    # ASCII classes: the Arabic-Indic digit, the no-break space and the
    # accented letters are none of \d, \s, \w.
    assert expected[key({"name": rx(r"\d")})] == [2, 10]
    assert expected[key({"name": rx(r"\s")})] == [1, 4, 5, 7, 8, 10]
    assert expected[key({"name": rx(r"^\S+$")})] == [2, 3, 6, 9]
    assert expected[key({"name": rx(r"^\w+$")})] == [3]
    assert expected[key({"name": rx("ø", "i")})] == [1, 5]
    assert expected[key({"name": rx(r"\bmile")})] == [2]


@pytest.mark.parametrize(("backend", "condition", "pattern"), [
    ("postgres", {"name": rx(r"a\w.\b")}, r"a[A-Za-z0-9_][^\n](?:(?<=[A-Za-z0-9_])(?![A-Za-z0-9_])|"
                                          r"(?<![A-Za-z0-9_])(?=[A-Za-z0-9_]))"),
    ("postgres", {"name": rx("Øx[ø-]", "i")}, "[Øø]x[øØ-]"),
    ("mysql", {"name": rx(r"[\d\s]", "i")}, "(?i)[0-9\\t\\n\\x0B\\f\\r ]"),
    ("mysql", {"name": rx("ø")}, "(?-i)ø"),
    ("sqlite", {"name": rx(r"^[[:alpha:][:digit:]]\S")}, "^[A-Za-z0-9][^\\t\\n\\x0B\\f\\r ]"),
])
def test_pattern_texts(reg, backend, condition, pattern):
    reg.register(NAMES)
    (stmt,) = reg.dialect_translate(backend, find_cmd(NAMES, condition))["stmts"]
    assert stmt["params"] == [pattern]


NO_FORM = "$regex 模式中的 {} 在后端 {} 没有同义写法（字段 {}）：拒绝返回与文档数据库不同的行"


@pytest.mark.parametrize(("backend", "condition", "what"), [
    (b, {"name": rx(r"[^\W]")}, r"\W") for b in BACKENDS] + [
    (b, {"name": rx("[[:punct:]]")}, "[:punct:]") for b in BACKENDS] + [
    # a range of letters the engine does not fold
    ("postgres", {"name": rx("[à-ÿ]", "i")}, "à"),
    # option groups after the start: only MySQL and MariaDB read them alike
    ("postgres", {"name": rx("a(?i)b")}, "(?i"),
    ("sqlite", {"name": rx("a(?i)b")}, "(?i"),
])
def test_patterns_without_a_form_are_refused(reg, backend, condition, what):
    reg.register(NAMES)
    column = {"mysql": "t.`name`", "postgres": 't."name"', "sqlite": 't."name"'}[backend]
    with pytest.raises(RuntimeError) as err:
        reg.dialect_translate(backend, find_cmd(NAMES, condition))
    assert str(err.value) == NO_FORM.format(what, backend, column)


def test_option_groups_run_on_mariadb(reg, names):
    reg.register(NAMES)
    _, docs = run_find(reg, names("mysql"), find_cmd(NAMES, {"name": rx("^b(?i)O ø")}))
    assert [d["_id"] for d in docs] == []
    _, docs = run_find(reg, names("mysql"), find_cmd(NAMES, {"name": rx("^B(?i)O ø")}))
    assert [d["_id"] for d in docs] == [1]
