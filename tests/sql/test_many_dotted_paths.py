"""A selection of many dotted paths into one JSON column: planned,
translated, run on the three backends and restored to the documents the
document database returns."""
import pytest

import velmora_py
from sqlkit import BACKENDS, by_id, loaded_tables, run_find, table_name

# Below every backend's cap on the columns of a result (PostgreSQL: 1664).
N = 1500
DOC = {"name": "Doc", "collection": table_name("large_selection"), "timestamps": False,
       "fields": {"_id": "int", "title": "string", "a": "object"}}
DOCS = [
    {"_id": 1, "title": "t", "a": {f"b{i}": i for i in range(N + 100, 0, -1)}},
    {"_id": 2, "a": {"c": 1, "b1000": "x", "b3": [1]}},
    {"_id": 3, "title": "u"},
]
# Numbered from 1, the paths arrive out of byte order.
GQL = "Doc { title " + " ".join(f"a.b{i}" for i in range(1, N + 1)) + " }"
EXPECTED = [
    {"_id": 1, "title": "t", "a": {f"b{i}": i for i in range(1, N + 1)}},
    {"_id": 2, "a": {"b1000": "x", "b3": [1]}},
    {"_id": 3, "title": "u"},
]


@pytest.fixture(scope="module")
def docs_table(databases):
    return loaded_tables(databases, (DOC, DOCS))


@pytest.fixture(scope="module")
def command():
    reg = velmora_py.Registry()
    reg.register(DOC)
    (cmd,) = reg.plan_query(GQL)["commands"]
    return reg, cmd


def test_the_oracle_returns_the_expected_documents(command, oracle):
    _, cmd = command
    (docs,) = oracle({DOC["collection"]: DOCS}, [cmd])
    assert by_id(docs) == EXPECTED


@pytest.mark.parametrize("backend", BACKENDS)
def test_many_dotted_paths_come_back_as_selected(command, docs_table, backend):
    reg, cmd = command
    out, docs = run_find(reg, docs_table(backend), cmd)
    (stmt,) = out["stmts"]
    assert [c["alias"] for c in stmt["rowShape"]["columns"]] == (
        ["_id", *sorted(f"a_b{i}" for i in range(1, N + 1)), "title"])
    assert by_id(docs) == EXPECTED
