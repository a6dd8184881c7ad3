"""plan_insert: the document an insert stores (id, owner stamp, timestamps,
what the caller may set), the write rules, the context rules and route
overrides, and the document the caller is shown afterwards."""
import pytest

from insert_models import ADMIN, OWNER, SYSTEM
from write_kit import NO_CONTEXT, NO_WRITE, T2Q_NEEDS_CONTEXT, T2Q_ROUTE, raises

RBAC_NO_INSERT = "ERR_PERMISSION:RBAC:角色对 [Note] 无 [insert] 权限"
ABSENT = "<absent>"
NO_ID = "schema \"Bare\" 未配置 idPrefix 且未提供有效 _id：请显式提供 _id，或为 schema 配置 idPrefix"


def doc_of(plan):
    return plan["command"]["doc"]


def test_an_owner_inserts_a_note(reg):
    plan = reg.plan_insert("Note", {"title": "t", "body": None, "pinned": True, "extra": 1}, 7, "nt_1", OWNER)
    # "pinned" is for admins and "extra" names no field: both are dropped.
    stored = {"_id": "nt_1", "body": None, "createdAt": 7, "createdBy": "u1", "title": "t", "updatedAt": 7}
    assert plan == {
        "command": {"collection": "notes", "doc": stored, "kind": "insertOne", "namespace": None,
                    "source": "default"},
        # Defaults fill what is missing or null, then the computed column
        # runs on the completed document; none of it is stored.
        "returns": {**stored, "body": "", "stars": 3, "pinned": False, "meta": {"lang": "zh"}, "headline": "t*3"},
    }
    assert list(plan["returns"]) == sorted(plan["returns"])


@pytest.mark.parametrize(("data", "new_id", "expected"), [
    (None, "op_9", {"_id": "op_9"}),
    ([{"a": "x"}], "op_9", {"_id": "op_9"}),
    ("text", "op_9", {"_id": "op_9"}),
    ({"_id": "", "a": "x"}, "op_9", {"_id": "op_9", "a": "x"}),
    ({"_id": 0}, "op_9", {"_id": "op_9"}),
    ({"_id": False}, "op_9", {"_id": "op_9"}),
    ({"_id": None}, "op_9", {"_id": "op_9"}),
    # a usable id of the caller wins over the host's
    ({"_id": "mine"}, "op_9", {"_id": "mine"}),
    ({"_id": 5}, "op_9", {"_id": 5}),
    ({"_id": [0]}, "op_9", {"_id": [0]}),
    ({"_id": {}}, "op_9", {"_id": {}}),
    # the host's id is written verbatim, whatever it looks like
    ({}, "zz", {"_id": "zz"}),
    ({}, " ", {"_id": " "}),
    # an empty id from the host is needed only when the data has none
    ({"_id": "mine"}, "", {"_id": "mine"}),
])
def test_ids(reg, data, new_id, expected):
    plan = reg.plan_insert("Open", data, 0, new_id)
    assert (doc_of(plan), plan["returns"]) == (expected, {"a": "", "createdBy": "", **expected})


EMPTY_ID = 'schema "Open" 收到空的新 id，且数据中没有可用的 _id：请传入非空的 new_id'


@pytest.mark.parametrize("data", [None, {"a": "x"}, {"_id": ""}, {"_id": 0}])
def test_an_empty_new_id_is_refused_where_one_is_needed(reg, data):
    # it used to be stored as the document's "_id"
    raises(EMPTY_ID, reg.plan_insert, "Open", data, 0, "")
    raises(EMPTY_ID, reg.plan_insert, "Open", data, 0)  # new_id defaults to ""
    # without an id prefix the data must bring the id: that is said first
    raises(NO_ID, reg.plan_insert, "Bare", data, 0, "")
    # the database assigns an autoincrement id
    assert "_id" not in doc_of(reg.plan_insert("Counter", data, 0, ""))


@pytest.mark.parametrize(("data", "stored", "returned"), [
    ({"n": 1}, {"n": 1}, {"n": 1}),
    # a blank id is not an id: the database assigns one
    ({"_id": 0, "n": 1}, {"n": 1}, {"n": 1}),
    ({"_id": None}, {}, {"n": 0}),
    ({"_id": 7}, {"_id": 7}, {"_id": 7, "n": 0}),
])
def test_autoincrement_ids_are_left_to_the_database(reg, data, stored, returned):
    plan = reg.plan_insert("Counter", data, 0, "c_1")
    assert (doc_of(plan), plan["returns"]) == (stored, returned)


@pytest.mark.parametrize("data", [None, {"label": "x"}, {"_id": ""}, {"_id": 0, "label": "x"}])
def test_no_id_prefix_needs_an_id(reg, data):
    raises(NO_ID, reg.plan_insert, "Bare", data, 0, "b_1")


def test_no_id_prefix_with_an_id(reg):
    plan = reg.plan_insert("Bare", {"_id": "b1", "label": "x"}, 0, "ignored")
    assert (doc_of(plan), plan["returns"]) == ({"_id": "b1", "label": "x"}, {"_id": "b1", "label": "x"})


@pytest.mark.parametrize(("ctx", "data", "owner"), [
    (OWNER, {}, "u1"),
    # blank owners are replaced
    (OWNER, {"createdBy": ""}, "u1"),
    (OWNER, {"createdBy": None}, "u1"),
    (OWNER, {"createdBy": 0}, "u1"),
    (OWNER, {"createdBy": False}, "u1"),
    # a caller admitted only as the owner cannot name another owner, nor can
    # one admitted by its role: the stamp is the planner's
    (OWNER, {"createdBy": "u2"}, "u1"),
    (ADMIN, {"createdBy": "u2"}, "a1"),
    # the system may
    ({"userId": "s1", "internal": True}, {"createdBy": "u2"}, "u2"),
    ({"userId": "s1", "internal": True}, {}, "s1"),
    # nobody to stamp
    (None, {}, ABSENT),
    (None, {"createdBy": "u9"}, "u9"),
    (None, {"createdBy": None}, None),
    (SYSTEM, {}, ABSENT),
    ({"role": "admin"}, {}, ABSENT),
    ({"userId": "", "role": "admin"}, {}, ABSENT),
])
def test_owner_stamp(reg, ctx, data, owner):
    doc = doc_of(reg.plan_insert("Note", data, 0, "nt_1", ctx))
    assert doc.get("createdBy", ABSENT) == owner


@pytest.mark.parametrize(("rules", "stamped"), [
    ({"read": ["creator"]}, True),
    ({"write": ["creator"]}, True),
    ({"read": ["author", "creator"], "write": ["author"]}, True),
    ({"read": ["author"]}, False),
    ({}, False),
])
def test_only_owner_rules_stamp(reg, rules, stamped):
    reg.register({"name": "Doc", "idPrefix": "d_", "timestamps": False, "fields": {"a": "string"}, **rules})
    assert doc_of(reg.plan_insert("Doc", {"a": "x"}, 0, "d_1", OWNER)) == {
        "_id": "d_1", "a": "x", **({"createdBy": "u1"} if stamped else {})}


def test_a_given_owner_survives_only_where_the_caller_may_set_it(reg):
    reg.register({"name": "Guarded", "idPrefix": "g_", "timestamps": False, "read": ["creator"],
                  "fields": {"createdBy": {"type": "string", "write": ["admin"]}}})
    # an author cannot hand the document to someone else: the stamp is its own
    assert doc_of(reg.plan_insert("Guarded", {"createdBy": "u2"}, 0, "g_1", OWNER))["createdBy"] == "u1"
    # nor can an admin who may set the field: only the system names another owner
    assert doc_of(reg.plan_insert("Guarded", {"createdBy": "u2"}, 0, "g_1", ADMIN))["createdBy"] == "a1"
    assert doc_of(reg.plan_insert("Guarded", {"createdBy": "u2"}, 0, "g_1", SYSTEM))["createdBy"] == "u2"


@pytest.mark.parametrize(("data", "now", "times"), [
    ({}, 9, (9, 9)),
    # the caller's updatedAt is replaced; a given createdAt stays
    ({"createdAt": 5, "updatedAt": 6}, 9, (5, 9)),
    ({"createdAt": -5}, 9, (-5, 9)),
    ({"createdAt": "yesterday"}, 9, ("yesterday", 9)),
    ({"createdAt": 0}, 9, (9, 9)),
    ({"createdAt": None, "updatedAt": None}, 9, (9, 9)),
    # the time is the host's, unconverted, to the ends of 64 bits
    ({}, -3, (-3, -3)),
    ({}, 2**63 - 1, (2**63 - 1, 2**63 - 1)),
    ({}, -(2**63), (-(2**63), -(2**63))),
])
def test_timestamps(reg, data, now, times):
    doc = doc_of(reg.plan_insert("Note", data, now, "nt_1"))
    assert (doc["createdAt"], doc["updatedAt"]) == times


def test_no_timestamps_without_the_switch(reg):
    assert doc_of(reg.plan_insert("Open", {"updatedAt": 1}, 9, "op_1")) == {"_id": "op_1", "updatedAt": 1}


def test_now_defaults_to_zero(reg):
    doc = doc_of(reg.plan_insert("Note", {"_id": "n"}))
    assert (doc["createdAt"], doc["updatedAt"]) == (0, 0)


@pytest.mark.parametrize(("kwargs", "error", "message"), [
    ({"now": 2**63}, OverflowError, "argument 'now': int out of signed 64-bit range"),
    ({"now": -(2**63) - 1}, OverflowError, "argument 'now': int out of signed 64-bit range"),
    ({"now": True}, TypeError, "argument 'now': expected int, got bool"),
    ({"now": 1.0}, TypeError, "argument 'now': expected int, got float"),
    ({"now": None}, TypeError, "argument 'now': expected int, got NoneType"),
    ({"new_id": 5}, TypeError, "argument 'new_id': expected str, got int"),
    ({"new_id": None}, TypeError, "argument 'new_id': expected str, got NoneType"),
    ({"model": b"Note"}, TypeError, "argument 'model': expected str, got bytes"),
    ({"data": {1, 2}}, TypeError, "不支持的 Python 类型（需为 None/bool/int/float/str/list/tuple/dict）"),
])
def test_argument_types(reg, kwargs, error, message):
    with pytest.raises(error) as err:
        reg.plan_insert(**{"model": "Note", **kwargs})
    assert str(err.value) == message


@pytest.mark.parametrize(("ctx", "kept"), [
    # no context: the data goes through as given
    (None, {"title": "t", "pinned": True, "extra": 1, "meta.lang": "en", "pinned.x": 1}),
    # undeclared keys and fields the caller may not set are dropped; "_id"
    # and dotted keys under writable fields survive
    (OWNER, {"title": "t", "meta.lang": "en"}),
    (ADMIN, {"title": "t", "pinned": True, "meta.lang": "en", "pinned.x": 1}),
    (SYSTEM, {"title": "t", "pinned": True, "meta.lang": "en", "pinned.x": 1}),
])
def test_fields_the_caller_may_set(reg, ctx, kept):
    data = {"_id": "mine", "title": "t", "pinned": True, "extra": 1, "meta.lang": "en", "pinned.x": 1}
    doc = doc_of(reg.plan_insert("Note", data, 0, "nt_1", ctx))
    assert {k: v for k, v in doc.items() if k not in ("createdAt", "createdBy", "updatedAt")} == {"_id": "mine", **kept}


def test_write_rules(reg):
    reg.register({"name": "Locked", "idPrefix": "l_", "timestamps": False, "write": [],
                  "fields": {"a": {"type": "string", "write": ["author"]}}})
    # an empty write list closes the model, whatever its fields grant
    raises(NO_WRITE, reg.plan_insert, "Locked", {"a": "x"}, 0, "l_1", OWNER)
    for ctx in (None, SYSTEM):
        assert doc_of(reg.plan_insert("Locked", {"a": "x"}, 0, "l_1", ctx)) == {"_id": "l_1", "a": "x"}
    reg.set_exempt_roles(["author"])
    assert doc_of(reg.plan_insert("Locked", {"a": "x"}, 0, "l_1", OWNER)) == {"_id": "l_1", "a": "x"}
    # "creator" admits a caller who becomes the owner; one without a user id
    # cannot become one
    raises(NO_WRITE, reg.plan_insert, "Note", {}, 0, "nt_1", {"role": "guest"})
    assert doc_of(reg.plan_insert("Note", {}, 0, "nt_1", {"userId": "g", "role": "guest"}))["createdBy"] == "g"


@pytest.mark.parametrize("ctx", [{"role": "banned", "internal": True}, {"roles": ["admin", "banned"], "userId": "a"},
                                 {"role": "banned", "userId": "b"}])
def test_deny_write_roles_refuse_everyone(reg, ctx):
    reg.set_deny_write_roles(["banned"])
    reg.set_exempt_roles(["banned"])
    raises(NO_WRITE, reg.plan_insert, "Open", {}, 0, "op_1", ctx)
    # no context is not a role
    assert doc_of(reg.plan_insert("Open", {}, 0, "op_1")) == {"_id": "op_1"}


def test_rbac_insert_decision(reg):
    reg.set_rbac({"grants": [{"role": "author", "model": "Note", "actions": ["read", "update"]}]})
    raises(RBAC_NO_INSERT, reg.plan_insert, "Note", {}, 0, "nt_1", OWNER)
    # the policy speaks only for callers it has a grant for
    assert doc_of(reg.plan_insert("Note", {}, 0, "nt_1", ADMIN))["_id"] == "nt_1"
    assert doc_of(reg.plan_insert("Note", {}, 0, "nt_1", SYSTEM))["_id"] == "nt_1"
    # the static refusal is reported first
    reg.set_deny_write_roles(["author"])
    raises(NO_WRITE, reg.plan_insert, "Note", {}, 0, "nt_1", OWNER)


def test_rbac_enforce_and_exempt_roles(reg):
    reg.set_rbac({"mode": "enforce", "roles": {"author": True}})
    raises(RBAC_NO_INSERT, reg.plan_insert, "Note", {}, 0, "nt_1", OWNER)
    reg.set_exempt_roles(["author"])
    assert doc_of(reg.plan_insert("Note", {}, 0, "nt_1", OWNER))["createdBy"] == "u1"


def test_rbac_write_fields_narrow_what_is_kept(reg):
    reg.set_rbac({"grants": [{"role": "author", "model": "*", "actions": ["insert"], "writeFields": ["title"]}]})
    plan = reg.plan_insert("Note", {"_id": "mine", "title": "t", "body": "b", "stars": 5}, 4, "nt_1", OWNER)
    # the stamps are the planner's own, written after the caller's data is narrowed
    assert doc_of(plan) == {"_id": "mine", "createdAt": 4, "createdBy": "u1", "title": "t", "updatedAt": 4}
    assert plan["returns"]["stars"] == 3


def test_context_rules(reg):
    reg.set_require_context(True)
    # before the model is looked up
    raises(NO_CONTEXT, reg.plan_insert, "Nobody")
    assert doc_of(reg.plan_insert("Note", {}, 0, "nt_1", SYSTEM))["_id"] == "nt_1"
    reg.set_profile("text2query")
    raises(NO_CONTEXT, reg.plan_insert, "Note")
    reg.set_require_context(False)
    raises(T2Q_NEEDS_CONTEXT, reg.plan_insert, "Nobody")
    assert doc_of(reg.plan_insert("Note", {}, 0, "nt_1", OWNER))["createdBy"] == "u1"
    raises("Schema 未注册: Nobody", reg.plan_insert, "Nobody", None, 0, "", OWNER)


def test_route_override(reg):
    plan = reg.plan_insert("Note", {"title": "t"}, 1, "nt_1", None, {"source": "s2", "namespace": "tenant"})
    assert {k: plan["command"][k] for k in ("collection", "namespace", "source")} == {
        "collection": "notes", "namespace": "tenant", "source": "s2"}
    for route in (None, {}, {"source": 5}):
        command = reg.plan_insert("Note", {}, 0, "nt_1", None, route)["command"]
        assert (command["source"], command["namespace"]) == ("default", None)


def test_route_override_leaves_the_documents_alone(reg):
    # a document may well have "kind" and "collection" keys of its own
    reg.register({"name": "Event", "idPrefix": "e_", "timestamps": False,
                  "fields": {"kind": "string", "collection": "string", "source": "string"}})
    data = {"kind": "k", "collection": "c", "source": "mine"}
    plan = reg.plan_insert("Event", data, 0, "e_1", None, {"source": "s2", "namespace": "n"})
    assert doc_of(plan) == plan["returns"] == {"_id": "e_1", **data}
    assert (plan["command"]["source"], plan["command"]["namespace"]) == ("s2", "n")


def test_text2query_refuses_route_overrides_after_planning(reg):
    reg.set_profile("text2query")
    raises(T2Q_ROUTE, reg.plan_insert, "Note", {}, 0, "nt_1", OWNER, {"source": "s2"})
    # a planning error is reported first
    raises(NO_WRITE, reg.plan_insert, "Note", {}, 0, "nt_1", {"role": "guest"}, {"source": "s2"})
    assert doc_of(reg.plan_insert("Note", {}, 0, "nt_1", OWNER, None))["_id"] == "nt_1"


def test_computed_columns_and_their_failures(reg):
    seen = []
    reg.set_fn("headline", lambda doc: seen.append(doc) or "h")
    plan = reg.plan_insert("Note", {"title": "t"}, 2, "nt_1")
    # the callback sees the completed document, defaults included
    assert seen == [{"_id": "nt_1", "body": "", "createdAt": 2, "createdBy": "", "meta": {"lang": "zh"},
                     "pinned": False, "stars": 3, "title": "t", "updatedAt": 2}]
    assert plan["returns"]["headline"] == "h" and "headline" not in doc_of(plan)

    def broken(doc):
        raise ValueError("bad")

    reg.set_fn("headline", broken)
    raises("ValueError: bad", reg.plan_insert, "Note", {}, 0, "nt_1")
    reg.clear_fns()
    raises("计算列 headline 未注册同步实现", reg.plan_insert, "Note", {}, 0, "nt_1")


def test_the_callers_data_is_not_changed(reg):
    data = {"title": "t", "createdAt": None, "extra": [1]}
    reg.plan_insert("Note", data, 5, "nt_1", OWNER)
    assert data == {"title": "t", "createdAt": None, "extra": [1]}


def test_an_owner_only_grant_makes_the_caller_the_owner_and_holds_its_condition(reg):
    reg.set_rbac({"grants": [{"role": "author", "model": "Open", "actions": ["insert", "read"], "ownerOnly": True,
                              "condition": {"a": "draft"}}]})
    # stamped although the model has no owner rule of its own, whatever the data says
    for data in ({"a": "draft"}, {"a": "draft", "createdBy": "u2"}):
        assert doc_of(reg.plan_insert("Open", data, 0, "op_1", OWNER)) == {"_id": "op_1", "a": "draft",
                                                                          "createdBy": "u1"}
    # a document outside the grant's rows could be neither read nor changed by its creator
    raises("ERR_PERMISSION:RBAC:角色对 [Open] 的 [insert] 限于本人/条件内文档", reg.plan_insert, "Open", {"a": "final"}, 0,
           "op_1", OWNER)
    # callers the policy does not speak for are as before: on a model without
    # an owner rule nobody is stamped, and no caller names an owner
    assert "createdBy" not in doc_of(reg.plan_insert("Open", {"a": "x", "createdBy": "u2"}, 0, "op_1", ADMIN))


STAMPED = {"title": "t", "createdBy": "u2", "createdAt": 5, "updatedAt": 6}


@pytest.mark.parametrize(("ctx", "stamps"), [
    # a caller the rules judge writes no stamp of its own: the owner and the
    # times are the planner's (no planting on others, no back-dating)
    (OWNER, ("u1", 9, 9)),
    (ADMIN, ("a1", 9, 9)),
    ({"role": "admin"}, (ABSENT, 9, 9)),
    # the system, an exempt role and a call without a context keep what they give
    (SYSTEM, ("u2", 5, 9)),
    ({"userId": "x1", "roles": ["ops"]}, ("u2", 5, 9)),
    (None, ("u2", 5, 9)),
])
def test_stamps_are_the_planners_for_judged_callers(reg, ctx, stamps):
    reg.set_exempt_roles(["ops"])
    doc = doc_of(reg.plan_insert("Note", STAMPED, 9, "nt_1", ctx))
    assert (doc.get("createdBy", ABSENT), doc["createdAt"], doc["updatedAt"]) == stamps


@pytest.mark.parametrize("ctx", [OWNER, ADMIN, {"userId": "x1", "roles": ["author"], "internal": "true"}])
def test_a_judged_caller_cannot_write_an_archive(reg, ctx):
    # Archives are written by the archive flow only: a caller choosing the id
    # and "deletedAt" of an archived document would forge a deletion.
    raises(NO_WRITE, reg.plan_insert, "NoteDeleted", {"_id": "nt_9", "title": "t", "deletedAt": 1}, 0, "", ctx)


@pytest.mark.parametrize("ctx", [SYSTEM, None, {"userId": "x1", "roles": ["ops"]}])
def test_the_system_may_write_an_archive(reg, ctx):
    reg.set_exempt_roles(["ops"])
    doc = doc_of(reg.plan_insert("NoteDeleted", {"_id": "nt_9", "title": "t", "deletedAt": 1}, 0, "", ctx))
    assert (doc["_id"], doc["deletedAt"]) == ("nt_9", 1)


# A grade with a default and a label computed from it, both for admins; a
# mood that only the owner reads.
GRADED = {"name": "Graded", "idPrefix": "g_", "timestamps": False, "read": ["admin", "creator"],
          "write": ["admin", "creator"],
          "fields": {"title": "string", "grade": {"type": "int", "default": 5, "read": ["admin"]},
                     "mood": {"type": "string", "default": "calm", "read": ["creator"]}, "createdBy": "string"},
          "computes": {"label": {"fn": True, "type": "string", "depends": ["grade"]}}}


@pytest.mark.parametrize(("ctx", "returned"), [
    (OWNER, {"_id": "g_1", "createdBy": "u1", "mood": "calm", "title": "t"}),
    # the admin writes as itself: it owns the new document and reads it all
    (ADMIN, {"_id": "g_1", "createdBy": "a1", "grade": 5, "label": "grade 5", "mood": "calm", "title": "t"}),
    (None, {"_id": "g_1", "createdBy": "", "grade": 5, "label": "grade 5", "mood": "calm", "title": "t"}),
])
def test_returns_shows_what_a_read_would(reg, ctx, returned):
    reg.register(GRADED)
    reg.set_fn("label", lambda doc: f"grade {doc['grade']}")
    plan = reg.plan_insert("Graded", {"title": "t"}, 0, "g_1", ctx)
    assert plan["returns"] == returned
    # what is stored is the built document, whoever may read it
    assert doc_of(plan) == {k: v for k, v in returned.items() if k in ("_id", "createdBy", "title") and v}


@pytest.mark.parametrize(("read_fields", "returned"), [
    (["title", "stars", "headline"], {"_id": "nt_1", "headline": "t*3", "stars": 3, "title": "t"}),
    # the headline is computed from the stars, which this caller may not read
    (["title", "headline"], {"_id": "nt_1", "title": "t"}),
])
def test_returns_follows_the_policy_read_fields(reg, read_fields, returned):
    reg.set_rbac({"grants": [{"role": "author", "model": "Note", "actions": ["insert", "read"],
                              "readFields": read_fields}]})
    plan = reg.plan_insert("Note", {"title": "t", "body": "b"}, 3, "nt_1", OWNER)
    assert plan["returns"] == returned
    assert doc_of(plan)["body"] == "b"
