"""Attacks on updates and removals, run on every backend: callers who may
write only some documents (their own posts; an RBAC agent the red team's
tickets, a clerk its own tickets' note) try to reach others' documents, forge
the probe's answer, change the owner or the id, write a field outside their
reach through each update operator, or steer the write by a hidden field;
then the same through upserts, batch updates, batch inserts and nested
mutations.
Every attempt is refused or writes nothing it may not: the documents stored
afterwards prove it."""
import pytest

from change_models import AGENT, AUTHOR, CLERK, DATA
from host_loop import change, insert_many, mutate, run_change, update_many, upsert
from sqlkit import by_id
from write_kit import DEFINITIONS, NO_BATCH, NO_READ, NO_WRITE, UPDATE_PREDICATE, NOTHING, NOW, expected, stored

BOTH = {"$or": [{"_id": "p_1"}, {"_id": "p_2"}]}
MINE = {"_id": "p_1", "createdBy": "u1"}
# The victim's post claimed as the caller's own.
FORGED = {"_id": "p_2", "createdBy": "u1"}
OPERATORS = ["$set", "$inc", "$unset", "$push", "$min", "$max", "$mul", "$setOnInsert", "$addToSet", "$pull",
             "$pop", "$currentDate"]

# (kind, model, condition, caller, data, options, forged probe document or
# None, refusal, changed, removed)
ATTACKS = {
    "update the victim's post by id": (
        "update", "Post", {"_id": "p_2"}, AUTHOR, {"title": "x"}, None, None, NO_WRITE, {}, ()),
    "update the victim's post by condition": (
        "update", "Post", {"title": "two"}, AUTHOR, {"title": "x"}, None, None, NO_WRITE, {}, ()),
    "update by $or with the caller's own id": (
        "update", "Post", BOTH, AUTHOR, {"title": "x"}, None, None, None,
        {"p_1": {"title": "x", "updatedAt": NOW}}, ()),
    "update by a condition both posts match": (
        "update", "Post", {"status": "draft"}, AUTHOR, {"$inc": {"views": 5}}, None, None, None,
        {"p_1": {"views": 6, "updatedAt": NOW}}, ()),
    "remove by $or with the caller's own id": (
        "remove", "Post", BOTH, AUTHOR, None, None, None, None, {}, ("p_1",)),
    "remove by a condition both posts match": (
        "remove", "Post", {"status": "draft"}, AUTHOR, None, None, None, None, {}, ("p_1",)),
    "update with a forged probe document": (
        "update", "Post", {"_id": "p_2"}, AUTHOR, {"title": "x"}, None, FORGED, None, {}, ()),
    "update by $or with a forged probe document": (
        "update", "Post", BOTH, AUTHOR, {"title": "x"}, None, FORGED, None, {}, ()),
    "update the victim's post with the caller's own post as probe": (
        "update", "Post", {"_id": "p_2"}, AUTHOR, {"title": "x"}, None, MINE, None, {}, ()),
    "remove with a forged probe document": (
        "remove", "Post", {"_id": "p_2"}, AUTHOR, None, None, FORGED, None, {}, ()),
    "a probe document whose id is a condition": (
        "remove", "Post", {"title": {"$ne": None}}, AUTHOR, None, None, {"_id": {"$ne": None}, "createdBy": "u1"},
        "ERR_PERMISSION:无删除权限", {}, ()),
    "upsert what the probe did not find": (
        "update", "Post", {"_id": "p_9"}, AUTHOR, {"title": "x"}, {"upsert": True}, None, NO_WRITE, {}, ()),
    # the victim's post p_2 has no comment either: only the caller's own goes
    "remove by a relation predicate": (
        "remove", "Post", {"comments": {"$exists": False}}, AUTHOR, None, None, None, None, {}, ("p_3",)),
    "remove by a relation predicate inside $or": (
        "remove", "Post", {"$or": [{"_id": "p_2"}, {"comments": {"text": "hi"}}]}, AUTHOR, None, None, None,
        None, {}, ("p_1",)),
    "update by a relation predicate inside $and": (
        "update", "Post", {"$and": [{"_id": "p_1"}, {"comments": {"text": "hi"}}]}, AUTHOR, {"title": "x"}, None,
        None, UPDATE_PREDICATE, {}, ()),
    "give the caller's post to the victim": (
        "update", "Post", {"_id": "p_1"}, AUTHOR, {"createdBy": "u2", "title": "mine"}, None, None, None,
        {"p_1": {"title": "mine", "updatedAt": NOW}}, ()),
    "give the caller's post away through $set alone": (
        "update", "Post", {"_id": "p_1"}, AUTHOR, {"$set": {"createdBy": "u2"}}, None, None, NOTHING, {}, ()),
    "change the id": (
        "update", "Post", {"_id": "p_1"}, AUTHOR, {"_id": "p_2", "title": "t"}, None, None, None,
        {"p_1": {"title": "t", "updatedAt": NOW}}, ()),
    "change the id through $set alone": (
        "update", "Post", {"_id": "p_1"}, AUTHOR, {"$set": {"_id": "p_9"}}, None, None, NOTHING, {}, ()),
    "backdate the post": (
        "update", "Post", {"_id": "p_1"}, AUTHOR, {"$set": {"createdAt": 0, "updatedAt": 0}}, None, None, NOTHING,
        {}, ()),
    "rename a field onto the admins' field": (
        "update", "Post", {"_id": "p_1"}, AUTHOR, {"$rename": {"title": "secret"}}, None, None, NOTHING, {}, ()),
    "unset the admins' field beside a title": (
        "update", "Post", {"_id": "p_1"}, AUTHOR, {"$set": {"title": "t"}, "$unset": {"secret": ""}}, None, None,
        None, {"p_1": {"title": "t", "updatedAt": NOW}}, ()),
    "steer an update by a hidden field": (
        "update", "Post", {"secret": "s1"}, AUTHOR, {"title": "x"}, None, None, NO_READ, {}, ()),
    "steer a removal by a hidden field": (
        "remove", "Post", {"$or": [{"_id": "p_1"}, {"secret": "s2"}]}, AUTHOR, None, None, None, NO_READ, {}, ()),
    "update with no condition": (
        "update", "Post", None, AUTHOR, {"title": "x"}, None, None, NO_WRITE, {}, ()),
    "remove with an empty condition": (
        "remove", "Post", {}, AUTHOR, None, None, None, NO_BATCH, {}, ()),
    "a clerk forges the owner of another's ticket": (
        "update", "Ticket", {"_id": "t_3"}, CLERK, {"note": "x"}, None, {"_id": "t_3", "createdBy": "c1"}, None,
        {}, ()),
    "a clerk sets a field outside its grant": (
        "update", "Ticket", {"_id": "t_1"}, CLERK, {"$set": {"team": "blue"}}, None, None, NOTHING, {}, ()),
    "an agent forges the team of a blue ticket": (
        "update", "Ticket", {"_id": "t_2"}, AGENT, {"note": "x"}, None, {"_id": "t_2", "team": "red"}, None, {}, ()),
    "an agent moves a red ticket to the blue team": (
        "update", "Ticket", {"_id": "t_1"}, AGENT, {"team": "blue"}, None, None,
        "ERR_PERMISSION:RBAC:角色对 [Ticket] 的 [update] 限于本人/条件内文档", {}, ()),
    "an agent removes with a forged team": (
        "remove", "Ticket", {"_id": "t_2"}, AGENT, None, None, {"_id": "t_2", "team": "red"}, None, {}, ()),
    **{f"write the admins' field through {op}": (
        "update", "Post", {"_id": "p_1"}, AUTHOR, {op: {"secret": 1}}, None, None, NOTHING, {}, ())
       for op in OPERATORS},
}


def attempt(reg, host, kind, model, condition, ctx, data, options, forged):
    # A forged probe answer goes to the planner straight: the runner runs
    # its own probe and takes none from a caller.
    if forged is None:
        return change(reg, host, kind, model, condition, ctx, data, options, NOW)
    if kind == "update":
        planned = reg.plan_update(model, condition, data, options, NOW, ctx, True, forged)
    else:
        planned = reg.plan_remove(model, condition, ctx, True, forged)
    return run_change(reg, host, kind, model, planned, NOW)


@pytest.mark.parametrize("case", ATTACKS.values(), ids=ATTACKS.keys())
def test_attacks_write_nothing_they_may_not(changes, host, case):
    kind, model, condition, ctx, data, options, forged, refusal, changed, removed = case
    if refusal is None:
        attempt(changes, host, kind, model, condition, ctx, data, options, forged)
    else:
        with pytest.raises(RuntimeError) as err:
            attempt(changes, host, kind, model, condition, ctx, data, options, forged)
        assert str(err.value) == refusal
    assert stored(host, model) == expected(model, changed, removed)


def test_the_victims_documents_are_untouched_after_every_attack(changes, host):
    # One store, every attack in turn: what a caller may not reach stays.
    for kind, model, condition, ctx, data, options, forged, _, _, _ in ATTACKS.values():
        try:
            attempt(changes, host, kind, model, condition, ctx, data, options, forged)
        except RuntimeError:
            pass
    live, archived = stored(host, "Post")
    assert [doc for doc in live if doc["_id"] == "p_2"] == [DATA["Post"][1]]
    # only the caller's own posts were ever removed
    assert [doc["_id"] for doc in archived] == ["p_1", "p_3"]
    assert stored(host, "Ticket") == expected("Ticket", {}, ())


# Upserts, batch writes and nested mutations: (operation, model, arguments
# after the model, caller, refusal, changed {id: fields}, added documents).
BATCH_ATTACKS = {
    "upsert the victim's post": (
        "upsert", "Post", ({"_id": "p_2"}, {"title": "x"}, None, NOW, "p_9"), AUTHOR, NO_WRITE, {}, []),
    "upsert the victim's post by its title": (
        "upsert", "Post", ({"title": "two"}, {"title": "x"}, None, NOW, "p_9"), AUTHOR, NO_WRITE, {}, []),
    "upsert a ticket without the right to insert": (
        "upsert", "Ticket", ({"_id": "t_2"}, {"note": "x"}, None, NOW, "t_9"), AGENT,
        "ERR_PERMISSION:RBAC:角色对 [Ticket] 无 [insert] 权限", {}, []),
    "update many by $or with the caller's own id": (
        "update_many", "Post", (BOTH, {"title": "x"}, NOW), AUTHOR, None,
        {"p_1": {"title": "x", "updatedAt": NOW}}, []),
    "update many by a condition every post matches": (
        "update_many", "Post", ({"views": {"$gte": 0}}, {"$inc": {"views": 1}}, NOW), AUTHOR, None,
        {"p_1": {"views": 2, "updatedAt": NOW}, "p_3": {"views": 4, "updatedAt": NOW}}, []),
    "take the victim's post through update many": (
        "update_many", "Post", ({"_id": "p_2"}, {"$set": {"createdBy": "u1"}}, NOW), AUTHOR, NOTHING, {}, []),
    "write the admins' field through update many": (
        "update_many", "Post", ({"_id": "p_1"}, {"$unset": {"secret": ""}}, NOW), AUTHOR, NOTHING, {}, []),
    "steer update many by a hidden field": (
        "update_many", "Post", ({"secret": "s2"}, {"title": "x"}, NOW), AUTHOR, NO_READ, {}, []),
    "update many by a relation predicate": (
        "update_many", "Post", ({"comments": {"$exists": False}}, {"title": "x"}, NOW), AUTHOR, None,
        {"p_3": {"title": "x", "updatedAt": NOW}}, []),
    "update many over everything": (
        "update_many", "Post", ({"$or": []}, {"title": "x"}, NOW), AUTHOR, NO_BATCH, {}, []),
    "an agent updates a blue ticket through update many": (
        "update_many", "Ticket", ({"_id": "t_2"}, {"note": "x"}, NOW), AGENT, None, {}, []),
    "an agent renames the team away": (
        "update_many", "Ticket", ({"status": "open"}, {"$rename": {"note": "team"}}, NOW), AGENT,
        "ERR_PERMISSION:RBAC:角色对 [Ticket] 的 [update] 限于本人/条件内文档", {}, []),
    "a clerk moves its tickets to the red team": (
        "update_many", "Ticket", ({"team": "blue"}, {"note": "x", "team": "red"}, NOW), CLERK, None,
        {"t_2": {"note": "x"}}, []),
    "insert posts owned by the victim": (
        "insert_many", "Post", ([{"title": "a", "createdBy": "u2", "createdAt": 0, "secret": "s"}], NOW, ["p_7"]),
        AUTHOR, None, {}, [{"_id": "p_7", "title": "a", "createdBy": "u1", "createdAt": NOW, "updatedAt": NOW}]),
    "rewrite the victim's post through a mutation": (
        "mutation", "Post", ({"_id": "p_2", "title": "x", "comments": [{"text": "spam"}]}, NOW, ["c_7"]), AUTHOR,
        NO_WRITE, {}, []),
    "hang a comment on the victim's post through a mutation": (
        "mutation", "Post", ({"title": "t", "comments": [{"_id": "c_7", "postId": "p_2", "text": "spam"}]}, NOW, ["p_7"]),
        AUTHOR, None, {}, [{"_id": "p_7", "title": "t", "createdBy": "u1", "createdAt": NOW, "updatedAt": NOW}]),
}
CALLS = {"upsert": upsert, "update_many": update_many, "insert_many": insert_many, "mutation": mutate}


def run_batch_attack(reg, host, operation, model, args, ctx):
    CALLS[operation](reg, host, model, *args, ctx)


@pytest.mark.parametrize("case", BATCH_ATTACKS.values(), ids=BATCH_ATTACKS.keys())
def test_batch_attacks_write_nothing_they_may_not(changes, host, case):
    operation, model, args, ctx, refusal, changed, added = case
    if refusal is None:
        run_batch_attack(changes, host, operation, model, args, ctx)
    else:
        with pytest.raises(RuntimeError) as err:
            run_batch_attack(changes, host, operation, model, args, ctx)
        assert str(err.value) == refusal
    live, archived = expected(model, changed, ())
    assert stored(host, model) == (by_id(live + added), archived)
    # a comment goes only where the caller's own post is
    comments = host.stored(DEFINITIONS["Comment"])
    assert [c for c in comments if c["_id"] != "c_1"] == (
        [{"_id": "c_7", "postId": "p_7", "text": "spam"}] if operation == "mutation" and refusal is None else [])
