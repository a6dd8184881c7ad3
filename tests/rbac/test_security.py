"""Callers and policies shaped to slip past the policy: none may end up with
more than the static rules and the policy both allow."""

import pytest
import velmora_py

R, I, U, D = "read", "insert", "update", "remove"
ALL = {R, I, U, D}

GATED = {"name": "Gated", "fields": {"a": "string"}, "read": ["editor"], "write": ["editor"]}
READ_ONLY_EDITOR = {"grants": [{"role": "editor", "model": "*", "actions": ["read"]}]}


def combined(reg, model, ctx):
    static = {R: reg.can_read(model, ctx)}
    static.update({a: reg.can_write(model, ctx) for a in (I, U, D)})
    return {a for a in ALL if static[a] and reg.rbac_can(model, a, ctx)}


@pytest.fixture
def gated():
    reg = velmora_py.Registry()
    reg.register(GATED)
    reg.set_rbac(READ_ONLY_EDITOR)
    return reg


@pytest.mark.parametrize(
    "ctx, expected",
    [
        # roles that are not a list are ignored: the caller falls back to "role"
        ({"roles": "editor"}, set()),
        ({"roles": {"editor": True}}, set()),
        ({"roles": "editor", "role": "editor"}, {R}),
        ({"roles": [3, None, "editor"]}, {R}),
        ({"roles": [], "role": "editor"}, {R}),
        # role names match byte for byte
        ({"roles": ["Editor"]}, set()),
        ({"role": "EDITOR"}, set()),
        ({"roles": ["editor "]}, set()),
    ],
)
def test_malformed_or_miscased_roles_gain_nothing(gated, ctx, expected):
    assert combined(gated, "Gated", ctx) == expected


def test_roles_that_are_not_a_list_read_as_a_caller_without_roles(reg, allowed):
    reg.set_rbac({"mode": "enforce", "roles": {"editor": 1}})
    assert allowed(reg, "Post", {"roles": "editor"}) == allowed(reg, "Post", {}) == ALL
    assert allowed(reg, "Post", {"roles": ["editor"]}) == set()


def test_miscased_role_is_neither_managed_nor_exempt(reg, allowed):
    reg.set_exempt_roles(["root"])
    miscased = {"role": "Root", "model": "Post", "actions": ["read"]}
    reg.set_rbac({"mode": "enforce", "roles": {"staff": 1}, "grants": [miscased]})
    assert allowed(reg, "Post", {"roles": ["Staff"]}) == ALL
    assert allowed(reg, "Post", {"roles": ["staff"]}) == set()
    assert allowed(reg, "Post", {"roles": ["staff", "Root"]}) == {R}
    assert allowed(reg, "Post", {"roles": ["staff", "root"]}) == ALL


def test_star_grant_beside_narrower_grant_adds_up(reg):
    # Grants are additive: the wider of two matching grants is what counts.
    reg.set_rbac(
        {
            "grants": [
                {"role": "editor", "model": "*", "actions": ["read"]},
                {
                    "role": "editor",
                    "model": "Post",
                    "actions": ["read", "update"],
                    "ownerOnly": True,
                    "readFields": ["title"],
                },
            ]
        }
    )
    ed = {"userId": "u1", "roles": ["editor"]}
    assert reg.rbac_row_condition("Post", R, ed) is None
    assert reg.rbac_readable_fields("Post", ed) == reg.readable_fields("Post", ed)
    # the star grant carries read only: update stays owner-bound, insert refused
    assert reg.rbac_row_condition("Post", U, ed) == {"createdBy": "u1"}
    assert [reg.rbac_can("Post", a, ed) for a in (R, I, U, D)] == [True, False, True, False]
    assert [reg.rbac_can("Note", a, ed) for a in (R, I, U, D)] == [True, False, False, False]


def test_narrow_star_grant_binds_every_model_without_its_own_grant(reg):
    reg.set_rbac(
        {
            "grants": [
                {"role": "editor", "model": "*", "actions": ["read"], "ownerOnly": True, "readFields": ["title"]},
                {"role": "editor", "model": "Post", "actions": ["read"]},
            ]
        }
    )
    ed = {"userId": "u1", "roles": ["editor"]}
    assert reg.rbac_row_condition("Post", R, ed) is None
    assert reg.rbac_row_condition("Note", R, ed) == {"createdBy": "u1"}
    assert reg.rbac_readable_fields("Note", ed) == []


@pytest.mark.parametrize(
    "ctx",
    [
        {"roles": ["editor"]},
        {"roles": ["editor"], "userId": ""},
        {"roles": ["editor"], "userId": 7},
        {"roles": ["editor"], "userId": None},
    ],
)
def test_owner_only_grant_without_user_id_matches_no_row(reg, ctx):
    reg.set_rbac(
        {
            "grants": [
                {"role": "editor", "model": "Post", "actions": ["read"], "ownerOnly": True},
                {"role": "editor", "model": "Note", "actions": ["read"], "ownerOnly": 1, "condition": {"text": "x"}},
            ]
        }
    )
    assert reg.rbac_row_condition("Post", R, ctx) == {"__rbac_impossible__": True}
    assert reg.rbac_row_condition("Note", R, ctx) == {"$and": [{"__rbac_impossible__": True}, {"text": "x"}]}


def test_non_scalar_condition_value_is_refused_at_parse(reg):
    # An operator smuggled in as a value would widen an equality to a range.
    ed = {"userId": "u1", "roles": ["editor"]}
    reg.set_rbac({"grants": [{"role": "editor", "model": "Post", "actions": ["read"], "ownerOnly": True}]})
    with pytest.raises(RuntimeError) as e:
        widened = {"role": "editor", "model": "Post", "actions": ["read"], "condition": {"createdBy": {"$ne": None}}}
        reg.set_rbac({"grants": [widened]})
    assert e.value.args == (
        'RBAC grants[0].condition["createdBy"] 必须是标量（string/number/bool/null），实际 {"$ne":null}',
    )
    assert reg.rbac_row_condition("Post", R, ed) == {"createdBy": "u1"}


def test_policy_naming_an_unregistered_model(reg, allowed):
    ghost = {"role": "editor", "model": "Ghost", "actions": ["read"]}
    ed = {"userId": "u1", "roles": ["editor"]}
    reg.set_rbac({"grants": [ghost]})
    # overlay: a grant for another model does not bring the caller under the policy
    assert allowed(reg, "Post", ed) == ALL
    for call in (
        lambda: reg.rbac_can("Ghost", R, ed),
        lambda: reg.rbac_readable_fields("Ghost", ed),
        lambda: reg.rbac_writable_fields("Ghost", ed),
        lambda: reg.rbac_row_condition("Ghost", R, ed),
    ):
        with pytest.raises(RuntimeError) as e:
            call()
        assert e.value.args == ("Schema 未注册: Ghost",)

    reg.register({"name": "Ghost", "fields": {"a": "string"}})
    assert allowed(reg, "Ghost", ed) == {R}

    # enforce: a managed caller whose only grant names another model is refused
    reg.set_rbac({"mode": "enforce", "roles": {"editor": 1}, "grants": [ghost]})
    assert allowed(reg, "Post", ed) == set()


def test_an_archive_answers_to_its_models_grants():
    reg = velmora_py.Registry()
    reg.register({"name": "Post", "fields": {"title": "string", "secret": "string", "createdBy": "string"}})
    staff = {"userId": "u2", "roles": ["staff"]}
    reg.set_rbac({"grants": [{"role": "staff", "model": "Post", "actions": ["read"], "readFields": ["title"],
                              "ownerOnly": True}]})
    # deleted posts are as closed as live ones: own rows, the granted fields
    for model in ("Post", "PostDeleted"):
        assert reg.rbac_row_condition(model, "read", staff) == {"createdBy": "u2"}
        assert reg.rbac_readable_fields(model, staff) == ["title"]
        assert reg.rbac_can(model, "remove", staff) is False
        (cmd,) = reg.plan_query(f"{model} {{ title secret }}", None, staff)["commands"]
        assert (cmd["filter"], cmd["projection"]) == ({"createdBy": "u2"}, {"_id": 1, "title": 1})
    # a policy that names the archive decides it on its own
    reg.set_rbac({"grants": [{"role": "staff", "model": "Post", "actions": ["read"], "ownerOnly": True},
                             {"role": "staff", "model": "PostDeleted", "actions": ["read"]}]})
    assert reg.rbac_row_condition("PostDeleted", "read", staff) is None
    assert reg.rbac_row_condition("Post", "read", staff) == {"createdBy": "u2"}
