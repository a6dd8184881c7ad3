"""Backend names, identifiers, placeholders, the result and shape forms, dispatch."""
import pytest

from sqlkit import find_cmd

POST = {"name": "Post", "collection": "posts", "timestamps": False,
        "fields": {"title": "string", "n": "int", "price": "number"}}


@pytest.fixture
def posts(reg):
    reg.register(POST)
    return reg


@pytest.mark.parametrize(("name", "output"), [
    ("MySQL", "mysql"), ("mysql", "mysql"), ("PG", "postgres"), ("postgres", "postgres"),
    ("PostgreSQL", "postgres"), ("SQLite", "sqlite"),
])
def test_backend_names_in_any_case(posts, name, output):
    assert posts.dialect_translate(name, find_cmd(POST))["backend"] == output


@pytest.mark.parametrize("name", ["Mongo", "mongo", "oracle", ""])
def test_unknown_backend_is_refused_first(posts, name):
    # The backend is read before the command: even a missing command gets this message.
    with pytest.raises(RuntimeError) as err:
        posts.dialect_translate(name)
    assert str(err.value) == f"不支持的后端: {name}"


@pytest.mark.parametrize(("cmd", "kind"), [
    (None, ""), ({}, ""), ({"kind": 5}, ""), ({"kind": "drop"}, "drop"),
    # Kinds are compared exactly.
    ({"kind": "Aggregate", "collection": "posts", "pipeline": []}, "Aggregate"),
])
def test_unsupported_kinds(posts, cmd, kind):
    with pytest.raises(RuntimeError) as err:
        posts.dialect_translate("sqlite", cmd)
    assert str(err.value) == f"translate: 未支持的命令 kind = {kind}"


def test_unknown_model_passes_the_lookup_error(posts):
    with pytest.raises(RuntimeError) as err:
        posts.dialect_translate("sqlite", {"kind": "find", "collection": "nope", "source": "default"})
    assert str(err.value) == "Schema 未定位（source = default, namespace = None, collection = nope）"


def test_result_and_statement_forms(posts):
    out = posts.dialect_translate("postgres", find_cmd(POST, {"title": "a"}, {"title": 1}))
    assert out == {
        "backend": "postgres",
        "stmts": [{
            "isWrite": False,
            "params": ["a"],
            "returning": [],
            "rowShape": {
                "columns": [
                    {"alias": "_id", "always": False, "bool": False, "isArray": False, "json": False,
                     "one": False, "ones": [], "path": ["_id"], "subShape": None},
                    {"alias": "title", "always": False, "bool": False, "isArray": False, "json": False,
                     "one": False, "ones": [], "path": ["title"], "subShape": None},
                ],
                "present": "__present",
            },
            "text": 'SELECT t."_id", t."title", t.__present AS __present FROM "posts" t WHERE t."title" = $1',
        }],
        "unsupported": [],
        "warnings": [],
    }


@pytest.mark.parametrize(("backend", "where"), [
    ("postgres", '((t."n" > $1 AND t."n" < $2) AND t."title" = $3)'),
    ("mysql", "((t.`n` > ? AND t.`n` < ?) AND t.`title` = ?)"),
    ("sqlite", '((t."n" > ? AND t."n" < ?) AND t."title" = ?)'),
])
def test_placeholders_number_in_parameter_order(posts, backend, where):
    stmt = posts.dialect_translate(backend, find_cmd(POST, {"title": "x", "n": {"$gt": 1, "$lt": 9}}))["stmts"][0]
    assert stmt["text"].split(" WHERE ", 1)[1] == where
    assert stmt["params"] == [1, 9, "x"]


@pytest.mark.parametrize(("backend", "table"), [
    ("postgres", '"we""ird"."a""b"'), ("sqlite", '"we""ird"."a""b"'), ("mysql", "`we``ird`.`a``b`"),
])
def test_identifiers_double_their_quote(reg, backend, table):
    quote = "`" if backend == "mysql" else '"'
    reg.register({"name": "Q", "collection": f"a{quote}b", "namespace": f"we{quote}ird", "timestamps": False,
                  "fields": {f"c{quote}d": "string"}})
    cmd = {"kind": "countDocuments", "collection": f"a{quote}b", "source": "default",
           "namespace": f"we{quote}ird", "filter": {f"c{quote}d": "1"}}
    col = f"{quote}c{quote}{quote}d{quote}"
    ph = "$1" if backend == "postgres" else "?"
    assert reg.dialect_translate(backend, cmd)["stmts"][0]["text"] == (
        f"SELECT COUNT(*) FROM {table} t WHERE t.{col} = {ph}")


def test_command_namespace_names_the_table(reg):
    reg.register({"name": "Ev", "collection": "events", "namespace": "own", "timestamps": False})
    base = {"kind": "countDocuments", "collection": "events", "source": "default"}
    assert reg.dialect_translate("sqlite", {**base, "namespace": "own"})["stmts"][0]["text"] == (
        'SELECT COUNT(*) FROM "own"."events" t')
    # A routed command (other namespace) reads the table of its own namespace.
    assert reg.dialect_translate("sqlite", {**base, "namespace": "tenant2"})["stmts"][0]["text"] == (
        'SELECT COUNT(*) FROM "tenant2"."events" t')


@pytest.mark.parametrize(("shape", "message"), [
    (None, "rowShape 缺少 columns"),
    ({}, "rowShape 缺少 columns"),
    ({"columns": {}}, "rowShape 缺少 columns"),
    ({"columns": [{"path": ["a"]}]}, "列缺 alias"),
    ({"columns": [{"alias": 5}]}, "列缺 alias"),
    ({"columns": [{"alias": "a", "subShape": {"columns": 1}}]}, "rowShape 缺少 columns"),
])
def test_shape_errors(reg, shape, message):
    with pytest.raises(RuntimeError) as err:
        reg.restore_rows(shape, [])
    assert str(err.value) == message


def test_missing_rows_restore_nothing(reg):
    assert reg.restore_rows({"columns": []}) == []
    assert reg.restore_rows({"columns": []}, "not rows") == []


def test_shape_reading_defaults(reg):
    # ones falls back to [one] for an array column; "present": "" is no present list.
    shape = {"present": "", "columns": [
        {"alias": "_id", "path": ["_id"]},
        {"alias": "c", "path": ["rel", "x", 7], "isArray": True, "one": True},
    ]}
    rows = [{"_id": 1, "c": None, "__present": ",_id,c,"}, {"_id": 1, "c": 5}]
    assert reg.restore_rows(shape, rows) == [{"_id": 1, "rel": {"x": 5}}]
