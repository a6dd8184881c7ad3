import math

import pytest

SYSTEM = {"internal": True}
OWNER = {"userId": "u1", "roles": ["author"]}
ADMIN = {"userId": "u2", "roles": ["admin"]}
OWNED = {"createdBy": "u1"}


@pytest.mark.parametrize(
    "rules, settings, ctx, inject",
    [
        ({"read": ["admin", "creator"]}, {}, OWNER, True),
        ({"read": ["creator"]}, {}, {"userId": "u1"}, True),
        ({"read": ["creator", "admin"]}, {"posture": "closed"}, OWNER, True),
        ({"read": ["admin", "creator"]}, {}, ADMIN, False),
        ({"read": ["admin", "creator"]}, {}, {"userId": "u1", "roles": [], "role": "admin"}, False),
        ({"read": ["admin", "creator"]}, {}, None, False),
        ({"read": ["admin", "creator"]}, {}, {"roles": ["author"]}, False),
        ({"read": ["admin", "creator"]}, {}, {"userId": "", "roles": ["author"]}, False),
        ({"read": ["admin", "creator"]}, {}, {"userId": 7, "roles": ["author"]}, False),
        ({"read": ["admin", "creator"]}, {}, {**OWNER, "internal": True}, False),
        ({"read": ["admin", "creator"]}, {"exempt": ["author"]}, OWNER, False),
        ({"read": ["admin"]}, {}, OWNER, False),
        ({}, {}, OWNER, False),
        ({"read": []}, {}, OWNER, False),
        ({"read": "creator"}, {}, OWNER, False),
        ({"write": ["creator"]}, {}, OWNER, False),
    ],
)
def test_should_inject_owner(model, rules, settings, ctx, inject):
    reg = model(settings, **rules)
    assert reg.should_inject_owner("M", ctx) is inject
    merged = reg.merge_owner_condition("M", ctx, {"a": 1})
    assert merged == ({"$and": [{"a": 1}, OWNED]} if inject else {"a": 1})


@pytest.mark.parametrize(
    "condition, expected",
    [
        (None, OWNED),
        (False, OWNED),
        (0, OWNED),
        (0.0, OWNED),
        ("", OWNED),
        (float("nan"), OWNED),
        ({}, {"$and": [{}, OWNED]}),
        ([], {"$and": [[], OWNED]}),
        (True, {"$and": [True, OWNED]}),
        (5, {"$and": [5, OWNED]}),
        (-1, {"$and": [-1, OWNED]}),
        (0.5, {"$and": [0.5, OWNED]}),
        ("x", {"$and": ["x", OWNED]}),
        ({"$or": [{"a": 1}, {"b": 2}]}, {"$and": [{"$or": [{"a": 1}, {"b": 2}]}, OWNED]}),
        ({"createdBy": "u9"}, {"$and": [{"createdBy": "u9"}, OWNED]}),
    ],
)
def test_merge_owner_condition(model, condition, expected):
    reg = model(read=["admin", "creator"])
    assert reg.merge_owner_condition("M", OWNER, condition) == expected
    # Without a context the condition comes back as it went in (NaN as null).
    unchanged = None if isinstance(condition, float) and math.isnan(condition) else condition
    assert reg.merge_owner_condition("M", None, condition) == unchanged


def test_merge_owner_condition_without_a_condition(model):
    reg = model(read=["creator"])
    assert reg.merge_owner_condition("M", OWNER) == OWNED
    assert reg.merge_owner_condition("M", {"userId": "é 中"}) == {"createdBy": "é 中"}
    assert reg.merge_owner_condition("M") is None
    assert reg.merge_owner_condition("M", ADMIN, None) == {"createdBy": "u2"}


def test_an_anonymous_caller_is_refused_an_owner_only_model(model):
    """Without a user id there is nothing to narrow the query by, so the owner
    rule must refuse instead of letting every document through."""
    reg = model(read=["creator"], write=["creator"])
    for anonymous in ({}, {"roles": ["author"]}, {"userId": "", "roles": ["author"]}, {"userId": None}):
        assert reg.can_read("M", anonymous) is False
        assert reg.can_write("M", anonymous) is False
        assert reg.should_inject_owner("M", anonymous) is False
    assert reg.can_read("M", OWNER) is True
    assert reg.merge_owner_condition("M", OWNER, {"title": "x"}) == {"$and": [{"title": "x"}, OWNED]}


@pytest.mark.parametrize("caller", [{"roles": ["creator"]}, {"role": "creator"}, {"userId": "u2", "roles": ["creator"]}])
def test_a_role_named_creator_owns_nothing(model, caller):
    """"creator" in a rule list is the owner rule: a caller whose role has that
    name is judged as any other caller, by its user id."""
    reg = model(read=["creator"], write=["creator"])
    owned = caller.get("userId") is not None
    assert reg.can_read("M", caller) is owned
    assert reg.can_write("M", caller) is owned
    assert reg.should_inject_owner("M", caller) is owned
    if owned:
        assert reg.merge_owner_condition("M", caller, {}) == {"$and": [{}, {"createdBy": "u2"}]}
    hidden = model(fields={"title": "string", "diary": {"type": "string", "read": ["creator"]}})
    doc = {"_id": "x", "title": "t", "diary": "d", "createdBy": "u1"}
    assert hidden.process_node("M { title diary }", doc, caller)["doc"] == {"_id": "x", "title": "t"}


@pytest.mark.parametrize(
    "rules, ctx, read, write",
    [
        ({"read": ["admin"], "write": ["admin"]}, OWNER, False, False),
        ({"read": ["admin"], "write": ["admin"]}, ADMIN, True, True),
        ({"read": ["admin"], "write": ["admin"]}, None, True, True),
        ({"read": ["admin"], "write": ["admin"]}, SYSTEM, True, True),
        ({"read": ["author"], "write": []}, OWNER, True, False),
        ({"read": ["creator"], "write": ["creator"]}, {"roles": ["author"]}, False, False),
        ({"read": ["creator"], "write": ["creator"]}, OWNER, True, True),
    ],
)
def test_the_archive_is_as_closed_as_its_model(model, rules, ctx, read, write):
    reg = model(**rules)
    for name in ("M", "MDeleted"):
        assert (reg.can_read(name, ctx), reg.can_write(name, ctx)) == (read, write)


def test_an_owner_only_archive_is_narrowed_to_the_owner(model):
    reg = model(read=["admin", "creator"])
    assert reg.merge_owner_condition("MDeleted", OWNER, {"x": 1}) == {"$and": [{"x": 1}, OWNED]}
    assert reg.merge_owner_condition("MDeleted", ADMIN, {"x": 1}) == {"x": 1}
