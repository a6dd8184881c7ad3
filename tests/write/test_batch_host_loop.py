"""Upserts, batch writes and nested mutations end to end, as a host runs
them: plan, translate, run in one transaction (a nested mutation step by
step, each placeholder filled with the id its step wrote), read back through
plan_query. SQLite, PostgreSQL, MariaDB and the mingo evaluation of the same
commands must end with the same documents."""
import pytest

from change_models import ADMIN as POST_ADMIN, AGENT, AUTHOR
from host_loop import insert_many, mutate, update_many, upsert as upsert_order
from mutation_models import ADMIN, CLERK, DEFINITIONS, NESTED, ORDERS, PARTS, STAFF, SYSTEM
from write_kit import NO_WRITE, NOW, ROWS_REFUSED, expected, raises, stored

ORDER_KEYS = ("_id", "no", "note", "createdBy", "createdAt", "updatedAt")


def orders(host):
    return host.stored(DEFINITIONS["Order"])


def nested(reg, host, condition):
    """The orders a condition selects, each as one nested document."""
    docs = host.query(reg.plan_query(NESTED, {"c": condition}, SYSTEM))
    for doc in docs:
        doc["lines"] = sorted(doc.get("lines") or [], key=lambda line: line["sku"])
        for line in doc["lines"]:
            line["parts"] = sorted(line.get("parts") or [], key=lambda part: part["n"])
    return docs


def upsert(reg, host, condition, data, options, now, new_id):
    return upsert_order(reg, host, "Order", condition, data, options, now, new_id, STAFF)


@pytest.mark.parametrize("key", ["no", "_id"])
def test_an_upsert_creates_then_changes_the_same_document(mutations, order_host, key):
    condition = {"no": "N1"} if key == "no" else {"_id": "o_1"}
    created = upsert(mutations, order_host, condition, {"no": "N1", "note": "a"}, None, NOW, "o_1")
    first = {"_id": "o_1", "no": "N1", "note": "a", "createdBy": "s1", "createdAt": NOW, "updatedAt": NOW}
    assert created == first
    # The second call brings another id: the document found keeps its own,
    # its owner and its creation time.
    changed = upsert(mutations, order_host, condition, {"note": "b", "createdAt": 0}, None, NOW + 1, "o_2")
    second = {**first, "note": "b", "updatedAt": NOW + 1}
    assert changed == second
    assert orders(order_host) == [ORDERS[0], second]


def test_an_upsert_of_a_stored_document_keeps_its_owner(mutations, order_host):
    returned = upsert(mutations, order_host, {"no": "N0"}, {"note": "new"}, {"returnNew": True}, NOW, "o_x")
    assert returned == {**ORDERS[0], "note": "new", "updatedAt": NOW}
    assert orders(order_host) == [returned]


def test_an_upsert_asked_for_the_document_before(mutations, order_host):
    # The document as it was, and nothing for a created one.
    assert upsert(mutations, order_host, {"no": "N0"}, {"note": "new"}, {"returnNew": False}, NOW, "o_x") == ORDERS[0]
    assert upsert(mutations, order_host, {"no": "N2"}, {"note": "n2"}, {"returnNew": False}, NOW, "o_2") is None
    assert orders(order_host) == [
        {**ORDERS[0], "note": "new", "updatedAt": NOW},
        {"_id": "o_2", "no": "N2", "note": "n2", "createdBy": "s1", "createdAt": NOW, "updatedAt": NOW}]


def test_a_batch_insert_of_thousands_of_documents(mutations, order_host):
    docs = [{"orderId": f"o_{i % 7}", "sku": f"k{i:05}", "qty": i} for i in range(3000)]
    # Documents that bring their own id take none of the host's.
    for i in range(0, 3000, 100):
        docs[i]["_id"] = f"own_{i:05}"
    ids = [f"l_{i:05}" for i in range(2970)]
    returns = insert_many(mutations, order_host, "Line", docs, NOW, ids, STAFF)
    stored_lines = order_host.stored(DEFINITIONS["Line"])
    assert len(stored_lines) == 3000
    assert stored_lines == sorted(returns, key=lambda d: repr(d["_id"]))
    assert stored_lines[0] == {"_id": "l_00000", "orderId": "o_1", "sku": "k00001", "qty": 1}
    assert stored_lines[-1] == {"_id": "own_02900", "orderId": "o_2", "sku": "k02900", "qty": 2900}


# (model, condition, caller, data, refusal, changed {id: fields})
UPDATES = {
    "an admin updates every draft": (
        "Post", {"status": "draft"}, POST_ADMIN, {"title": "d"}, None,
        {"p_1": {"title": "d", "updatedAt": NOW}, "p_2": {"title": "d", "updatedAt": NOW}}),
    "an owner updates only its own drafts": (
        "Post", {"status": "draft"}, AUTHOR, {"$inc": {"views": 10}}, None, {"p_1": {"views": 11, "updatedAt": NOW}}),
    "an agent updates only the red team's open tickets": (
        "Ticket", {"status": "open"}, AGENT, {"note": "n"}, None, {"t_1": {"note": "n"}}),
    "an agent moves tickets out of its grant": (
        "Ticket", {"status": "open"}, AGENT, {"team": "blue"}, ROWS_REFUSED, {}),
    "an admin updates by a relation predicate": (
        "Post", {"comments": {"text": "hi"}}, POST_ADMIN, {"status": "seen"}, None,
        {"p_1": {"status": "seen", "updatedAt": NOW}}),
    # p_2 has no comment either, but it is not the caller's
    "an owner updates by a relation predicate": (
        "Post", {"comments": {"$exists": False}}, AUTHOR, {"status": "bare"}, None,
        {"p_3": {"status": "bare", "updatedAt": NOW}}),
    "a relation predicate that matches nothing": (
        "Post", {"comments": {"text": "bye"}}, POST_ADMIN, {"status": "x"}, None, {}),
}


@pytest.mark.parametrize("case", UPDATES.values(), ids=UPDATES.keys())
def test_batch_updates_end_the_same_on_every_backend(changes, host, case):
    model, condition, ctx, data, refusal, changed = case
    if refusal is None:
        update_many(changes, host, model, condition, data, NOW, ctx)
    else:
        raises(refusal, changes.plan_update_many, model, condition, data, NOW, ctx)
    assert stored(host, model) == expected(model, changed, ())


ORDER = {
    "no": "N7", "note": "n",
    "lines": [{"sku": "b", "qty": 2}, {"sku": "a", "qty": 1, "parts": [{"n": 2}, {"n": 1}]}],
    "invoice": {"total": 3, "stamps": [{"mark": "paid"}]},
    "audits": [{"text": "not for staff"}],
}
# The order of the steps: the order, its invoice and the invoice's stamp,
# then the lines in turn, each followed by its parts.
IDS = ["o_7", "i_7", "s_7", "l_7b", "l_7a", "pt_7b", "pt_7a"]


def written(now=NOW, total=3):
    return {
        "_id": "o_7", "no": "N7", "note": "n", "createdBy": "s1", "createdAt": NOW, "updatedAt": now,
        "lines": [
            {"_id": "l_7a", "orderId": "o_7", "sku": "a", "qty": 1,
             "parts": [{"_id": "pt_7a", "lineId": "l_7a", "n": 1}, {"_id": "pt_7b", "lineId": "l_7a", "n": 2}]},
            {"_id": "l_7b", "orderId": "o_7", "sku": "b", "qty": 2, "parts": []},
        ],
        "invoice": {"_id": "i_7", "orderId": "o_7", "total": total,
                    "stamps": [{"_id": "s_7", "invoiceId": "i_7", "mark": "paid"}]},
    }


def test_a_nested_order_is_written_and_read_back_as_one_document(mutations, order_host):
    planned = mutations.plan_mutation("Order", ORDER, NOW, IDS, STAFF)
    assert [step["model"] for step in planned["steps"]] == ["Order", "Invoice", "Stamp", "Line", "Line", "Part", "Part"]
    assert planned["degraded"] == [{
        "code": "relationSkipped", "layer": "mutation",
        "message": "模型 Order 的关系 \"audits\" 不可读（read 权限不通过），其写入数据已跳过",
        "hint": "授予该关系 read 权限；如需该情形显式报错，请在应用层先校验权限"}]
    assert mutate(mutations, order_host, "Order", ORDER, NOW, IDS, STAFF) == (IDS, planned["degraded"])
    assert nested(mutations, order_host, {"no": "N7"}) == [written()]
    # Nothing of the relation the caller may not read was written.
    assert order_host.stored(DEFINITIONS["Audit"]) == []


def test_a_repeated_mutation_changes_the_order_and_its_invoice_in_place(mutations, order_host):
    mutate(mutations, order_host, "Order", ORDER, NOW, IDS, STAFF)
    again = {"no": "N7", "invoice": {"total": 9}}
    # Found by its number and by its parent: the ids stay those of the first write.
    assert mutate(mutations, order_host, "Order", again, NOW + 1, ["o_8", "i_8"], STAFF)[0] == ["o_7", "i_7"]
    assert nested(mutations, order_host, {"no": "N7"}) == [written(NOW + 1, 9)]


def nothing_written(host):
    assert orders(host) == ORDERS
    for model in ("Line", "Invoice", "Stamp", "Audit"):
        assert host.stored(DEFINITIONS[model]) == []
    assert host.stored(DEFINITIONS["Part"]) == PARTS


def test_a_step_that_clashes_rolls_the_whole_mutation_back(mutations, order_host):
    # The host's last id is one a stored part already has.
    with pytest.raises(Exception) as err:  # the database's own error
        mutate(mutations, order_host, "Order", ORDER, NOW, [*IDS[:-1], "pt_taken"], STAFF)
    assert not isinstance(err.value, (RuntimeError, AssertionError))
    nothing_written(order_host)


@pytest.mark.parametrize(("model", "data", "ctx"), [
    # a clerk may write lines, not their parts: the whole line is refused
    ("Line", {"sku": "a", "parts": [{"n": 1}]}, CLERK),
    ("Order", ORDER, CLERK),
])
def test_a_refused_step_refuses_the_whole_mutation(mutations, order_host, model, data, ctx):
    raises(NO_WRITE, mutations.plan_mutation, model, data, NOW, IDS, ctx)
    nothing_written(order_host)


def test_the_system_writes_the_relation_staff_may_not_read(mutations, order_host):
    assert mutate(mutations, order_host, "Order", {"no": "N3", "audits": [{"text": "t"}]}, NOW, ["o_3", "a_3"],
                  ADMIN) == (["o_3", "a_3"], [])
    assert order_host.stored(DEFINITIONS["Audit"]) == [{"_id": "a_3", "orderId": "o_3", "text": "t"}]
