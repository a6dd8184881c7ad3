"""plan_insert_many and plan_update_many: the host's ids taken in order by
the documents that need one, every document built as a single insert is,
"returns" after defaults and computed columns; a batch update kept within
the rows the caller may change (its own where only "creator" admits it, a
grant's), its operators narrowed, its relation predicates collected by a
pre-command; the context rules and route overrides."""
import pytest

import velmora_py
from change_models import ADMIN, AGENT, AUTHOR, CLERK, POST, SYSTEM, TICKET
from insert_models import OWNER
from write_kit import NO_BATCH, NO_CONTEXT, NO_READ, NO_WRITE, NOTHING, ROWS_REFUSED, T2Q_NEEDS_CONTEXT, T2Q_ROUTE, \
    raises

IDS_SHORT = "Host 供给的 newId 数量不足"
POSTS = POST["collection"]
TICKETS = TICKET["collection"]


def docs_of(plan):
    return plan["command"]["docs"]


def test_ids_are_taken_in_order_by_the_documents_without_one(reg):
    plan = reg.plan_insert_many("Note", [{"title": "a"}, {"_id": "own", "title": "b"}, {"title": "c", "_id": ""}],
                                7, ["n1", "n2", "n3"], OWNER)
    assert [d["_id"] for d in docs_of(plan)] == ["n1", "own", "n2"]
    assert docs_of(plan)[0] == {"_id": "n1", "title": "a", "createdBy": "u1", "createdAt": 7, "updatedAt": 7}
    # defaults and the computed column appear under "returns" only
    assert plan["returns"][0] == {**docs_of(plan)[0], "stars": 3, "meta": {"lang": "zh"}, "headline": "a*3",
                                  "body": "", "pinned": False}
    assert plan["command"]["kind"] == "insertMany"


@pytest.mark.parametrize(("new_ids", "outcome"), [
    (["n1"], IDS_SHORT),
    ([], IDS_SHORT),
    ("n1n2", IDS_SHORT),
    # only the texts of the list count
    ([1, None, "n1", {"a": 1}, "n2"], ["n1", "n2"]),
    (["", "n2"], "schema \"Note\" 收到空的新 id，且数据中没有可用的 _id：请传入非空的 new_id"),
])
def test_host_ids(reg, new_ids, outcome):
    docs = [{"title": "a"}, {"title": "b"}]
    if isinstance(outcome, str):
        raises(outcome, reg.plan_insert_many, "Note", docs, 0, new_ids, OWNER)
    else:
        assert [d["_id"] for d in docs_of(reg.plan_insert_many("Note", docs, 0, new_ids, OWNER))] == outcome


@pytest.mark.parametrize("docs", [[], None, "abc", {"a": 1}])
def test_an_empty_batch_plans_nothing_even_for_an_unknown_model(docs):
    assert velmora_py.Registry().plan_insert_many("Nope", docs) == {"command": None, "returns": []}


def test_ids_the_database_assigns_or_the_documents_bring(reg):
    plan = reg.plan_insert_many("Counter", [{"n": 1}, {"n": 2}], 0, [], SYSTEM)
    assert docs_of(plan) == [{"n": 1}, {"n": 2}]
    raises("schema \"Bare\" 未配置 idPrefix 且未提供有效 _id：请显式提供 _id，或为 schema 配置 idPrefix",
           reg.plan_insert_many, "Bare", [{"_id": "b1"}, {"label": "x"}], 0, ["x1"])


def test_each_document_is_built_as_one_insert(reg):
    # the owner and the times are the planner's; a field only admins set is dropped
    docs = [{"title": "a", "createdBy": "u2", "createdAt": 1, "pinned": True}, "not a document"]
    plan = reg.plan_insert_many("Note", docs, 9, ["n1", "n2"], OWNER)
    assert docs_of(plan) == [{"_id": "n1", "title": "a", "createdBy": "u1", "createdAt": 9, "updatedAt": 9},
                             {"_id": "n2", "createdBy": "u1", "createdAt": 9, "updatedAt": 9}]
    assert docs_of(reg.plan_insert_many("Note", docs[:1], 9, ["n1"], {"userId": "a1", "role": "admin"}))[0]["pinned"]


def test_a_deny_write_role_is_refused(reg):
    reg.set_deny_write_roles(["banned"])
    raises(NO_WRITE, reg.plan_insert_many, "Note", [{"title": "a"}], 0, ["n1"], {"userId": "x", "roles": ["banned"]})


def update_many(collection, filt, update):
    return {"command": {"collection": collection, "filter": filt, "kind": "updateMany", "namespace": None,
                        "source": "default", "update": update}}


# (model, condition, caller, data, plan or refusal)
UPDATES = {
    "the system by a condition": (
        "Ticket", {"team": "red"}, SYSTEM, {"note": "x", "gone": None},
        update_many(TICKETS, {"team": "red"}, {"$set": {"note": "x"}})),
    "nothing to set is no error": ("Ticket", {"team": "red"}, None, {}, update_many(TICKETS, {"team": "red"}, {"$set": {}})),
    "an admin, stamped": (
        "Post", {"status": "draft"}, ADMIN, {"title": "t"},
        update_many(POSTS, {"status": "draft"}, {"$set": {"title": "t", "updatedAt": 5}})),
    # "creator" admits the caller to its own posts only
    "an owner by the creator rule": (
        "Post", {"status": "draft"}, AUTHOR, {"title": "t", "createdBy": "u2", "_id": "p_9"},
        update_many(POSTS, {"$and": [{"status": "draft"}, {"createdBy": "u1"}]},
                    {"$set": {"title": "t", "updatedAt": 5}})),
    "an owner-only grant": (
        "Ticket", {"team": "blue"}, CLERK, {"note": "n", "status": "x"},
        update_many(TICKETS, {"$and": [{"team": "blue"}, {"createdBy": "c1"}]}, {"$set": {"note": "n"}})),
    "a grant's row condition": (
        "Ticket", {"status": "open"}, AGENT, {"team": "red", "note": "n"},
        update_many(TICKETS, {"$and": [{"status": "open"}, {"team": "red"}]}, {"$set": {"note": "n", "team": "red"}})),
    "a grant's rows left through the update": ("Ticket", {"status": "open"}, AGENT, {"team": "blue"}, ROWS_REFUSED),
    "a grant's rows left through $unset": ("Ticket", {"status": "open"}, AGENT, {"$unset": {"team": ""}}, ROWS_REFUSED),
    "every operator narrowed": (
        "Post", {"status": "draft"}, AUTHOR, {"$inc": {"views": 1, "secret": 1}, "$unset": {"secret": ""}},
        update_many(POSTS, {"$and": [{"status": "draft"}, {"createdBy": "u1"}]},
                    {"$inc": {"views": 1}, "$set": {"updatedAt": 5}})),
    "nothing an operator may write": ("Post", {"status": "draft"}, AUTHOR, {"$set": {"secret": "s"}}, NOTHING),
    "a hidden field steers the update": ("Post", {"secret": "s1"}, AUTHOR, {"title": "t"}, NO_READ),
    "any caller, as the owner of its own": (
        "Post", {"status": "draft"}, {"userId": "g", "role": "guest"}, {"title": "t"},
        update_many(POSTS, {"$and": [{"status": "draft"}, {"createdBy": "g"}]},
                    {"$set": {"title": "t", "updatedAt": 5}})),
    "an owner without a user id": ("Post", {"status": "draft"}, {"role": "guest"}, {"title": "t"}, NO_BATCH),
    "a deny-write role": ("Post", {"status": "draft"}, {"userId": "a", "roles": ["admin", "banned"]}, {"title": "t"},
                          NO_BATCH),
}


@pytest.mark.parametrize("case", UPDATES.values(), ids=UPDATES.keys())
def test_update_many(changes, case):
    model, condition, ctx, data, outcome = case
    changes.set_deny_write_roles(["banned"])
    if isinstance(outcome, str):
        raises(outcome, changes.plan_update_many, model, condition, data, 5, ctx)
    else:
        assert changes.plan_update_many(model, condition, data, 5, ctx) == outcome


@pytest.mark.parametrize("condition", [None, {}, [], {"$and": []}, {"$or": [], "$and": []}, 0, ""])
@pytest.mark.parametrize("ctx", [None, SYSTEM])
def test_a_blank_condition_is_a_batch_over_everything(changes, condition, ctx):
    raises(NO_BATCH, changes.plan_update_many, "Ticket", condition, {"note": "x"}, 0, ctx)


def test_relation_predicates_collect_the_callers_own_ids_first(changes):
    plan = changes.plan_update_many("Post", {"comments": {"text": "hi"}}, {"title": "t"}, 5, AUTHOR)
    assert plan["command"] == update_many(POSTS, {"_id": {"$in": "__REL_PRED_IDS__"}},
                                          {"$set": {"title": "t", "updatedAt": 5}})["command"]
    pre = plan["preCommand"]
    assert (pre["kind"], pre["collection"]) == ("aggregate", POSTS)
    assert pre["pipeline"][-2:] == [
        {"$match": {"$and": [{"__rp0__comments.0": {"$exists": True}}, {"createdBy": "u1"}]}}, {"$project": {"_id": 1}}]
    # the system's ids are every matching post's
    pre = changes.plan_update_many("Post", {"comments": {"text": "hi"}}, {"title": "t"}, 5, SYSTEM)["preCommand"]
    assert pre["pipeline"][-2] == {"$match": {"__rp0__comments.0": {"$exists": True}}}


def test_context_rules_and_routes(changes, reg):
    for r, call in ((changes, lambda **kw: changes.plan_update_many("Nope", {"a": 1}, {"a": 1}, 0, **kw)),
                    (reg, lambda **kw: reg.plan_insert_many("Nope", [{"a": 1}], 0, ["x"], **kw))):
        r.set_require_context(True)
        raises(NO_CONTEXT, call)
        r.set_require_context(False)
        r.set_profile("text2query")
        raises(T2Q_NEEDS_CONTEXT, call)
        r.set_profile("standard")
    route = {"source": "elsewhere", "namespace": "ns"}
    plan = changes.plan_update_many("Post", {"comments": {"text": "hi"}}, {"title": "t"}, 0, ADMIN,
                                    route_override=route)
    assert {(c["source"], c["namespace"]) for c in plan.values()} == {("elsewhere", "ns")}
    plan = reg.plan_insert_many("Note", [{"title": "a", "kind": "x", "collection": "y"}], 0, ["n1"], OWNER,
                                route_override=route)
    assert (plan["command"]["source"], plan["command"]["namespace"]) == ("elsewhere", "ns")
    # the documents are data, not commands
    assert "source" not in plan["returns"][0]
    changes.set_profile("text2query")
    raises(T2Q_ROUTE, changes.plan_update_many, "Post", {"status": "x"}, {"title": "t"}, 0, ADMIN,
           route_override=route)
