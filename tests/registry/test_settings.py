import pytest

import velmora_py


def test_module_has_the_class_and_the_system_context():
    first = velmora_py.system_context()
    first["userId"] = "changed"
    assert velmora_py.system_context() == {"internal": True}
    assert type(velmora_py.system_context()["internal"]) is bool
    assert isinstance(velmora_py.Registry(), velmora_py.Registry)
    with pytest.raises(TypeError):
        velmora_py.Registry(1)


def test_a_new_registry_starts_empty_with_defaults(probed, snapshot, defaults):
    assert velmora_py.Registry().list() == []
    assert snapshot(probed) == defaults


@pytest.mark.parametrize(
    "change, expected",
    [
        (lambda r: r.set_require_context(True), {"require_context": True}),
        (lambda r: r.set_profile("text2query"), {"profile": "text2query"}),
        (lambda r: r.set_rbac({}), {"rbac": True}),
        (lambda r: r.set_exempt_roles(["ex"]), {"exempt_read": True}),
        (lambda r: r.set_exempt_roles(("a", "ex")), {"exempt_read": True}),
        (lambda r: r.set_deny_write_roles(["deny"]), {"denied_write": False}),
        (lambda r: r.set_unconfigured_policy("closed"), {"loose_read": False}),
        (lambda r: r.set_meta_policy(True, ["meta"]), {"register_anonymous": False}),
        (lambda r: r.set_meta_policy(True, []), {"register_anonymous": False, "register_meta_role": False}),
        (lambda r: r.set_meta_policy(False, []), {}),
    ],
)
def test_each_setter_changes_only_its_own_setting(probed, snapshot, defaults, change, expected):
    assert change(probed) is None
    assert snapshot(probed) == {**defaults, **expected}


@pytest.mark.parametrize(
    "set_then_reset",
    [
        lambda r: (r.set_require_context(True), r.set_require_context(False)),
        lambda r: (r.set_profile("text2query"), r.set_profile("standard")),
        lambda r: (r.set_rbac({"mode": "overlay"}), r.set_rbac(None)),
        lambda r: (r.set_exempt_roles(["ex"]), r.set_exempt_roles(["other"])),
        lambda r: (r.set_deny_write_roles(["deny"]), r.set_deny_write_roles([])),
        lambda r: (r.set_unconfigured_policy("closed"), r.set_unconfigured_policy("open")),
        lambda r: (r.set_meta_policy(True, []), r.set_meta_policy(False, ["meta"])),
    ],
)
def test_setters_replace_the_previous_value(probed, snapshot, defaults, set_then_reset):
    set_then_reset(probed)
    assert snapshot(probed) == defaults


@pytest.mark.parametrize(
    "prepare, failing, error, message",
    [
        (lambda r: r.set_profile("text2query"), lambda r: r.set_profile("Standard"), ValueError,
         "未知 profile: Standard（仅 standard / text2query）"),
        (lambda r: None, lambda r: r.set_profile(""), ValueError, "未知 profile: （仅 standard / text2query）"),
        (lambda r: None, lambda r: r.set_profile("text2query "), ValueError,
         "未知 profile: text2query （仅 standard / text2query）"),
        (lambda r: r.set_unconfigured_policy("closed"), lambda r: r.set_unconfigured_policy("Open"), velmora_py.ValidationError,
         "未知 unconfigured_policy: Open（仅 open / closed）"),
        (lambda r: None, lambda r: r.set_unconfigured_policy("close"), velmora_py.ValidationError,
         "未知 unconfigured_policy: close（仅 open / closed）"),
        (lambda r: r.set_require_context(True), lambda r: r.set_require_context(1), TypeError,
         "argument 'require': expected bool, got int"),
        (lambda r: r.set_exempt_roles(["ex"]), lambda r: r.set_exempt_roles(["a", 1]), TypeError,
         "argument 'roles': expected a sequence of str, got int"),
        (lambda r: r.set_deny_write_roles(["deny"]), lambda r: r.set_deny_write_roles("deny"), TypeError,
         "argument 'roles': expected a sequence of str, got str"),
        (lambda r: r.set_meta_policy(True, ["meta"]), lambda r: r.set_meta_policy(False, ["x", None]), TypeError,
         "argument 'roles': expected a sequence of str, got NoneType"),
        (lambda r: r.set_rbac({}), lambda r: r.set_rbac({"grants": [{1}]}), TypeError,
         "不支持的 Python 类型（需为 None/bool/int/float/str/list/tuple/dict）"),
        (lambda r: None, lambda r: r.set_rbac({"mode": b"overlay"}), TypeError,
         "不支持的 Python 类型（需为 None/bool/int/float/str/list/tuple/dict）"),
    ],
)
def test_a_failed_setter_keeps_the_previous_value(probed, snapshot, prepare, failing, error, message):
    prepare(probed)
    before = snapshot(probed)
    with pytest.raises(error) as info:
        failing(probed)
    assert type(info.value) is error
    assert str(info.value) == message
    assert snapshot(probed) == before


def configure_everything(r):
    r.set_require_context(True)
    r.set_profile("text2query")
    r.set_rbac({})
    r.set_exempt_roles(["ex"])
    r.set_deny_write_roles(["deny"])
    r.set_unconfigured_policy("closed")
    r.set_meta_policy(True, ["meta"])


def test_clear_schemas_empties_the_table_and_keeps_every_setting(probed, snapshot):
    configure_everything(probed)
    before = snapshot(probed)
    assert probed.clear_schemas() is None
    assert probed.list() == []
    assert probed.has("Loose") is False and probed.has("ProbeDeleted") is False
    with pytest.raises(RuntimeError, match="^Schema 未注册: Probe$"):
        probed.can_read("Probe")
    # The closed definition gate is still in force.
    with pytest.raises(RuntimeError, match="^ERR_PERMISSION: 无权注册或覆盖定义 Loose$"):
        probed.register({"name": "Loose"})
    system = velmora_py.system_context()
    probed.register_with_ctx({"name": "Loose"}, system)
    probed.register_with_ctx({"name": "Probe", "read": ["reader"], "write": ["writer"]}, system)
    assert snapshot(probed) == before


def test_registries_share_nothing(probed, snapshot, defaults):
    other = velmora_py.Registry()
    configure_everything(other)
    other.register_with_ctx({"name": "Elsewhere"}, {"internal": True})
    assert snapshot(probed) == defaults
    assert probed.has("Elsewhere") is False
    assert other.list() == ["Elsewhere", "ElsewhereDeleted"]
