import pytest

SYSTEM = {"internal": True}
ANON = {}
OWNER = {"userId": "u1", "roles": ["author"]}
ADMIN = {"userId": "u2", "roles": ["admin"]}
CLOSED = {"posture": "closed"}


@pytest.mark.parametrize(
    "rules, settings, ctx, expected",
    [
        # No context and internal contexts pass every rule.
        ({"read": ["admin"]}, {}, None, True),
        ({"read": []}, CLOSED, None, True),
        ({}, CLOSED, None, True),
        ({"read": ["admin"]}, {}, SYSTEM, True),
        ({"read": ["admin"]}, {}, {"internal": -1}, True),
        ({"read": ["admin"]}, {}, {"internal": 0.5}, True),
        # Only true or a non-zero number marks a system call: text, arrays
        # and objects copied from request data never do.
        ({"read": ["admin"]}, {}, {"internal": "yes"}, False),
        ({"read": ["admin"]}, {}, {"internal": "true"}, False),
        ({"read": ["admin"]}, {}, {"internal": "false"}, False),
        ({"read": ["admin"]}, {}, {"internal": "0"}, False),
        ({"read": ["admin"]}, {}, {"internal": {}}, False),
        ({"read": ["admin"]}, {}, {"internal": []}, False),
        ({"read": ["admin"]}, {}, {"internal": [True]}, False),
        ({"read": ["admin"]}, {}, {"internal": 0}, False),
        ({"read": ["admin"]}, {}, {"internal": ""}, False),
        ({"read": ["admin"]}, {}, {"internal": None}, False),
        ({"read": ["admin"]}, {}, {"internal": False, "roles": ["x"]}, False),
        # Exempt roles pass every rule, the posture included.
        ({"read": ["admin"]}, {"exempt": ["ops"]}, {"roles": ["x", "ops"]}, True),
        ({}, {**CLOSED, "exempt": ["ops"]}, {"role": "ops"}, True),
        ({"read": ["admin"]}, {"exempt": [""]}, ANON, True),
        ({"read": ["admin"]}, {"exempt": ["ops"]}, {"roles": ["x"]}, False),
        # An absent or empty list falls to the unconfigured posture.
        ({}, {}, ANON, True),
        ({}, CLOSED, ANON, False),
        ({}, CLOSED, OWNER, False),
        ({"read": []}, {}, OWNER, True),
        ({"read": []}, CLOSED, OWNER, False),
        ({"read": None}, CLOSED, ADMIN, False),
        ({"read": "admin"}, {}, {"roles": ["x"]}, True),
        ({"read": "admin"}, CLOSED, ADMIN, False),
        ({"read": [3]}, {}, {"roles": ["x"]}, True),
        ({"read": [3]}, CLOSED, {"role": "3"}, False),
        # Effective roles: "roles" when non-empty, else "role", else "".
        ({"read": ["admin"]}, {}, ADMIN, True),
        ({"read": ["admin"]}, {}, OWNER, False),
        ({"read": ["admin"]}, {}, {"roles": [], "role": "admin"}, True),
        ({"read": ["admin"]}, {}, {"roles": ["x"], "role": "admin"}, False),
        ({"read": ["admin"]}, {}, {"roles": ["x", 3, "admin"]}, True),
        ({"read": ["admin"]}, {}, {"roles": "admin"}, False),
        ({"read": ["admin"]}, {}, {"role": "Admin"}, False),
        ({"read": ["admin"]}, {}, {"role": ["admin"]}, False),
        ({"read": ["admin", 3]}, {}, {"role": "3"}, False),
        ({"read": [""]}, {}, ANON, True),
        ({"read": [""]}, {}, {"roles": [3], "userId": "u"}, True),
        ({"read": [""]}, {}, {"role": "x"}, False),
        # The owner rule without a document needs a user id to narrow by.
        ({"read": ["creator"]}, {}, OWNER, True),
        ({"read": ["creator"]}, CLOSED, OWNER, True),
        ({"read": ["creator"]}, {}, ANON, False),
        ({"read": ["creator"]}, {}, {"roles": ["author"]}, False),
        ({"read": ["creator"]}, {}, {"userId": "", "roles": ["author"]}, False),
        ({"read": ["creator"]}, {}, {"userId": 5}, False),
        ({"read": ["admin", "creator"]}, {}, ADMIN, True),
    ],
)
def test_read_decisions(model, rules, settings, ctx, expected):
    assert model(settings, **rules).can_read("M", ctx) is expected


@pytest.mark.parametrize(
    "rules, settings, ctx, expected",
    [
        ({}, {}, None, True),
        ({}, {}, OWNER, True),
        ({}, CLOSED, OWNER, False),
        ({}, CLOSED, SYSTEM, True),
        ({"write": ["editor"]}, {}, {"roles": ["editor"]}, True),
        ({"write": ["editor"]}, {}, OWNER, False),
        ({"write": ["editor"]}, {}, {"internal": 1, "roles": ["x"]}, True),
        # An explicitly empty write list closes the model whatever the posture.
        ({"write": []}, {}, None, True),
        ({"write": []}, {}, OWNER, False),
        ({"write": []}, {}, ANON, False),
        ({"write": []}, {}, SYSTEM, True),
        ({"write": []}, {"exempt": ["ops"]}, {"roles": ["ops"]}, True),
        ({"write": [3]}, {}, OWNER, False),
        ({"write": "editor"}, {}, OWNER, True),
        ({"read": []}, {}, OWNER, True),
        # Owner rule.
        ({"write": ["creator"]}, {}, OWNER, True),
        ({"write": ["creator"]}, {}, ANON, False),
        ({"write": ["creator"]}, {}, {"userId": "", "roles": ["author"]}, False),
        # Deny-write outranks the internal flag, exempt roles and grants.
        ({}, {"deny": ["banned"]}, {"roles": ["banned"]}, False),
        ({"write": ["editor"]}, {"deny": ["banned"]}, {"roles": ["editor", "banned"]}, False),
        ({}, {"deny": ["banned"]}, {"internal": True, "role": "banned"}, False),
        ({}, {"deny": ["banned"], "exempt": ["banned"]}, {"roles": ["banned"]}, False),
        ({"write": []}, {"deny": ["banned"], "exempt": ["ops"]}, {"roles": ["ops", "banned"]}, False),
        ({}, {"deny": [""]}, ANON, False),
        ({}, {"deny": ["banned"]}, None, True),
        ({}, {"deny": ["banned"]}, {"roles": ["other"]}, True),
    ],
)
def test_write_decisions(model, rules, settings, ctx, expected):
    assert model(settings, **rules).can_write("M", ctx) is expected


def test_deny_write_does_not_touch_reads(model):
    reg = model({"deny": ["banned"]}, read=["banned"])
    ctx = {"internal": True, "roles": ["banned"]}
    assert (reg.can_read("M", ctx), reg.can_write("M", ctx)) == (True, False)


@pytest.mark.parametrize(
    "settings, ctx, expected",
    [
        ((False, []), None, True),
        ((False, []), {}, True),
        ((False, ["a"]), {"roles": ["x"]}, True),
        ((True, ["a"]), None, False),
        ((True, ["a"]), SYSTEM, True),
        ((True, []), {"internal": 1}, True),
        ((True, []), {"internal": "y"}, False),
        ((True, []), {"internal": 0, "roles": ["a"]}, False),
        ((True, ["a"]), {"roles": ["x", "a"]}, True),
        ((True, ["a"]), {"role": "a"}, True),
        ((True, ["a"]), {"roles": ["b"], "role": "a"}, False),
        ((True, [""]), {}, True),
        ((True, [""]), {"userId": "u1"}, True),
        ((True, ["a"]), {"userId": "a"}, False),
    ],
)
def test_definition_gate_decisions(reg, settings, ctx, expected):
    reg.set_meta_policy(*settings)
    assert reg.can_register(ctx) is expected


def test_exempt_and_deny_write_roles_play_no_part_in_the_gate(reg):
    reg.set_meta_policy(True, ["a"])
    reg.set_exempt_roles(["x"])
    reg.set_deny_write_roles(["a"])
    assert (reg.can_register({"roles": ["x"]}), reg.can_register({"roles": ["a"]})) == (False, True)


PERM_CALLS = {
    "can_read": lambda r, ctx: r.can_read("Nope", ctx),
    "can_write": lambda r, ctx: r.can_write("Nope", ctx),
    "should_inject_owner": lambda r, ctx: r.should_inject_owner("Nope", ctx),
    "merge_owner_condition": lambda r, ctx: r.merge_owner_condition("Nope", ctx, {"a": 1}),
    "readable_fields": lambda r, ctx: r.readable_fields("Nope", ctx),
    "readable_relations": lambda r, ctx: r.readable_relations("Nope", ctx),
    "readable_computes": lambda r, ctx: r.readable_computes("Nope", ctx),
    "writable_fields": lambda r, ctx: r.writable_fields("Nope", ctx),
    "filter_writable_data": lambda r, ctx: r.filter_writable_data("Nope", ctx, {"a": 1}),
}


@pytest.mark.parametrize("call", PERM_CALLS.values(), ids=PERM_CALLS.keys())
@pytest.mark.parametrize("ctx", [None, SYSTEM, OWNER])
def test_an_unregistered_model_is_refused(reg, call, ctx):
    reg.register({"name": "Nop"})
    with pytest.raises(RuntimeError) as info:
        call(reg, ctx)
    assert info.value.args == ("Schema 未注册: Nope",)
