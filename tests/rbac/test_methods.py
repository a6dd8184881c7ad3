import pytest

ED = {"roles": ["editor"]}


@pytest.mark.parametrize("action", ["insert", "Read", "write", ""])
def test_row_condition_refuses_other_actions_with_value_error(reg, action):
    with pytest.raises(ValueError) as e:
        reg.rbac_row_condition("Post", action, ED)
    assert e.value.args == (f'RBAC row_condition 的 action "{action}" 非法（仅支持 read / update / remove）',)


def test_row_condition_checks_the_action_before_the_model(reg):
    with pytest.raises(ValueError):
        reg.rbac_row_condition("Ghost", "insert")


@pytest.mark.parametrize("action", ["write", "Read", "delete", ""])
def test_can_refuses_unknown_actions_with_runtime_error(reg, action):
    reg.set_rbac({"grants": []})
    with pytest.raises(RuntimeError) as e:
        reg.rbac_can("Post", action, ED)
    assert e.value.args == (f'RBAC action "{action}" 非法（仅支持 read / insert / update / remove）',)


def test_refusal_is_false_not_an_error(reg):
    reg.set_rbac({"mode": "enforce", "roles": {"editor": 1}})
    assert reg.rbac_can("Post", "remove", ED) is False
    assert reg.rbac_can(model="Post", action="read", ctx=ED) is False
    assert reg.rbac_can("Post", "read") is True


@pytest.mark.parametrize("name", ["rbac_readable_fields", "rbac_writable_fields"])
def test_field_methods_without_context_prune_nothing(reg, name):
    reg.set_rbac({"grants": [{"role": "editor", "model": "Post", "actions": ["read", "write"], "readFields": ["a"]}]})
    assert getattr(reg, name)("Post") is None
    assert getattr(reg, name)(model="Post", ctx=None) is None


@pytest.mark.parametrize(
    "call",
    [
        lambda r: r.rbac_can(1, "read"),
        lambda r: r.rbac_can("Post", None),
        lambda r: r.rbac_row_condition("Post", b"read"),
        lambda r: r.rbac_readable_fields(None),
        lambda r: r.rbac_writable_fields("Post", {"roles": {"x"}}),
    ],
)
def test_wrong_argument_types_are_type_errors(reg, call):
    with pytest.raises(TypeError):
        call(reg)
