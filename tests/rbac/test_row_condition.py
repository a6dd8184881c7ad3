import pytest
import velmora_py

ED = {"userId": "u1", "roles": ["editor", "author"]}
OWN = {"createdBy": "u1"}


def g(role="editor", actions=("read",), **extra):
    return {"role": role, "model": "Post", "actions": list(actions), **extra}


# grants -> row condition for "read" of the caller ED
CASES = [
    ([g()], None),
    ([g(ownerOnly=True)], OWN),
    ([g(ownerOnly=0, condition={"status": "open"})], {"status": "open"}),
    ([g(ownerOnly="y", condition={"status": "open", "n": 1})], {"$and": [OWN, {"n": 1, "status": "open"}]}),
    ([g(condition={})], {}),
    # several restricted grants: any of them, in grant order
    (
        [g(condition={"status": "open"}), g(role="author", ownerOnly=True)],
        {"$or": [{"status": "open"}, OWN]},
    ),
    (
        [g(role="author", ownerOnly=True), g(condition={"status": "open"})],
        {"$or": [OWN, {"status": "open"}]},
    ),
    # one matching grant without restriction sees every row
    ([g(ownerOnly=True), g(condition={"status": "open"}), g(role="author")], None),
    # grants without the action, for other roles or other models do not count
    ([g(ownerOnly=True), g(actions=["update"])], OWN),
    ([g(ownerOnly=True), g(role="guest")], OWN),
    ([g(ownerOnly=True), {"role": "editor", "model": "Note", "actions": ["read"]}], OWN),
    ([g(actions=["write"], ownerOnly=True)], None),
]


@pytest.mark.parametrize("grants, expected", CASES)
def test_read_row_condition(reg, grants, expected):
    reg.set_rbac({"grants": grants})
    assert reg.rbac_row_condition("Post", "read", ED) == expected


def test_row_condition_follows_the_action(reg):
    reg.set_rbac(
        {
            "grants": [
                g(actions=["read", "update"], condition={"status": "open"}),
                g(actions=["remove"], ownerOnly=True),
            ]
        }
    )
    assert [reg.rbac_row_condition("Post", a, ED) for a in ("read", "update", "remove")] == [
        {"status": "open"},
        {"status": "open"},
        OWN,
    ]


@pytest.mark.parametrize(
    "ctx",
    [None, velmora_py.system_context(), {"userId": "u1", "roles": ["root", "editor"]}, {"roles": ["guest"]}],
    ids=["no context", "internal", "exempt", "ungoverned"],
)
def test_no_row_condition_when_the_policy_does_not_speak(reg, ctx):
    reg.set_exempt_roles(["root"])
    reg.set_rbac({"grants": [g(ownerOnly=True)]})
    assert reg.rbac_row_condition("Post", "read", ctx) is None


def test_enforce_managed_caller_without_grants_has_no_row_condition_but_no_access(reg):
    reg.set_rbac({"mode": "enforce", "roles": {"editor": 1}})
    assert reg.rbac_row_condition("Post", "read", ED) is None
    assert reg.rbac_can("Post", "read", ED) is False


def test_no_policy_no_row_condition(reg):
    assert reg.rbac_row_condition("Post", "remove", ED) is None
