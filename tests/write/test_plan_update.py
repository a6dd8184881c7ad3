"""plan_update: the probe protocol (who needs one, its projection, the
decision on the probed document and the pins it leaves in the filter), the
update document (what the caller may set through every operator, the
timestamp), the options, the context rules and route overrides."""
import pytest

from change_models import ADMIN, AGENT, AUTHOR, CLERK, POST, SYSTEM, TICKET
from write_kit import UPDATE_PREDICATE, NO_CONTEXT, NO_READ, NO_WRITE, NOTHING, ROWS_REFUSED, T2Q_NEEDS_CONTEXT, T2Q_ROUTE, \
    find_one, raises

POSTS = POST["collection"]
TICKETS = TICKET["collection"]


def update_cmd(collection, filt, update, options=None):
    return {"collection": collection, "filter": filt, "kind": "findOneAndUpdate", "namespace": None,
            "options": options or {"returnDocument": "after"}, "source": "default", "update": update}


def test_an_owner_probes_then_updates_its_own_post(changes):
    first = changes.plan_update("Post", {"title": "one"}, {"title": "new"}, None, 9, AUTHOR)
    assert first == {"needsProbe": find_one(POSTS, {"title": "one"}, {"_id": 1, "createdBy": 1})}
    second = changes.plan_update("Post", {"title": "one"}, {"title": "new"}, None, 9, AUTHOR,
                                 probe_found=True, probe_doc={"_id": "p_1", "createdBy": "u1"})
    # The write keeps to the probed document, and to it only while the
    # caller still owns it.
    pinned = {"$and": [{"title": "one"}, {"_id": "p_1"}, {"createdBy": "u1"}]}
    assert second == {"command": update_cmd(POSTS, pinned, {"$set": {"title": "new", "updatedAt": 9}})}


@pytest.mark.parametrize(("probe_found", "probe_doc"), [
    (False, None),
    (True, {"_id": "p_2", "createdBy": "u2"}),
    (True, {"_id": "p_2"}),
    (True, {"_id": "p_2", "createdBy": 1}),
    (True, None),
    # an id that is no id would widen the write instead of pinning it
    (True, {"_id": {"$ne": None}, "createdBy": "u1"}),
    (True, {"_id": ["p_1", "p_2"], "createdBy": "u1"}),
    (True, {"createdBy": "u1"}),
])
def test_an_owner_is_refused_on_what_the_probe_shows(changes, probe_found, probe_doc):
    raises(NO_WRITE, changes.plan_update, "Post", {"_id": "p_2"}, {"title": "x"}, None, 0, AUTHOR,
           probe_found, probe_doc)


@pytest.mark.parametrize("condition", [None, False, 0, ""])
def test_a_restricted_caller_with_a_blank_condition_is_refused_without_a_probe(changes, condition):
    # Nothing to find the target by: the probe would pick any document.
    for probe in ({}, {"probe_found": True, "probe_doc": {"_id": "p_1", "createdBy": "u1"}}):
        raises(NO_WRITE, changes.plan_update, "Post", condition, {"title": "x"}, None, 0, AUTHOR, **probe)
    raises(NO_WRITE, changes.plan_update, "Ticket", condition, {"note": "x"}, None, 0, AGENT)


@pytest.mark.parametrize("ctx", [ADMIN, SYSTEM, None])
def test_callers_of_any_document_need_no_probe(changes, ctx):
    plan = changes.plan_update("Post", {"_id": "p_2"}, {"title": "x"}, None, 4, ctx)
    assert plan == {"command": update_cmd(POSTS, {"_id": "p_2"}, {"$set": {"title": "x", "updatedAt": 4}})}


def test_rbac_row_conditions_are_probed_with_their_fields(changes):
    first = changes.plan_update("Ticket", {"_id": "t_1"}, {"status": "shut"}, None, 0, AGENT)
    assert first == {"needsProbe": find_one(TICKETS, {"_id": "t_1"}, {"_id": 1, "createdBy": 1, "team": 1})}
    red = changes.plan_update("Ticket", {"_id": "t_1"}, {"status": "shut"}, None, 0, AGENT,
                              True, {"_id": "t_1", "team": "red"})
    pinned = {"$and": [{"_id": "t_1"}, {"_id": "t_1"}, {"team": "red"}]}
    assert red == {"command": update_cmd(TICKETS, pinned, {"$set": {"status": "shut"}})}
    raises(ROWS_REFUSED, changes.plan_update, "Ticket", {"_id": "t_2"}, {"status": "shut"}, None, 0, AGENT,
           True, {"_id": "t_2", "team": "blue"})
    raises(NO_WRITE, changes.plan_update, "Ticket", {"_id": "t_9"}, {"status": "shut"}, None, 0, AGENT, False)


@pytest.mark.parametrize(("data", "allowed"), [
    ({"note": "n"}, True),
    ({"$set": {"team": "red", "note": "n"}}, True),
    # out of the agent's rows once written: refused as a new blue ticket would be
    ({"team": "blue"}, False),
    ({"$set": {"team.name": "red"}}, False),
    ({"$unset": {"team": ""}}, False),
    ({"$rename": {"team": "note"}}, False),
    ({"$rename": {"note": "team"}}, False),
    ({"$inc": {"team": 1}}, False),
])
def test_an_update_keeps_the_document_within_the_callers_rows(changes, data, allowed):
    args = ("Ticket", {"_id": "t_1"}, data, None, 0, AGENT, True, {"_id": "t_1", "team": "red", "createdBy": "c1"})
    if allowed:
        assert "command" in changes.plan_update(*args)
    else:
        raises(ROWS_REFUSED, changes.plan_update, *args)


def test_an_owner_only_grant_probes_and_sets_only_its_fields(changes):
    first = changes.plan_update("Ticket", {"_id": "t_1"}, {"note": "n", "status": "s"}, None, 0, CLERK)
    assert first == {"needsProbe": find_one(TICKETS, {"_id": "t_1"}, {"_id": 1, "createdBy": 1})}
    plan = changes.plan_update("Ticket", {"_id": "t_1"}, {"note": "n", "status": "s"}, None, 0, CLERK,
                               True, {"_id": "t_1", "createdBy": "c1"})
    pinned = {"$and": [{"_id": "t_1"}, {"_id": "t_1"}, {"createdBy": "c1"}]}
    assert plan == {"command": update_cmd(TICKETS, pinned, {"$set": {"note": "n"}})}
    raises(ROWS_REFUSED, changes.plan_update, "Ticket", {"_id": "t_3"}, {"note": "n"}, None, 0, CLERK,
           True, {"_id": "t_3", "createdBy": "c2"})


# What an owner of p_1 asks to write, and the update it gets: the id, the
# owner, the times and the admins' field are out of its reach through every
# operator, a rename by either of its names.
@pytest.mark.parametrize(("data", "update"), [
    ({"title": "t", "secret": "s", "_id": "p_9", "createdBy": "u2", "createdAt": 1, "updatedAt": 1, "views": None},
     {"$set": {"title": "t", "updatedAt": 7}}),
    ({"$set": {"title": "t", "secret": "s", "_id": "p_9", "createdBy": "u2", "views": None}},
     {"$set": {"title": "t", "updatedAt": 7}}),
    ({"$inc": {"views": 1, "secret": 1}, "$unset": {"secret": "", "title": ""}},
     {"$inc": {"views": 1}, "$set": {"updatedAt": 7}, "$unset": {"title": ""}}),
    ({"$rename": {"title": "secret", "status": "title", "secret": "status"}},
     {"$rename": {"status": "title"}, "$set": {"updatedAt": 7}}),
    ({"$push": {"secret.x": 1}, "$min": {"views": 0}, "title": "plain", "secret": "plain"},
     {"$min": {"views": 0}, "$set": {"updatedAt": 7}, "title": "plain"}),
    # an operator the planner does not know is narrowed all the same
    ({"$mul": {"createdBy": 2, "views": 2}, "$setOnInsert": {"_id": "x", "secret": "s"}},
     {"$mul": {"views": 2}, "$set": {"updatedAt": 7}}),
])
def test_an_owner_sets_only_its_writable_fields(changes, data, update):
    plan = changes.plan_update("Post", {"_id": "p_1"}, data, None, 7, AUTHOR, True, {"_id": "p_1", "createdBy": "u1"})
    assert plan["command"]["update"] == update


@pytest.mark.parametrize("data", [
    None, [], "text", {}, {"views": None}, {"_id": "p_9"}, {"secret": "s"}, {"createdBy": "u1"},
    {"$set": {"secret": "s"}}, {"$inc": {"secret": 1}}, {"$unset": {"secret": ""}}, {"$push": {"secret": 1}},
    {"$rename": {"title": "secret"}}, {"$rename": {"title": "createdBy"}}, {"$set": {"_id": "p_9"}},
    {"$currentDate": {"updatedAt": True}}, {"$inc": {}},
])
def test_nothing_left_to_write_is_refused(changes, data):
    # The timestamp is added after the test: a write of the time alone
    # would tell the caller it succeeded.
    raises(NOTHING, changes.plan_update, "Post", {"_id": "p_1"}, data, None, 7, AUTHOR, True,
           {"_id": "p_1", "createdBy": "u1"})


def test_without_a_context_data_passes_but_the_id(changes):
    data = {"$set": {"secret": "s", "createdBy": "u9", "_id": "x", "views": None}, "$inc": {"views": 1}}
    plan = changes.plan_update("Post", {"_id": "p_1"}, data, None, 3)
    assert plan["command"]["update"] == {"$inc": {"views": 1},
                                         "$set": {"createdBy": "u9", "secret": "s", "updatedAt": 3, "views": None}}
    plain = changes.plan_update("Ticket", {"_id": "t_1"}, {"_id": "x", "note": "n", "team": None}, None, 3)
    assert plain["command"]["update"] == {"$set": {"note": "n"}}
    raises(NOTHING, changes.plan_update, "Ticket", {"_id": "t_1"}, {"_id": "x", "note": None}, None, 3)


@pytest.mark.parametrize(("options", "expected"), [
    (None, {"returnDocument": "after"}),
    ([1], {"returnDocument": "after"}),
    ({"returnDocument": "before", "upsert": True}, {"returnDocument": "before", "upsert": True}),
    ({"projection": {"title": 1}}, {"projection": {"title": 1}, "returnDocument": "after"}),
])
def test_options(changes, options, expected):
    plan = changes.plan_update("Post", {"_id": "p_1"}, {"title": "t"}, options, 0, ADMIN)
    assert plan["command"]["options"] == expected


def test_an_upsert_needs_the_insert_right(changes):
    changes.set_rbac({"grants": [{"role": "agent", "model": "Ticket", "actions": ["update"]}]})
    upsert = {"upsert": True}
    raises("ERR_PERMISSION:RBAC:角色对 [Ticket] 无 [insert] 权限", changes.plan_update, "Ticket", {"_id": "t_9"},
           {"note": "n"}, upsert, 0, AGENT)
    assert changes.plan_update("Ticket", {"_id": "t_9"}, {"note": "n"}, None, 0, AGENT)["command"]["options"] == {
        "returnDocument": "after"}


@pytest.mark.parametrize(("model", "condition", "message"), [
    # conditions are read: a hidden field must not steer which rows change
    ("Post", {"secret": "s1"}, NO_READ),
    ("Post", {"$or": [{"title": "one"}, {"secret.x": "s1"}]}, NO_READ),
    ("Post", {"$and": []}, "$and 逻辑组为空：拒绝生成无条件的全表查询（请在组内提供至少一个条件）"),
    ("Post", {"title": {"$where": "1"}}, "条件包含被拒绝的操作符 $where（服务端执行类，命中拒绝名单）：请改用结构化条件"),
    # relation predicates wherever they stand
    ("Post", {"comments": {"text": "hi"}}, UPDATE_PREDICATE),
    ("Post", {"$or": [{"_id": "p_1"}, {"comments": {"$exists": True}}]}, UPDATE_PREDICATE),
    ("Post", {"$not": {"comments": {"$exists": True}}}, UPDATE_PREDICATE),
    ("Post", {"comments.text": "hi"}, "二级关系路径 \"comments.text\" 首批不支持（关系聚合谓词仅支持一级关系）"),
    ("Nope", {"_id": 1}, "Schema 未注册: Nope"),
])
def test_condition_refusals(changes, model, condition, message):
    raises(message, changes.plan_update, model, condition, {"title": "x"}, None, 0, AUTHOR)


def test_write_rules_come_before_the_data(changes):
    changes.set_deny_write_roles(["author"])
    raises(NO_WRITE, changes.plan_update, "Post", {"_id": "p_1"}, None, None, 0, AUTHOR)
    raises(NO_WRITE, changes.plan_update, "Post", {"_id": "p_1"}, {"title": "x"}, None, 0,
           {"internal": True, "role": "author"})
    # a judged caller never writes an archive itself
    raises(NO_WRITE, changes.plan_update, "PostDeleted", {"_id": "p_1"}, {"title": "x"}, None, 0, ADMIN)
    changes.set_rbac({"grants": [{"role": "auditor", "model": "Ticket", "actions": ["read"]}]})
    raises("ERR_PERMISSION:RBAC:角色对 [Ticket] 无 [update] 权限", changes.plan_update, "Ticket", {"_id": "t_1"},
           {"note": "x"}, None, 0, {"userId": "x", "role": "auditor"})


def test_context_rules_and_routes(changes):
    changes.set_require_context(True)
    raises(NO_CONTEXT, changes.plan_update, "Nope", {"_id": 1}, {"a": 1})
    changes.set_require_context(False)
    changes.set_profile("text2query")
    raises(T2Q_NEEDS_CONTEXT, changes.plan_update, "Nope", {"_id": 1}, {"a": 1})
    raises(T2Q_ROUTE, changes.plan_update, "Post", {"_id": "p_1"}, {"title": "x"}, None, 0, AUTHOR,
           route_override={"source": "elsewhere"})
    # a planning error wins over the override's refusal
    raises(NO_READ, changes.plan_update, "Post", {"secret": "x"}, {"title": "x"}, None, 0, AUTHOR,
           route_override={"source": "elsewhere"})
    changes.set_profile("standard")
    route = {"source": "elsewhere", "namespace": "ns"}
    probe = changes.plan_update("Post", {"_id": "p_1"}, {"title": "x"}, None, 0, AUTHOR, route_override=route)
    done = changes.plan_update("Post", {"_id": "p_1"}, {"title": "x"}, None, 0, ADMIN, route_override=route)
    assert [(p[k]["source"], p[k]["namespace"]) for p, k in ((probe, "needsProbe"), (done, "command"))] == [
        ("elsewhere", "ns"), ("elsewhere", "ns")]


def test_argument_types(changes):
    with pytest.raises(TypeError, match="probe_found"):
        changes.plan_update("Post", {"_id": "p_1"}, {"title": "x"}, None, 0, AUTHOR, 1)
    with pytest.raises(TypeError, match="now"):
        changes.plan_update("Post", {"_id": "p_1"}, {"title": "x"}, None, "0")


@pytest.mark.parametrize(("method", "refusal"), [("update", NO_WRITE), ("remove", "ERR_PERMISSION:无删除权限")])
def test_a_write_list_of_only_creator_probes(changes, method, refusal):
    changes.register({"name": "Diary", "idPrefix": "d_", "write": ["creator"], "fields": {"text": "string"}})

    def plan(ctx, **probe):
        if method == "update":
            return changes.plan_update("Diary", {"_id": "d_1"}, {"text": "x"}, None, 0, ctx, **probe)
        return changes.plan_remove("Diary", {"_id": "d_1"}, ctx, **probe)

    assert plan(AUTHOR)["needsProbe"]["projection"] == {"_id": 1, "createdBy": 1}
    written = plan(AUTHOR, probe_found=True, probe_doc={"_id": "d_1", "createdBy": "u1"})
    filt = written["command" if method == "update" else "deleteCommand"]["filter"]
    assert filt == {"$and": [{"_id": "d_1"}, {"_id": "d_1"}, {"createdBy": "u1"}]}
    # a caller without a user id owns nothing
    raises(refusal, plan, {"role": "author"}, probe_found=True, probe_doc={"_id": "d_1", "createdBy": None})
