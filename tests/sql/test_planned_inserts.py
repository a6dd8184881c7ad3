"""Inserts planned by plan_insert, translated and run on the three real
backends, then read back through the read path: what is stored is exactly
the planned document; the owner stamp survives and the owner reads its own
documents back; a key without a column is refused, never lost."""
import pytest

from sqlkit import BACKENDS, by_id, run_write, stored_docs, table_name

BIG, SMALL = 2**63 - 1, -(2**63)

# Prefixed string ids; timestamps are the host's 64-bit integers, declared
# int so the table keeps them exactly; one computed column and explicit and
# nested defaults, which are the caller's view and never stored.
CARD = {
    "name": "Card",
    "collection": table_name("cards"),
    "idPrefix": "cd_",
    "fields": {
        "_id": "string", "title": "string", "n": "int", "x": "number", "ok": "boolean", "tags": "array",
        "meta": {"type": "object", "fields": {"lang": {"type": "string", "default": "zh"}}},
        "rank": {"type": "int", "default": 7}, "createdAt": "int", "updatedAt": "int",
    },
    "computes": {"label": {"type": "string", "fn": True, "depends": ["title", "rank"]}},
}


def label(doc):
    return f"{doc['title']}#{doc['rank']}"


# (data, now, the document stored, what "returns" adds to it or replaces).
CASES = [
    ({"title": "Zoë 🎉 李雷 o'hara \\ \"q\"", "n": BIG, "x": -1.25, "ok": True, "rank": 1,
      "tags": ["a", 1, None, {"k": "é"}, BIG, SMALL], "meta": {"deep": {"big": BIG, "neg": SMALL, "f": 0.1}}},
     BIG,
     {"_id": "cd_0", "title": "Zoë 🎉 李雷 o'hara \\ \"q\"", "n": BIG, "x": -1.25, "ok": True, "rank": 1,
      "tags": ["a", 1, None, {"k": "é"}, BIG, SMALL], "meta": {"deep": {"big": BIG, "neg": SMALL, "f": 0.1}},
      "createdAt": BIG, "updatedAt": BIG},
     # the object is there, so only its missing member is filled
     {"meta": {"deep": {"big": BIG, "neg": SMALL, "f": 0.1}, "lang": "zh"},
      "label": "Zoë 🎉 李雷 o'hara \\ \"q\"#1"}),
    # Nulls are stored as nulls: present, unlike the missing "x" and "rank".
    ({"title": None, "n": None, "ok": None, "tags": None, "meta": None}, SMALL,
     {"_id": "cd_1", "title": None, "n": None, "ok": None, "tags": None, "meta": None,
      "createdAt": SMALL, "updatedAt": SMALL},
     # defaults replace missing and null values alike; "number" has none
     {"title": "", "n": 0, "ok": False, "tags": [], "meta": {"lang": "zh"}, "rank": 7, "label": "#7"}),
    ({}, 0, {"_id": "cd_2", "createdAt": 0, "updatedAt": 0},
     {"title": "", "n": 0, "ok": False, "tags": [], "meta": {"lang": "zh"}, "rank": 7, "label": "#7"}),
    ({"_id": "mine", "n": SMALL, "x": 1e300, "ok": False, "tags": [], "meta": {}, "title": "", "createdAt": 5},
     -1,
     {"_id": "mine", "n": SMALL, "x": 1e300, "ok": False, "tags": [], "meta": {}, "title": "", "createdAt": 5,
      "updatedAt": -1},
     {"meta": {"lang": "zh"}, "rank": 7, "label": "#7"}),
]


def typed(value):
    """The value with every scalar tagged by its type: 1, 1.0 and True differ."""
    if isinstance(value, dict):
        return {k: typed(v) for k, v in value.items()}
    if isinstance(value, list):
        return [typed(v) for v in value]
    return type(value).__name__, value


def insert(reg, db, model, data, now=0, new_id="", ctx=None, route=None):
    """Plans one insert and runs it: (plan, rows the statement returned)."""
    plan = reg.plan_insert(model, data, now, new_id, ctx, route)
    _, rows = run_write(reg, db, plan["command"])
    return plan, rows


@pytest.fixture(scope="module")
def tables(databases):
    """The tables of a definition on a backend, made once and emptied per test."""
    made = set()

    def get(backend, definition, tenant=False):
        db = databases(backend)
        ns = db.namespace if tenant else None
        if (backend, definition["name"]) not in made:
            db.create_model(definition, ns=ns, keyed=True)
            made.add((backend, definition["name"]))
        db.clear(definition, ns)
        return db

    return get


@pytest.mark.parametrize("backend", BACKENDS)
def test_planned_documents_read_back_as_planned(reg, tables, backend):
    db = tables(backend, CARD)
    reg.register(CARD)
    reg.set_fn("label", label)
    plans = [insert(reg, db, "Card", data, now, f"cd_{i}")[0] for i, (data, now, _, _) in enumerate(CASES)]

    assert [p["command"]["doc"] for p in plans] == [stored for _, _, stored, _ in CASES]
    # The table holds exactly the documents the commands carried: missing
    # fields stay missing, nulls stay null, numbers keep their kind and all
    # 64 bits, JSON columns and unicode text come back unchanged.
    assert typed(stored_docs(reg, db, CARD)) == typed(by_id(p["command"]["doc"] for p in plans))
    # "returns" is the caller's view: the stored document completed by the
    # defaults and the computed column, neither of which is stored. A host
    # that reads the row back and completes it the same way gets it again.
    for plan, (_, _, stored, added) in zip(plans, CASES):
        assert typed(plan["returns"]) == typed({**stored, **added})
        assert reg.apply_write_defaults("Card", stored) == plan["returns"]
    assert [d["_id"] for d in stored_docs(reg, db, CARD, {"x": {"$exists": False}})] == ["cd_1", "cd_2"]
    assert [d["_id"] for d in stored_docs(reg, db, CARD, {"title": None})] == ["cd_1"]


# The owner rule on a relational source: the stamp needs its column.
MEMO = {"name": "Memo", "collection": table_name("memos"), "idPrefix": "m_", "timestamps": False,
        "read": ["boss", "creator"], "write": ["boss", "creator"],
        "fields": {"_id": "string", "text": "string", "createdBy": "string"}}
LOOSE = {**MEMO, "name": "LooseMemo", "collection": table_name("loose_memos"),
         "fields": {"_id": "string", "text": "string"}}
U1, U2, BOSS = {"userId": "u1", "role": "staff"}, {"userId": "u2", "role": "staff"}, {"userId": "b", "role": "boss"}
UNDECLARED = "SQL 后端无法写入未声明字段 \"{}\"（表中没有对应列）：请在 schema 的 fields 中声明该字段，拒绝静默丢弃"


@pytest.mark.parametrize("backend", BACKENDS)
def test_owners_read_back_their_own_documents(reg, tables, backend):
    db = tables(backend, MEMO)
    reg.register(MEMO)
    insert(reg, db, "Memo", {"text": "a"}, new_id="m_1", ctx=U1)
    insert(reg, db, "Memo", {"text": "b"}, new_id="m_2", ctx=U2)
    # only the system writes a document for another owner; a boss owns what it writes
    insert(reg, db, "Memo", {"text": "c", "createdBy": "u1"}, new_id="m_3", ctx={"internal": True})
    insert(reg, db, "Memo", {"text": "d", "createdBy": "u1"}, new_id="m_4", ctx=BOSS)
    mine = [{"_id": "m_1", "createdBy": "u1", "text": "a"}, {"_id": "m_3", "createdBy": "u1", "text": "c"}]
    assert stored_docs(reg, db, MEMO, ctx=U1) == mine
    assert stored_docs(reg, db, MEMO, ctx=U2) == [{"_id": "m_2", "createdBy": "u2", "text": "b"}]
    assert stored_docs(reg, db, MEMO, {"text": "a"}, ctx=U2) == []
    assert [d["createdBy"] for d in stored_docs(reg, db, MEMO, ctx=BOSS)] == ["u1", "u2", "u1", "b"]


@pytest.mark.parametrize("backend", BACKENDS)
def test_an_owner_stamp_without_its_column_is_refused(reg, tables, backend):
    db = tables(backend, LOOSE)
    reg.register(LOOSE)
    plan = reg.plan_insert("LooseMemo", {"text": "a"}, 0, "m_1", U1)
    assert plan["command"]["doc"] == {"_id": "m_1", "createdBy": "u1", "text": "a"}
    # Stored without it, the document would be hidden from its own owner.
    with pytest.raises(RuntimeError) as err:
        reg.dialect_translate(backend, plan["command"])
    assert str(err.value) == UNDECLARED.format("createdBy")
    # Without a context nothing is filtered: an undeclared key is refused too.
    with pytest.raises(RuntimeError) as err:
        insert(reg, db, "LooseMemo", {"text": "a", "extra": 1}, new_id="m_2")
    assert str(err.value) == UNDECLARED.format("extra")
    assert stored_docs(reg, db, LOOSE) == []


AUTO = {"name": "Counter", "collection": table_name("counters"), "timestamps": False,
        "fields": {"_id": {"type": "int", "strategy": "autoincrement"}, "n": "int"}}


@pytest.mark.parametrize("backend", BACKENDS)
def test_autoincrement_ids_come_from_the_database(reg, tables, backend):
    db = tables(backend, AUTO)
    reg.register(AUTO)
    ids = []
    for data in ({"n": 1}, {"_id": 0, "n": None}):
        plan = reg.plan_insert("Counter", data, 0, "ignored")
        assert "_id" not in plan["command"]["doc"]
        (stmt,) = reg.dialect_translate(backend, plan["command"])["stmts"]
        with db.transaction():
            rows = db.rows(stmt)
            # PostgreSQL and SQLite return the new id as a row; MySQL's driver has it.
            ids.append(db.last_insert_id() if backend == "mysql" else rows[0]["_id"])
    assert plan["returns"] == {"n": 0}
    stored = {d["_id"]: d for d in stored_docs(reg, db, AUTO)}
    assert stored == {ids[0]: {"_id": ids[0], "n": 1}, ids[1]: {"_id": ids[1], "n": None}}


TENANT_MEMO = {"name": "TenantMemo", "collection": table_name("tenant_memos"), "idPrefix": "t_",
               "timestamps": False, "fields": {"_id": "string", "text": "string"}}


@pytest.mark.parametrize("backend", BACKENDS)
def test_a_route_override_reaches_the_tenant_table(reg, tables, backend):
    db = tables(backend, TENANT_MEMO, tenant=True)
    reg.register(TENANT_MEMO)
    plan, _ = insert(reg, db, "TenantMemo", {"text": "t"}, new_id="t_1", route={"namespace": db.namespace})
    assert plan["command"]["namespace"] == db.namespace
    assert stored_docs(reg, db, TENANT_MEMO, ns=db.namespace) == [{"_id": "t_1", "text": "t"}]
