"""plan_mutation: the order of the steps and the placeholders that link a
child to its parent's step, upserts by id, unique keys and (for a to-one
child) by the parent, the host's ids through one cursor, relations the
caller may not read skipped with a notice, the messages, the context rules
and route overrides."""
import pytest

from mutation_models import ADMIN, CLERK, INVOICE, LINE, ORDER, PART, STAFF, STAMP, SYSTEM
from write_kit import NO_CONTEXT, NO_WRITE, T2Q_NEEDS_CONTEXT, T2Q_ROUTE, raises

UPSERT = {"returnDocument": "after", "upsert": True}
SKIPPED = "模型 {} 的关系 \"{}\" 不可读（read 权限不通过），其写入数据已跳过"


def insert(definition, doc):
    return {"command": {"collection": definition["collection"], "doc": doc, "kind": "insertOne", "namespace": None,
                        "source": "default"}, "model": definition["name"]}


def upsert(definition, filt, update):
    return {"command": {"collection": definition["collection"], "filter": filt, "kind": "findOneAndUpdate",
                        "namespace": None, "options": UPSERT, "source": "default", "update": update},
            "model": definition["name"]}


def test_children_and_grandchildren_refer_to_their_parents_step(mutations):
    data = {"note": "n", "lines": [{"sku": "a", "parts": [{"n": 1}]}, {"sku": "b"}]}
    plan = mutations.plan_mutation("Order", data, 4, ["o_1", "l_1", "p_1", "l_2"], SYSTEM)
    assert plan == {"degraded": [], "steps": [
        insert(ORDER, {"_id": "o_1", "note": "n", "createdAt": 4, "updatedAt": 4}),
        insert(LINE, {"_id": "l_1", "orderId": "{{step.0._id}}", "sku": "a"}),
        insert(PART, {"_id": "p_1", "lineId": "{{step.1._id}}", "n": 1}),
        insert(LINE, {"_id": "l_2", "orderId": "{{step.0._id}}", "sku": "b"}),
    ]}


def test_upserts_by_id_unique_key_and_parent(mutations):
    data = {"_id": "o_9", "no": "N9", "invoice": {"total": 3, "stamps": {"mark": "m"}},
            "lines": {"_id": "l_9", "sku": "a"}}
    plan = mutations.plan_mutation("Order", data, 4, ["i_1", "s_1"], STAFF)
    assert plan["steps"] == [
        # no host id for a document that names its own
        upsert(ORDER, {"$or": [{"_id": "o_9"}, {"no": "N9"}]},
               {"$set": {"no": "N9", "updatedAt": 4}, "$setOnInsert": {"_id": "o_9", "createdAt": 4, "createdBy": "s1"}}),
        # found again by its parent: a repeated mutation changes the same invoice
        upsert(INVOICE, {"orderId": "{{step.0._id}}"},
               {"$set": {"orderId": "{{step.0._id}}", "total": 3}, "$setOnInsert": {"_id": "i_1"}}),
        # a to-one child's own relations are followed
        insert(STAMP, {"_id": "s_1", "invoiceId": "{{step.1._id}}", "mark": "m"}),
        upsert(LINE, {"$or": [{"_id": "l_9"}]}, {"$set": {"orderId": "{{step.0._id}}", "sku": "a"},
                                                "$setOnInsert": {"_id": "l_9"}}),
    ]


def test_without_a_context_no_relation_is_written_as_a_field(mutations):
    plan = mutations.plan_mutation("Invoice", {"total": 1, "stamps": [{"mark": "m"}]}, 0, ["i_1", "s_1"])
    assert plan["steps"][0]["command"]["doc"] == {"_id": "i_1", "total": 1}
    plan = mutations.plan_mutation("Order", {"invoice": {"total": 1, "stamps": [{"mark": "m"}]}}, 0,
                                   ["o_1", "i_1", "s_1"])
    assert plan["steps"][1]["command"]["update"]["$set"] == {"orderId": "{{step.0._id}}", "total": 1}
    assert [s["model"] for s in plan["steps"]] == ["Order", "Invoice", "Stamp"]


def test_the_link_is_the_planners(mutations):
    # the caller's own value for the child-side field gives way to the parent
    plan = mutations.plan_mutation("Order", {"lines": [{"orderId": "o_victim", "sku": "a"}]}, 0, ["o_1", "l_1"], STAFF)
    assert plan["steps"][1]["command"]["doc"]["orderId"] == "{{step.0._id}}"


def test_a_relation_the_caller_may_not_read_is_skipped_whole(mutations):
    data = {"no": "N", "audits": [{"text": "t"}], "lines": [{"sku": "a"}]}
    plan = mutations.plan_mutation("Order", data, 0, ["o_1", "l_1"], STAFF)
    assert [s["model"] for s in plan["steps"]] == ["Order", "Line"]
    assert plan["degraded"] == [{"code": "relationSkipped", "layer": "mutation",
                                 "message": SKIPPED.format("Order", "audits"),
                                 "hint": "授予该关系 read 权限；如需该情形显式报错，请在应用层先校验权限"}]
    assert "audits" not in plan["steps"][0]["command"]["update"]["$set"]
    for ctx in (ADMIN, SYSTEM, None):
        plan = mutations.plan_mutation("Order", data, 0, ["o_1", "a_1", "l_1"], ctx)
        assert ([s["model"] for s in plan["steps"]], plan["degraded"]) == (["Order", "Audit", "Line"], [])


@pytest.mark.parametrize(("model", "data", "ids", "ctx", "message"), [
    ("Order", {"lines": [{"sku": "a"}, {"sku": "b"}]}, ["o_1", "l_1"], SYSTEM, "Host 供给的 newId 数量不足"),
    ("Order", {"lines": [{"sku": "a"}]}, ["o_1", ""], SYSTEM,
     "schema \"Line\" 收到空的新 id，且数据中没有可用的 _id：请传入非空的 new_id"),
    ("Order", [{"no": "N"}], [], SYSTEM, "mutation 数据必须是对象"),
    ("Order", "N", [], SYSTEM, "mutation 数据必须是对象"),
    ("Nope", {}, [], SYSTEM, "Schema 未注册: Nope"),
    # clerks may not write orders, nor parts under a line
    ("Order", {"no": "N"}, ["o_1"], CLERK, NO_WRITE),
    ("Line", {"sku": "a", "parts": [{"n": 1}]}, ["l_1", "p_1"], CLERK, NO_WRITE),
    ("Kit", {"box": {"a": 1}}, ["k_1", "b_1"], SYSTEM,
     "关系 \"box\" 的 rel_type \"pair\" 不被支持（仅支持 one / many；D2：绝不静默跳过）"),
    ("Kit", {"owner": {"name": "x"}}, ["k_1", "b_1"], SYSTEM,
     "关系 \"owner\" 以 localField \"ownerId\" 关联：嵌套写入只能以父文档的 _id 填写子文档的关联字段（拒绝写入错误的关联）"),
])
def test_refusals(mutations, model, data, ids, ctx, message):
    mutations.register({"name": "Kit", "idPrefix": "k_", "fields": {"ownerId": "string"}, "relations": {
        "box": {"model": "Line", "type": "pair", "foreignField": "orderId"},
        "owner": {"model": "Line", "type": "one", "localField": "ownerId", "foreignField": "_id"}}})
    raises(message, mutations.plan_mutation, model, data, 0, ids, ctx)


def test_null_children_are_skipped_and_others_become_documents(mutations):
    plan = mutations.plan_mutation("Order", {"lines": [None, 5], "invoice": None}, 0, ["o_1", "l_1"], SYSTEM)
    assert plan["steps"][1:] == [insert(LINE, {"_id": "l_1", "orderId": "{{step.0._id}}"})]


def test_context_rules_and_routes(mutations):
    mutations.set_require_context(True)
    raises(NO_CONTEXT, mutations.plan_mutation, "Nope", {})
    mutations.set_require_context(False)
    mutations.set_profile("text2query")
    raises(T2Q_NEEDS_CONTEXT, mutations.plan_mutation, "Nope", {})
    raises(T2Q_ROUTE, mutations.plan_mutation, "Order", {"no": "N"}, 0, ["o_1"], STAFF, route_override={"source": "x"})
    mutations.set_profile("standard")
    plan = mutations.plan_mutation("Order", {"lines": [{"sku": "a", "source": "s", "kind": "k", "collection": "c"}]},
                                   0, ["o_1", "l_1"], None, route_override={"source": "x", "namespace": "ns"})
    assert [(s["command"]["source"], s["command"]["namespace"]) for s in plan["steps"]] == [("x", "ns")] * 2
    # a document is data, not a command
    assert plan["steps"][1]["command"]["doc"] == {"_id": "l_1", "orderId": "{{step.0._id}}", "sku": "a",
                                                  "source": "s", "kind": "k", "collection": "c"}
