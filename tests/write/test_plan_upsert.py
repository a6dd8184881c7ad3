"""plan_upsert: the update document (what only a created document gets: its
id, its creation time and its owner, the caller), the rights it needs (to
insert and to change any matching row), the operators it narrows or
refuses, the options, the context rules and route overrides."""
import pytest

from mutation_models import ORDER, STAFF, SYSTEM
from write_kit import NO_CONTEXT, NO_READ, NO_WRITE, T2Q_NEEDS_CONTEXT, T2Q_ROUTE, UPDATE_PREDICATE, raises

ORDERS = ORDER["collection"]
UPSERT = {"returnDocument": "after", "upsert": True}
EMPTY_ID = "schema \"Order\" 收到空的新 id，且数据中没有可用的 _id：请传入非空的 new_id"
OPERATORS = "upsert 仅支持 $set / $setOnInsert 操作符（其余操作符无法用于新建文档，拒绝静默丢弃）"
# Editors may write a document but not its "locked" field; importers may
# only insert, keepers insert and update; authors only their own.
ROLES = ["admin", "editor", "importer", "keeper", "teamed"]
DOC = {"name": "Doc", "idPrefix": "d_", "read": [*ROLES, "author", "creator"], "write": [*ROLES, "creator"],
       "fields": {"t": "string", "n": "int", "locked": {"type": "int", "write": ["admin"]},
                  "hidden": {"type": "string", "read": ["admin"]}, "createdBy": "string"},
       "relations": {"parts": {"model": "Line", "foreignField": "orderId"}}}
POLICY = {"grants": [
    {"role": "importer", "model": "Doc", "actions": ["read", "insert"]},
    {"role": "keeper", "model": "Doc", "actions": ["read", "insert", "update"]},
    {"role": "teamed", "model": "Doc", "actions": ["read", "insert", "update"], "condition": {"t": "red"}},
    {"role": "editor", "model": "Doc", "actions": ["read", "insert", "update", "remove"]},
]}
EDITOR = {"userId": "e1", "role": "editor"}


def cmd(filt, update, options=UPSERT, collection=ORDERS):
    return {"command": {"collection": collection, "filter": filt, "kind": "findOneAndUpdate", "namespace": None,
                        "options": options, "source": "default", "update": update}}


@pytest.fixture
def docs(mutations):
    mutations.register(DOC)
    mutations.set_rbac({**POLICY, "enforce": False})
    return mutations


def test_an_upsert_sets_its_fields_and_keeps_the_rest_for_a_created_document(mutations):
    plan = mutations.plan_upsert("Order", {"no": "N1"}, {"no": "N1", "note": "a", "gone": None}, None, 5, "o_1", STAFF)
    assert plan == cmd({"no": "N1"}, {"$set": {"no": "N1", "note": "a", "updatedAt": 5},
                                      "$setOnInsert": {"_id": "o_1", "createdAt": 5, "createdBy": "s1"}})


# (caller, data, condition, $set, $setOnInsert)
STAMPS = {
    # the owner is the caller, not the id the condition names
    "a staff member upserts by id": (
        STAFF, {"note": "a"}, {"_id": "o_5"}, {"note": "a", "updatedAt": 5}, {"createdAt": 5, "createdBy": "s1"}),
    "a judged caller names another owner and dates the document": (
        STAFF, {"note": "a", "createdBy": "s2", "createdAt": 0, "updatedAt": 0}, {"no": "N"},
        {"note": "a", "updatedAt": 5}, {"_id": "o_1", "createdAt": 5, "createdBy": "s1"}),
    "an id of spaces is dropped and none is given instead": (
        STAFF, {"_id": "  ", "note": "a"}, {"no": "N"}, {"note": "a", "updatedAt": 5}, {"createdAt": 5, "createdBy": "s1"}),
    "an id in the data is the created document's": (
        STAFF, {"_id": "o_mine"}, {"no": "N"}, {"updatedAt": 5}, {"_id": "o_mine", "createdAt": 5, "createdBy": "s1"}),
    # without a user id the older rule holds: the condition's id
    "without a context, by id": (
        None, {"note": "a"}, {"_id": "o_5"}, {"note": "a", "updatedAt": 5}, {"createdAt": 5, "createdBy": "o_5"}),
    "the system keeps the creation time and the owner it gives": (
        SYSTEM, {"createdAt": 2, "createdBy": "s7"}, {"no": "N"}, {"createdBy": "s7", "updatedAt": 5},
        {"_id": "o_1", "createdAt": 2}),
}


@pytest.mark.parametrize("case", STAMPS.values(), ids=STAMPS.keys())
def test_id_owner_and_times(mutations, case):
    ctx, data, condition, set_part, on_insert = case
    plan = mutations.plan_upsert("Order", condition, data, None, 5, "o_1", ctx)
    assert plan == cmd(condition, {"$set": set_part, "$setOnInsert": on_insert})


@pytest.mark.parametrize(("options", "returned"), [
    (None, "after"), ({"returnNew": True}, "after"), ({"returnNew": False}, "before"), ({"returnNew": 0}, "before"),
    ({"returnDocument": "before", "upsert": False, "projection": {"a": 1}}, "after"), ([], "after")])
def test_options(mutations, options, returned):
    plan = mutations.plan_upsert("Order", {"_id": "o_1"}, {"note": "a"}, options, 5, "", SYSTEM)
    assert plan["command"]["options"] == {"returnDocument": returned, "upsert": True}


def test_an_empty_host_id_is_refused_where_one_is_needed(mutations):
    raises(EMPTY_ID, mutations.plan_upsert, "Order", {"no": "N1"}, {"note": "a"}, None, 5, "", STAFF)
    # the condition's id or the data's is the created document's: none is needed
    assert mutations.plan_upsert("Order", {"_id": "o_1"}, {"note": "a"}, None, 5, "", STAFF)
    assert mutations.plan_upsert("Order", {"no": "N1"}, {"_id": "o_1"}, None, 5, "", STAFF)


# (caller, data, update or refusal)
OPERATOR_CASES = {
    "$set narrowed to what the caller may set": (
        EDITOR, {"$set": {"t": "x", "locked": 1, "createdBy": "e2"}},
        {"$set": {"t": "x", "updatedAt": 5}, "$setOnInsert": {"_id": "d_1", "createdAt": 5, "createdBy": "e1"}}),
    "$setOnInsert narrowed the same way": (
        EDITOR, {"$set": {"t": "x"}, "$setOnInsert": {"n": 1, "locked": 1, "_id": "d_9"}},
        {"$set": {"t": "x", "updatedAt": 5},
         "$setOnInsert": {"_id": "d_1", "createdAt": 5, "createdBy": "e1", "n": 1}}),
    "an operator an upsert cannot write": (EDITOR, {"$set": {"t": "x"}, "$inc": {"n": 1}}, OPERATORS),
    "a field beside the operators": (EDITOR, {"$set": {"t": "x"}, "n": 1}, OPERATORS),
    "nothing the caller may set": (EDITOR, {"$set": {"locked": 1}}, "没有提供要更新的字段"),
    "an admin sets the field": (
        {"userId": "a1", "role": "admin"}, {"$set": {"locked": 1}},
        {"$set": {"locked": 1, "updatedAt": 5}, "$setOnInsert": {"_id": "d_1", "createdAt": 5, "createdBy": "a1"}}),
}


@pytest.mark.parametrize("case", OPERATOR_CASES.values(), ids=OPERATOR_CASES.keys())
def test_update_operators(docs, case):
    ctx, data, outcome = case
    if isinstance(outcome, str):
        raises(outcome, docs.plan_upsert, "Doc", {"t": "x"}, data, None, 5, "d_1", ctx)
    else:
        assert docs.plan_upsert("Doc", {"t": "x"}, data, None, 5, "d_1", ctx) == cmd({"t": "x"}, outcome, UPSERT, "Doc")


@pytest.mark.parametrize(("ctx", "refusal"), [
    # an upsert changes what it finds: the right to insert is not enough
    ({"userId": "i1", "role": "importer"}, "ERR_PERMISSION:RBAC:角色对 [Doc] 无 [update] 权限"),
    # a caller who may change only some rows would overwrite the others on a key clash
    ({"userId": "u1", "role": "author"}, NO_WRITE),
    ({"userId": "r1", "role": "teamed"}, NO_WRITE),
    ({"userId": "b1", "role": "editor", "roles": ["editor", "banned"]}, NO_WRITE),
])
def test_rights(docs, ctx, refusal):
    docs.set_deny_write_roles(["banned"])
    raises(refusal, docs.plan_upsert, "Doc", {"t": "red"}, {"n": 1}, None, 5, "d_1", ctx)


def test_a_keeper_may_upsert(docs):
    plan = docs.plan_upsert("Doc", {"t": "red"}, {"n": 1}, None, 5, "d_1", {"userId": "k1", "role": "keeper"})
    assert plan["command"]["update"]["$setOnInsert"]["createdBy"] == "k1"


@pytest.mark.parametrize(("condition", "refusal"), [
    ({"hidden": "x"}, NO_READ),
    ({"parts": {"sku": "a"}}, UPDATE_PREDICATE),
    ({"$where": "1"}, "条件包含被拒绝的操作符 $where（服务端执行类，命中拒绝名单）：请改用结构化条件"),
])
def test_conditions(docs, condition, refusal):
    raises(refusal, docs.plan_upsert, "Doc", condition, {"n": 1}, None, 5, "d_1", EDITOR)


def test_context_rules_and_routes(mutations):
    mutations.set_require_context(True)
    raises(NO_CONTEXT, mutations.plan_upsert, "Nope", {"no": "N"}, {"note": "a"})
    mutations.set_require_context(False)
    mutations.set_profile("text2query")
    raises(T2Q_NEEDS_CONTEXT, mutations.plan_upsert, "Nope", {"no": "N"}, {"note": "a"})
    raises(T2Q_ROUTE, mutations.plan_upsert, "Order", {"no": "N"}, {"note": "a"}, None, 5, "o_1", STAFF,
           route_override={"source": "x"})
    mutations.set_profile("standard")
    plan = mutations.plan_upsert("Order", {"no": "N"}, {"note": "a"}, None, 5, "o_1", STAFF,
                                 route_override={"source": "x", "namespace": "ns"})
    assert (plan["command"]["source"], plan["command"]["namespace"]) == ("x", "ns")


def test_argument_types(mutations):
    with pytest.raises(TypeError):
        mutations.plan_upsert("Order", {"no": "N"}, {}, None, 5, 7)
    with pytest.raises(TypeError):
        mutations.plan_upsert("Order", {"no": "N"}, {}, None, "5")
    with pytest.raises(TypeError):
        mutations.plan_upsert("Order", {"no": "N"}, {}, None, 5, "o", "ctx")
