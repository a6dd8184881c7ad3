"""Every condition operator on the three real backends, against mingo.

Each condition is translated into a find, run on SQLite, PostgreSQL and
MariaDB over the same fixture, and the documents restore_rows rebuilds must
be exactly the fixture documents that mingo selects for the same command.
"""
import json

import pytest

from sqlkit import BACKENDS, by_id, find_cmd, loaded_tables, run_find, table_name, write_cmd

USERS = {
    "name": "User",
    "collection": table_name("users"),
    "timestamps": False,
    "fields": {
        "_id": "int", "name": "string", "age": "int", "score": "number", "active": "boolean",
        "tags": "array", "meta": "object", "nick": "string",
    },
}

DOCS = [
    {"_id": 1, "name": "Ann", "age": 30, "score": 1.5, "active": True, "tags": ["a", "b"],
     "meta": {"a": {"b": 1}, "s": "x"}, "nick": "an"},
    {"_id": 2, "name": "bob", "age": 17, "score": 2.0, "active": False, "tags": ["b"],
     "meta": {"a": {"b": "1"}}, "nick": None},
    {"_id": 3, "name": "Émile", "age": 65, "active": True, "tags": [], "meta": {"a": {"b": None}}},
    {"_id": 4, "name": "李雷", "age": None, "score": -0.5, "tags": ["c"], "meta": {"a": {"b": 2.5}, "t": True}},
    {"_id": 5, "name": "ann", "age": 40, "score": 10, "active": False, "meta": {}},
    {"_id": 6, "name": "Zoë 🎉", "age": 18, "nick": "z%_'\\"},
    {"_id": 7, "name": "o'hara", "age": 64, "active": None, "tags": None},
    {"_id": 8},
]
DOC = {d["_id"]: d for d in DOCS}

# Conditions whose documents are the same as the document database's.
CONDITIONS = [
    {},
    {"name": "Ann"},
    {"name": "o'hara"},
    {"nick": "z%_'\\"},
    {"name": {"$eq": "Zoë 🎉"}},
    {"name": {"$ne": "Ann"}},
    {"name": {"$gt": "Zz"}},
    {"name": {"$lte": "ann"}},
    {"age": {"$gte": 18, "$lt": 65}},
    {"age": {"$gt": 30}},
    {"age": {"$ne": 30}},
    {"age": {"$ne": None}},
    # a value of another type than the column's never matches (no comparison across types)
    {"name": {"$lt": 1}},
    {"age": "30"},
    {"age": True},
    {"active": 1},
    {"name": {"$ne": 5}},
    {"name": {"$in": ["Ann", 5, True]}},
    {"age": {"$nin": ["30"]}},
    {"age": {"$regex": "3"}},
    {"$nor": [{"age": {"$gt": "a"}}]},
    {"age": {"$gt": None}},
    {"age": {"$gte": None}},
    {"age": {"$exists": True}},
    {"age": {"$exists": False}},
    {"age": {"$exists": 0}},
    {"nick": {"$exists": True}},
    {"age": {"$in": [17, 65]}},
    {"age": {"$nin": [17, 65]}},
    {"age": {"$in": []}},
    {"age": {"$nin": []}},
    {"nick": {"$nin": ["an"]}},
    {"age": {"$ne": None}},
    {"age": {"$not": {"$gt": 30}}},
    {"name": {"$regex": "^A"}},
    {"name": {"$regex": "nn$"}},
    {"name": {"$not": {"$regex": "^A"}}},
    {"score": 2},
    {"score": {"$gt": 1.5}},
    {"score": {"$lte": 2.0}},
    {"active": True},
    {"active": False},
    {"active": {"$ne": True}},
    {"$or": [{"age": {"$lt": 18}}, {"active": True}]},
    {"$or": [{}, {"age": 1}]},
    {"$and": [{"age": {"$gt": 10}}, {"age": {"$lt": 50}}]},
    {"$and": [{"age": {"$gt": 10}}], "name": {"$ne": "bob"}},
    {"$nor": [{"active": True}, {"age": {"$gt": 50}}]},
    {"$nor": [{"age": 30}]},
    {"$nor": [{}]},
    {"$nor": [{}, {"age": 30}]},
    {"$or": [{"age": {"$in": []}}, {"name": "bob"}]},
    {"tags": {"$exists": False}},
    {"meta": {"$exists": True}},
    {"meta.a.b": 1},
    {"meta.a.b": "1"},
    {"meta.a.b": {"$gt": 1}},
    {"meta.a.b": {"$lt": "2"}},
    {"meta.a.b": {"$ne": 1}},
    {"meta.a.b": {"$exists": True}},
    {"meta.a.b": {"$exists": False}},
    {"meta.a.b": {"$in": [1, "1"]}},
    {"meta.a.b": {"$nin": [1]}},
    {"meta.t": True},
    {"meta.s": {"$regex": "^x$"}},
    {"meta.a.b": {"$not": {"$gte": 2}}},
    # whole-value JSON conditions
    {"tags": "b"},
    {"tags": {"$ne": "b"}},
    {"tags": ["b"]},
    {"tags": {"$eq": ["a", "b"]}},
    # a null test under a negation drops the documents without the key, as
    # {"nick": {"$ne": null}} does
    {"nick": {"$nin": [None]}},
    {"nick": {"$nin": [None, "an"]}},
    {"$nor": [{"nick": None}]},
    {"$nor": [{"nick": {"$in": [None]}}]},
    {"age": {"$not": {"$eq": None}}},
    {"age": {"$not": {"$in": [None, 30]}}},
    {"meta.a.b": {"$nin": [None]}},
    {"meta.a.b": {"$not": {"$eq": None}}},
    # two negations: the SQL rule again (present and null)
    {"$nor": [{"age": {"$ne": None}}]},
]


def key(condition):
    return json.dumps(condition, sort_keys=True, ensure_ascii=False)


@pytest.fixture(scope="module")
def users(databases):
    return loaded_tables(databases, (USERS, DOCS))


@pytest.fixture(scope="module")
def oracle_ids(oracle):
    conditions = CONDITIONS + [d["condition"] for d in DIFFERENCES]
    results = oracle({USERS["collection"]: DOCS}, [find_cmd(USERS, c) for c in conditions])
    return {key(c): sorted(d["_id"] for d in r) for c, r in zip(conditions, results)}


@pytest.fixture
def users_reg(reg):
    reg.register(USERS)
    return reg


CASES = [(b, c) for c in CONDITIONS for b in BACKENDS]


@pytest.mark.parametrize(("backend", "condition"), CASES, ids=[f"{b}-{key(c)}" for b, c in CASES])
def test_documents_match_the_oracle(users_reg, users, oracle_ids, backend, condition):
    out, docs = run_find(users_reg, users(backend), find_cmd(USERS, condition))
    # a negation over a JSON path is flagged: an array on the path would not be looked into
    negated_path = next((k for k, v in condition.items() if "." in k and isinstance(v, dict)
                         and set(v) & {"$ne", "$nin", "$not"}), None)
    assert out["warnings"] == ([NEGATED_PATH.format(negated_path)] if negated_path else [])
    assert by_id(docs) == [DOC[i] for i in oracle_ids[key(condition)]]


NEGATED_PATH = ("JSON 路径 \"{}\" 上的否定条件（$ne/$nin/$not/$nor）：路径经过或指向数组时不逐个比较数组元素，"
                "可能命中文档数据库不会命中的行")


@pytest.mark.parametrize("condition", [{"meta.a.b": {"$ne": 1}}, {"$nor": [{"meta.a.b": 1}]},
                                       {"meta.a.b": {"$nin": [1]}}, {"meta.a.b": {"$not": {"$gt": 1}}}],
                         ids=key)
def test_a_write_refuses_a_negation_over_a_json_path(users_reg, condition):
    # {"meta": {"list": [1, 2]}} would be deleted by {"meta.list": {"$ne": 1}}
    for backend in BACKENDS:
        with pytest.raises(RuntimeError) as err:
            users_reg.dialect_translate(backend, write_cmd(USERS, "deleteMany", filter=condition))
        assert str(err.value) == NEGATED_PATH.format("meta.a.b")
    # on a plain column a negation is exact
    assert users_reg.dialect_translate("sqlite", write_cmd(USERS, "deleteMany", filter={"age": {"$ne": 1}}))


# Where the SQL side deliberately differs from the document database: a
# null test on the SQL side matches a key that is present with the value
# null, never a missing key ("__present" tells them apart), so {"x": null}
# cannot widen to every document that lacks x.
DIFFERENCES = [
    {"condition": {"age": None}, "sql": [4], "why": "present-and-null only"},
    {"condition": {"nick": {"$in": [None, "an"]}}, "sql": [1, 2], "why": "null in $in is the same null test"},
    {"condition": {"meta.a.b": None}, "sql": [3], "why": "a nested null test is present-and-null too"},
]


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("case", DIFFERENCES, ids=lambda d: key(d["condition"]))
def test_named_differences_from_the_document_database(users_reg, users, oracle_ids, backend, case):
    _, docs = run_find(users_reg, users(backend), find_cmd(USERS, case["condition"]))
    assert by_id(docs) == [DOC[i] for i in case["sql"]]
    # The document database also matches the documents that lack the key.
    missing = sorted(set(oracle_ids[key(case["condition"])]) - set(case["sql"]))
    assert missing and all(not _has_path(DOC[i], next(iter(case["condition"]))) for i in missing)


def _has_path(doc, path):
    for part in path.split("."):
        if not isinstance(doc, dict) or part not in doc:
            return False
        doc = doc[part]
    return True


@pytest.mark.parametrize("backend", BACKENDS)
def test_count_matches_the_documents(users_reg, users, backend):
    db = users(backend)
    cmd = find_cmd(USERS, {"age": {"$gte": 18}}, kind="countDocuments")
    out = users_reg.dialect_translate(backend, cmd)
    (stmt,) = out["stmts"]
    assert stmt["rowShape"] is None
    assert list(db.rows(stmt)[0].values()) == [5]


CASE_INSENSITIVE = {"name": {"$regex": "^an", "$options": "i"}}


@pytest.mark.parametrize("backend", BACKENDS)
def test_case_insensitive_regex(users_reg, users, backend):
    out, docs = run_find(users_reg, users(backend), find_cmd(USERS, CASE_INSENSITIVE))
    if backend != "sqlite":
        assert out["warnings"] == []
        assert by_id(docs) == [DOC[1], DOC[5]]
    else:
        # SQLite's REGEXP has no flags: the caveat says so, the match stays case-sensitive.
        assert out["warnings"] == [
            '$regex 的 $options 含后端 sqlite 无法表达的 flags（i），相应语义无法生效（字段 t."name"）'
        ]
        assert by_id(docs) == [DOC[5]]


@pytest.mark.parametrize("backend", BACKENDS)
def test_an_owner_only_grant_without_a_user_id_reads_nothing(users_reg, users, backend):
    # the planner's "matches no document" marker names no column
    users_reg.set_rbac({"grants": [{"role": "guest", "model": "User", "actions": ["read"], "ownerOnly": True}]})
    (cmd,) = users_reg.plan_query("User(condition: $c) { name }", {"c": {"age": {"$gt": 1}}}, {"roles": ["guest"]})[
        "commands"]
    out, docs = run_find(users_reg, users(backend), cmd)
    assert out["stmts"][0]["text"].endswith(" WHERE (" + ("t.`age` > ?" if backend == "mysql" else
                                                          't."age" > ' + ("$1" if backend == "postgres" else "?"))
                                            + " AND FALSE)")
    assert docs == []


MIXED = {"name": "Mixed", "collection": table_name("mixed"), "timestamps": False,
         "fields": {"_id": "int", "tags": "array"}}
# An object stored in the array column holds no elements: its values are
# not what an element test looks at.
MIXED_DOCS = [{"_id": 1, "tags": [1]}, {"_id": 2, "tags": [True]}, {"_id": 3, "tags": ["1"]}, {"_id": 4, "tags": [1.0, False]},
              {"_id": 5, "tags": {"0": 1, "1": "public", "2": True}}, {"_id": 6, "tags": ["public"]}]


@pytest.fixture(scope="module")
def mixed(databases):
    return loaded_tables(databases, (MIXED, MIXED_DOCS))


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("condition, ids", [
    ({"tags": True}, [2]), ({"tags": 1}, [1, 4]), ({"tags": "1"}, [3]), ({"tags": False}, [4]),
    ({"tags": {"$ne": 1}}, [2, 3, 5, 6]), ({"tags": "public"}, [6]),
])
def test_array_elements_match_by_their_json_type(reg, mixed, backend, condition, ids):
    reg.register(MIXED)
    _, docs = run_find(reg, mixed(backend), find_cmd(MIXED, condition))
    assert sorted(d["_id"] for d in docs) == ids


@pytest.mark.parametrize("backend", BACKENDS)
def test_a_row_condition_on_array_elements_admits_no_object_values(reg, mixed, backend):
    reg.register(MIXED)
    reg.set_rbac({"grants": [{"role": "viewer", "model": "Mixed", "actions": ["read"],
                              "condition": {"tags": "public"}}]})
    (cmd,) = reg.plan_query("Mixed { tags }", {}, {"userId": "u1", "roles": ["viewer"]})["commands"]
    _, docs = run_find(reg, mixed(backend), cmd)
    assert docs == [{"_id": 6, "tags": ["public"]}]


# Paths inside a JSON column compare as the document database compares:
# integers beyond 2^53 exactly, strings byte for byte with no padding.
EXACT = {"name": "Exact", "collection": table_name("exact"), "timestamps": False,
         "fields": {"_id": "int", "meta": "object"}}
EXACT_DOCS = [
    {"_id": 1, "meta": {"big": 2**53 + 1, "s": "a "}},
    {"_id": 2, "meta": {"big": 2**53, "s": "a"}},
    {"_id": 3, "meta": {"big": 2.5, "s": "b"}},
    {"_id": 4, "meta": {"big": -(2**63), "s": "A"}},
    {"_id": 5, "meta": {"big": 2**63 - 1, "s": ""}},
]


@pytest.fixture(scope="module")
def exact(databases):
    return loaded_tables(databases, (EXACT, EXACT_DOCS))


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("condition, ids", [
    ({"meta.big": 2**53 + 1}, [1]),
    ({"meta.big": 2**53}, [2]),
    ({"meta.big": {"$gt": 2**53}}, [1, 5]),
    ({"meta.big": {"$gte": 2**53 + 1, "$lt": 2**63 - 1}}, [1]),
    ({"meta.big": {"$in": [2**53 + 1, 2.5]}}, [1, 3]),
    ({"meta.big": {"$nin": [2**53, -(2**63)]}}, [1, 3, 5]),
    ({"meta.big": -(2**63)}, [4]),
    ({"meta.big": 2**63 - 1}, [5]),
    ({"meta.big": 3}, []),
    ({"meta.big": {"$lt": 3}}, [3, 4]),
    ({"meta.big": 2.5}, [3]),
    ({"meta.s": "a"}, [2]),
    ({"meta.s": "a "}, [1]),
    ({"meta.s": {"$in": ["a", "b"]}}, [2, 3]),
    ({"meta.s": {"$gt": "a"}}, [1, 3]),
    ({"meta.s": {"$lt": "a"}}, [4, 5]),
    ({"meta.s": ""}, [5]),
], ids=lambda v: key(v) if isinstance(v, dict) else None)
def test_json_paths_compare_exactly(reg, exact, backend, condition, ids):
    reg.register(EXACT)
    out, docs = run_find(reg, exact(backend), find_cmd(EXACT, condition))
    assert sorted(d["_id"] for d in docs) == ids


def test_a_delete_on_a_big_integer_removes_only_its_row(store):
    store.reset([{"_id": 1, "meta": {"big": 2**53 + 1}}, {"_id": 2, "meta": {"big": 2**53}},
                 {"_id": 3, "meta": {"s": "a "}}, {"_id": 4, "meta": {"s": "a"}}])
    store.write("deleteMany", filter={"meta.big": 2**53 + 1})
    store.write("deleteMany", filter={"meta.s": "a"})
    assert [d["_id"] for d in store.stored()] == [2, 3]


@pytest.mark.parametrize("backend", BACKENDS)
def test_whole_array_equality_and_number_forms(reg, mixed, backend):
    """A named difference: SQLite and MariaDB compare JSON text, where 1 and
    1.0 differ; PostgreSQL (and MySQL) compare JSON values, as the document
    database does."""
    reg.register(MIXED)
    _, docs = run_find(reg, mixed(backend), find_cmd(MIXED, {"tags": [1, False]}))
    textual = backend == "sqlite" or (backend == "mysql" and mixed(backend).mariadb)
    assert [d["_id"] for d in docs] == ([] if textual else [4])
    _, docs = run_find(reg, mixed(backend), find_cmd(MIXED, {"tags": [1.0, False]}))
    assert [d["_id"] for d in docs] == [4]
