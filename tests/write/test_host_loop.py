"""Updates and removals end to end, as a host runs them: plan, probe when
asked, plan again, translate, run in one transaction, read back through
plan_query. SQLite, PostgreSQL, MariaDB and the mingo evaluation of the same
commands must end with the same documents, live and archived."""
import pytest

from change_models import ADMIN, AGENT, AUTHOR, CLERK, DATA, MEMO, SYSTEM
from host_loop import change
from sqlkit import BACKENDS
from write_kit import DROPPED, NO_REMOVE, NO_WRITE, NOW, ROWS_REFUSED, expected, stocked, stored

# (kind, model, condition, caller, data, refusal, changed {id: fields}, removed ids)
CASES = {
    "an owner updates its post by id": (
        "update", "Post", {"_id": "p_1"}, AUTHOR, {"title": "new"}, None,
        {"p_1": {"title": "new", "updatedAt": NOW}}, ()),
    "an owner updates its post by condition": (
        "update", "Post", {"status": "live"}, AUTHOR, {"$inc": {"views": 10}}, None,
        {"p_3": {"views": 13, "updatedAt": NOW}}, ()),
    "an owner updates another's post": (
        "update", "Post", {"_id": "p_2"}, AUTHOR, {"title": "x"}, NO_WRITE, {}, ()),
    "an owner updates no post": (
        "update", "Post", {"_id": "p_9"}, AUTHOR, {"title": "x"}, NO_WRITE, {}, ()),
    "an admin sets and unsets the admins' field": (
        "update", "Post", {"_id": "p_2"}, ADMIN, {"$set": {"title": "T"}, "$unset": {"secret": ""}}, None,
        {"p_2": {"title": "T", "secret": DROPPED, "updatedAt": NOW}}, ()),
    "an agent updates a red ticket": (
        "update", "Ticket", {"_id": "t_1"}, AGENT, {"status": "shut"}, None, {"t_1": {"status": "shut"}}, ()),
    "an agent updates a blue ticket": (
        "update", "Ticket", {"_id": "t_2"}, AGENT, {"status": "shut"}, ROWS_REFUSED, {}, ()),
    "a clerk updates its own ticket, the note only": (
        "update", "Ticket", {"_id": "t_1"}, CLERK, {"note": "z", "status": "x"}, None, {"t_1": {"note": "z"}}, ()),
    "a clerk updates another's ticket": (
        "update", "Ticket", {"_id": "t_3"}, CLERK, {"note": "z"}, ROWS_REFUSED, {}, ()),
    "the system updates by condition": (
        "update", "Ticket", {"team": "blue"}, SYSTEM, {"note": "sys"}, None, {"t_2": {"note": "sys"}}, ()),
    "an owner removes its post": (
        "remove", "Post", {"_id": "p_1"}, AUTHOR, None, None, {}, ("p_1",)),
    "an owner removes another's post": (
        "remove", "Post", {"_id": "p_2"}, AUTHOR, None, NO_REMOVE, {}, ()),
    "an owner removes no post": (
        "remove", "Post", {"title": "gone"}, AUTHOR, None, NO_REMOVE, {}, ()),
    "an admin removes the drafts": (
        "remove", "Post", {"status": "draft"}, ADMIN, None, None, {}, ("p_1", "p_2")),
    "a removal that matches nothing": (
        "remove", "Post", {"status": "gone"}, ADMIN, None, None, {}, ()),
    "an agent removes a red ticket by condition": (
        "remove", "Ticket", {"status": "shut"}, AGENT, None, None, {}, ("t_3",)),
    "an agent removes a blue ticket": (
        "remove", "Ticket", {"_id": "t_2"}, AGENT, None,
        "ERR_PERMISSION:RBAC:角色对 [Ticket] 的 [remove] 限于本人/条件内文档", {}, ()),
    # the ids come from the pre-command: the posts with a comment "hi"
    "a removal by a relation predicate": (
        "remove", "Post", {"comments": {"text": "hi"}}, ADMIN, None, None, {}, ("p_1",)),
    "a removal by a relation predicate that matches nothing": (
        "remove", "Post", {"comments": {"text": "bye"}}, ADMIN, None, None, {}, ()),
}


@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_writes_end_the_same_on_every_backend(changes, host, case):
    kind, model, condition, ctx, data, refusal, changed, removed = case
    if refusal is None:
        returned = change(changes, host, kind, model, condition, ctx, data, now=NOW)
    else:
        with pytest.raises(RuntimeError) as err:
            change(changes, host, kind, model, condition, ctx, data, now=NOW)
        assert str(err.value) == refusal
        returned = []
    live, archived = expected(model, changed, removed)
    assert stored(host, model) == (live, archived)
    # The document an update hands back is the one now stored; a removal
    # hands back the ids it removed.
    assert returned == (list(removed) if kind == "remove" else [doc for doc in live if doc["_id"] in changed])


def test_archiving_again_replaces_the_earlier_copy(changes, host):
    change(changes, host, "remove", "Post", {"_id": "p_1"}, ADMIN, now=NOW)
    host.run(changes.plan_archive_docs("Post", [{**DATA["Post"][0], "title": "again"}], NOW + 1)["command"])
    assert stored(host, "Post")[1] == [{**DATA["Post"][0], "title": "again", "deletedAt": NOW + 1}]


@pytest.mark.parametrize("backend", BACKENDS)
def test_a_failing_archive_leaves_the_documents_in_place(changes, change_tables, oracle, backend):
    host = stocked(changes, change_tables, oracle, backend)
    with pytest.raises(Exception) as err:  # the database's own error: no archive table
        change(changes, host, "remove", "Memo", {"_id": "m_1"}, ADMIN, now=NOW)
    assert not isinstance(err.value, (RuntimeError, AssertionError))
    assert host.stored(MEMO) == DATA["Memo"]
