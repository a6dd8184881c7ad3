"""plan_remove and plan_archive_docs: blank conditions, the probe protocol
of removals, the archive's find, relation predicates, the context rules and
route overrides; archive documents stamped with "deletedAt"."""
import pytest

from change_models import ADMIN, AGENT, AUTHOR, CLERK, COMMENT, POST, SYSTEM, TICKET
from write_kit import NO_BATCH, NO_REMOVE, NO_CONTEXT, NO_READ, T2Q_NEEDS_CONTEXT, T2Q_ROUTE, find_one, raises

POSTS = POST["collection"]
TICKETS = TICKET["collection"]


def removal(collection, filt, archive=True):
    def cmd(kind, **more):
        return {"collection": collection, "filter": filt, "kind": kind, "namespace": None, "source": "default", **more}
    return {"archiveCollection": collection + "_deleted" if archive else None, "deleteCommand": cmd("deleteMany"),
            "findCommand": cmd("find", projection=None) if archive else None}


@pytest.mark.parametrize("condition", [
    None, {}, [], {"$or": []}, {"$and": [], "$or": []}, {"tags": []}, False, 0, "",
])
@pytest.mark.parametrize("ctx", [None, SYSTEM, ADMIN, AUTHOR])
def test_a_removal_of_everything_is_refused_first(changes, condition, ctx):
    # {"$or": []} is refused as the removal of everything it would be,
    # before the empty group's own message and any permission check.
    raises(NO_BATCH, changes.plan_remove, "Post", condition, ctx)


@pytest.mark.parametrize("ctx", [None, SYSTEM, ADMIN])
def test_removals_of_any_document_find_what_they_archive(changes, ctx):
    assert changes.plan_remove("Post", {"status": "draft"}, ctx) == removal(POSTS, {"status": "draft"})


def test_a_model_without_an_archive(changes):
    assert changes.plan_remove("PostDeleted", {"_id": "p_1"}) == removal(POSTS + "_deleted", {"_id": "p_1"}, False)


def test_an_owner_probes_then_removes_only_the_probed_post(changes):
    condition = {"$or": [{"_id": "p_1"}, {"_id": "p_2"}]}
    first = changes.plan_remove("Post", condition, AUTHOR)
    assert first == {"needsProbe": find_one(POSTS, condition, {"_id": 1, "createdBy": 1})}
    second = changes.plan_remove("Post", condition, AUTHOR, True, {"_id": "p_1", "createdBy": "u1"})
    assert second == removal(POSTS, {"$and": [condition, {"_id": "p_1"}, {"createdBy": "u1"}]})
    raises(NO_REMOVE, changes.plan_remove, "Post", condition, AUTHOR, True, {"_id": "p_2", "createdBy": "u2"})
    raises(NO_REMOVE, changes.plan_remove, "Post", condition, AUTHOR, False)


def test_rbac_row_conditions_for_removals(changes):
    first = changes.plan_remove("Ticket", {"status": "open"}, AGENT)
    assert first == {"needsProbe": find_one(TICKETS, {"status": "open"}, {"_id": 1, "createdBy": 1, "team": 1})}
    second = changes.plan_remove("Ticket", {"status": "open"}, AGENT, True, {"_id": "t_1", "team": "red"})
    assert second == removal(TICKETS, {"$and": [{"status": "open"}, {"_id": "t_1"}, {"team": "red"}]})
    raises("ERR_PERMISSION:RBAC:角色对 [Ticket] 的 [remove] 限于本人/条件内文档", changes.plan_remove, "Ticket",
           {"status": "open"}, AGENT, True, {"_id": "t_2", "team": "blue"})
    # clerks may update their tickets, not remove them
    raises("ERR_PERMISSION:RBAC:角色对 [Ticket] 无 [remove] 权限", changes.plan_remove, "Ticket", {"_id": "t_1"}, CLERK)


@pytest.mark.parametrize(("condition", "message"), [
    ({"secret": "s1"}, NO_READ),
    ({"$nor": [{"secret": "s1"}]}, NO_READ),
    ({"$or": []}, NO_BATCH),
    ({"title": "x", "$or": []}, "$or 逻辑组为空：拒绝生成无条件的全表查询（请在组内提供至少一个条件）"),
    ({"comments.text": "hi"}, "二级关系路径 \"comments.text\" 首批不支持（关系聚合谓词仅支持一级关系）"),
])
def test_condition_refusals(changes, condition, message):
    raises(message, changes.plan_remove, "Post", condition, AUTHOR)


def test_relation_predicates_collect_the_ids_first(changes):
    """The pre-command finds the posts by their comments, within the
    caller's own posts; find and delete then take the ids it returns."""
    posts, comments = POST["collection"], COMMENT["collection"]
    plan = changes.plan_remove("Post", {"$or": [{"_id": "p_3"}, {"comments": {"text": "hi"}}]}, AUTHOR)
    by_ids = {"_id": {"$in": "__REL_PRED_IDS__"}}
    assert plan["findCommand"] == {"collection": posts, "filter": by_ids, "kind": "find", "namespace": None,
                                   "projection": None, "source": "default"}
    assert plan["deleteCommand"] == {"collection": posts, "filter": by_ids, "kind": "deleteMany",
                                     "namespace": None, "source": "default"}
    assert plan["preCommand"] == {"collection": posts, "kind": "aggregate", "namespace": None, "source": "default",
                                  "pipeline": [
        {"$lookup": {"as": "__rp0__comments", "from": comments, "let": {"rel__id": {"$ifNull": ["$_id", None]}},
                     "pipeline": [{"$match": {"$and": [{"$expr": {"$eq": ["$postId", "$$rel__id"]}}, {"text": "hi"}]}},
                                  {"$group": {"_id": "$postId", "n": {"$sum": 1}}}, {"$match": {"n": {"$gt": 0}}}]}},
        {"$match": {"$and": [{"$or": [{"_id": "p_3"}, {"__rp0__comments.0": {"$exists": True}}]},
                             {"createdBy": "u1"}]}},
        {"$project": {"_id": 1}}]}


def test_context_rules_and_routes(changes):
    changes.set_require_context(True)
    raises(NO_CONTEXT, changes.plan_remove, "Nope", None)
    changes.set_require_context(False)
    changes.set_profile("text2query")
    raises(T2Q_NEEDS_CONTEXT, changes.plan_remove, "Nope", None)
    raises(T2Q_ROUTE, changes.plan_remove, "Post", {"_id": "p_1"}, ADMIN, route_override={"source": "x"})
    changes.set_profile("standard")
    route = {"source": "elsewhere", "namespace": "ns"}
    plan = changes.plan_remove("Post", {"_id": "p_1"}, ADMIN, route_override=route)
    assert plan["archiveCollection"] == POSTS + "_deleted"
    assert [(plan[k]["source"], plan[k]["namespace"]) for k in ("findCommand", "deleteCommand")] == [
        ("elsewhere", "ns")] * 2
    probe = changes.plan_remove("Post", {"_id": "p_1"}, AUTHOR, route_override=route)
    assert probe["needsProbe"]["source"] == "elsewhere"


def test_archiving_stamps_the_removal_time(changes):
    docs = [{"_id": "p_1", "title": "one", "deletedAt": 3}, {"_id": "p_2"}, "not a document"]
    plan = changes.plan_archive_docs("Post", docs, 9, route_override={"namespace": "ns"})
    assert plan == {"command": {
        "collection": POSTS + "_deleted", "kind": "insertMany", "namespace": "ns", "source": "default",
        "upsertById": True,
        "docs": [{"_id": "p_1", "deletedAt": 9, "title": "one"}, {"_id": "p_2", "deletedAt": 9}, {"deletedAt": 9}]}}
    assert changes.plan_archive_docs("Post", "not a list", -5)["command"]["docs"] == []
    assert changes.plan_archive_docs("Post", [{}], -5)["command"]["docs"] == [{"deletedAt": -5}]
    raises("Schema 未注册: PostDeletedDeleted", changes.plan_archive_docs, "PostDeleted", [{}], 0)
