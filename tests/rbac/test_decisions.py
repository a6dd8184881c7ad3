import pytest
import velmora_py

R, I, U, D = "read", "insert", "update", "remove"
ALL = {R, I, U, D}

OVERLAY = {
    "grants": [
        {"role": "editor", "model": "Post", "actions": ["read", "update"]},
        {"role": "writer", "model": "*", "actions": ["write"]},
        {"role": "root", "model": "Post", "actions": ["read"]},
    ]
}
ENFORCE = {
    "mode": "enforce",
    "roles": {"staff": True, "editor": True},
    "grants": [
        {"role": "editor", "model": "Post", "actions": ["read"]},
        {"role": "writer", "model": "Post", "actions": ["write"]},
    ],
}

CALLERS = {
    "none": None,
    "internal": velmora_py.system_context(),
    "editor": {"userId": "u1", "roles": ["editor"]},
    "writer": {"role": "writer"},
    "editor+writer": {"roles": ["writer", "editor"]},
    "staff": {"roles": ["staff"]},
    "staff+writer": {"roles": ["staff", "writer"]},
    "guest": {"roles": ["guest"]},
    "empty": {},
    "exempt root": {"roles": ["root"]},
    "exempt root+staff": {"roles": ["staff", "root"]},
    "internal staff": {"roles": ["staff"], "internal": 1},
}

# policy, model, caller -> the actions the policy layer allows
TABLE = [
    (OVERLAY, "Post", "none", ALL),
    (OVERLAY, "Post", "internal", ALL),
    (OVERLAY, "Post", "editor", {R, U}),
    (OVERLAY, "Note", "editor", ALL),  # no grant for Note: not governed
    (OVERLAY, "Post", "writer", {I, U, D}),
    (OVERLAY, "Note", "writer", {I, U, D}),
    (OVERLAY, "Post", "editor+writer", ALL),
    (OVERLAY, "Post", "staff", ALL),
    (OVERLAY, "Post", "guest", ALL),
    (OVERLAY, "Post", "empty", ALL),
    (OVERLAY, "Post", "exempt root", ALL),  # its own read-only grant is moot
    (ENFORCE, "Post", "none", ALL),
    (ENFORCE, "Post", "internal", ALL),
    (ENFORCE, "Post", "internal staff", ALL),
    (ENFORCE, "Post", "editor", {R}),
    (ENFORCE, "Note", "editor", set()),  # managed, no grant on Note
    (ENFORCE, "Post", "staff", set()),
    (ENFORCE, "Post", "staff+writer", {I, U, D}),
    (ENFORCE, "Post", "writer", ALL),  # grants of unmanaged roles are dead
    (ENFORCE, "Post", "guest", ALL),
    (ENFORCE, "Post", "exempt root+staff", ALL),
]


@pytest.mark.parametrize(
    "policy, model, caller, expected",
    TABLE,
    ids=[f"{'enforce' if p is ENFORCE else 'overlay'}-{m}-{c}" for p, m, c, _ in TABLE],
)
def test_policy_decision(reg, allowed, policy, model, caller, expected):
    reg.set_exempt_roles(["root"])
    reg.set_rbac(policy)
    assert allowed(reg, model, CALLERS[caller]) == expected


def test_no_policy_allows_every_action(reg, allowed):
    assert allowed(reg, "Post", {"roles": ["guest"]}) == ALL


def test_enforce_policy_without_grants_closes_managed_roles_only(reg, allowed):
    reg.set_rbac({"mode": "enforce", "roles": {"staff": 1}})
    assert allowed(reg, "Post", {"roles": ["staff"]}) == set()
    assert allowed(reg, "Note", {"role": "staff"}) == set()
    assert allowed(reg, "Post", {"roles": ["other"]}) == ALL


# Static settings and rules beside the policy. Each row: settings, model,
# caller, action, the static answer, the policy's answer. A caller may act
# only when both say yes; the policy never turns a static "no" into "yes".
CLOSED = {"name": "Closed", "fields": {"a": "string"}}
LOCKED = {"name": "Locked", "fields": {"a": "string"}, "write": []}
GATED = {"name": "Gated", "fields": {"a": "string"}, "read": ["editor"], "write": ["editor"]}
POLICY = {
    "grants": [
        {"role": "editor", "model": "*", "actions": ["read", "write"]},
        {"role": "viewer", "model": "*", "actions": ["read"]},
    ]
}

LAYERS = [
    # unconfigured posture closed: the policy cannot open a model without rules
    ({"posture": "closed"}, CLOSED, {"roles": ["editor"]}, R, False, True),
    ({"posture": "closed"}, CLOSED, {"roles": ["editor"]}, I, False, True),
    ({"posture": "closed"}, CLOSED, {"roles": ["root"]}, R, True, True),
    ({"posture": "closed"}, CLOSED, velmora_py.system_context(), R, True, True),
    ({"posture": "open"}, CLOSED, {"roles": ["viewer"]}, R, True, True),
    ({"posture": "open"}, CLOSED, {"roles": ["viewer"]}, I, True, False),
    # an explicitly empty write list closes the model to everyone ordinary
    ({}, LOCKED, {"roles": ["editor"]}, U, False, True),
    ({}, LOCKED, {"roles": ["root"]}, U, True, True),
    # static role rules and the policy must both agree
    ({}, GATED, {"roles": ["viewer"]}, R, False, True),
    ({}, GATED, {"roles": ["editor"]}, R, True, True),
    ({}, GATED, {"roles": ["editor", "viewer"]}, I, True, True),
    # deny-write refuses even internal and exempt callers; the policy stays out
    ({"deny": ["banned"]}, CLOSED, {"roles": ["banned", "editor"]}, I, False, True),
    ({"deny": ["banned"]}, CLOSED, {"roles": ["banned", "root"]}, D, False, True),
    ({"deny": ["banned"]}, CLOSED, {"roles": ["banned"], "internal": True}, U, False, True),
    ({"deny": ["banned"]}, CLOSED, {"roles": ["banned", "viewer"]}, R, True, True),
]


def _can(reg, model, action, ctx):
    return reg.can_read(model, ctx) if action == R else reg.can_write(model, ctx)


@pytest.mark.parametrize("settings, schema, ctx, action, static, policy", LAYERS)
def test_static_settings_and_policy_both_decide(settings, schema, ctx, action, static, policy):
    reg = velmora_py.Registry()
    reg.register(schema)
    reg.set_exempt_roles(["root"])
    reg.set_unconfigured_policy(settings.get("posture", "open"))
    reg.set_deny_write_roles(settings.get("deny", []))
    reg.set_rbac(POLICY)
    assert _can(reg, schema["name"], action, ctx) is static
    assert reg.rbac_can(schema["name"], action, ctx) is policy


def test_policy_decisions_do_not_depend_on_the_static_settings(reg):
    # the policy layer reads only exempt roles from the registry settings
    reg.set_rbac({"grants": [{"role": "editor", "model": "Post", "actions": ["read"]}]})
    ed = {"roles": ["editor"]}
    reg.set_unconfigured_policy("closed")
    reg.set_deny_write_roles(["editor"])
    reg.set_meta_policy(True, [])
    assert [reg.rbac_can("Post", a, ed) for a in (R, I, U, D)] == [True, False, False, False]
    reg.set_exempt_roles(["editor"])
    assert [reg.rbac_can("Post", a, ed) for a in (R, I, U, D)] == [True, True, True, True]
