import pytest
import velmora_py

OK = {"role": "editor", "model": "Post", "actions": ["read"]}


def g(**over):
    """A valid grant with some members replaced (None removes one)."""
    out = dict(OK)
    for key, value in over.items():
        if value is None:
            out.pop(key, None)
        else:
            out[key] = value
    return out


REJECTED = [
    # the document itself
    ([], "RBAC 策略必须是对象"),
    ("overlay", "RBAC 策略必须是对象"),
    # mode
    ({"mode": "strict"}, 'RBAC mode "strict" 非法（仅支持 overlay / enforce）'),
    ({"mode": "Enforce"}, 'RBAC mode "Enforce" 非法（仅支持 overlay / enforce）'),
    ({"mode": 1}, "RBAC mode 1 非法（仅支持 overlay / enforce）"),
    ({"mode": "x", "roles": [], "grants": 1}, 'RBAC mode "x" 非法（仅支持 overlay / enforce）'),
    # roles
    ({"roles": ["staff"]}, 'RBAC roles 必须是对象，实际 ["staff"]'),
    ({"roles": "staff"}, 'RBAC roles 必须是对象，实际 "staff"'),
    ({"roles": {"staff": 1, "": 1}}, "RBAC roles 含空角色名"),
    ({"roles": 3, "grants": 1}, "RBAC roles 必须是对象，实际 3"),
    # enforce needs managed roles, and says so before any grant is read
    ({"mode": "enforce"}, "RBAC mode=enforce 时 roles 不能为空（无受管角色 = 策略空转，属配置错误）"),
    ({"mode": "enforce", "roles": {}}, "RBAC mode=enforce 时 roles 不能为空（无受管角色 = 策略空转，属配置错误）"),
    (
        {"mode": "enforce", "roles": None, "grants": [1]},
        "RBAC mode=enforce 时 roles 不能为空（无受管角色 = 策略空转，属配置错误）",
    ),
    # grants
    ({"grants": {}}, "RBAC grants 必须是数组，实际 {}"),
    ({"grants": "all"}, 'RBAC grants 必须是数组，实际 "all"'),
    ({"grants": [1]}, "RBAC grants[0] 必须是对象"),
    ({"grants": [OK, [OK]]}, "RBAC grants[1] 必须是对象"),
    # role, then model
    ({"grants": [g(role=None)]}, "RBAC grants[0].role 必须是非空字符串"),
    ({"grants": [g(role="")]}, "RBAC grants[0].role 必须是非空字符串"),
    ({"grants": [g(role=["editor"])]}, "RBAC grants[0].role 必须是非空字符串"),
    ({"grants": [g(model="")]}, "RBAC grants[0].model 必须是非空字符串"),
    ({"grants": [g(model=7)]}, "RBAC grants[0].model 必须是非空字符串"),
    ({"grants": [g(role=None, model=None, actions=None)]}, "RBAC grants[0].role 必须是非空字符串"),
    ({"grants": [OK, OK, g(model=None, actions=[])]}, "RBAC grants[2].model 必须是非空字符串"),
    # actions
    ({"grants": [g(actions=None)]}, "RBAC grants[0].actions 必须是非空数组"),
    ({"grants": [g(actions="read")]}, "RBAC grants[0].actions 必须是非空数组"),
    ({"grants": [g(actions=[])]}, "RBAC grants[0].actions 不能为空（不授权请移除该 grant）"),
    ({"grants": [g(actions=[1])]}, "RBAC grants[0].actions 含非字符串项 1"),
    ({"grants": [g(actions=["read", None])]}, "RBAC grants[0].actions 含非字符串项 null"),
    (
        {"grants": [g(actions=["read", "Read"])]},
        'RBAC grants[0].actions 含非法值 "Read"（仅支持 read/insert/update/remove/write）',
    ),
    (
        {"grants": [g(actions=["delete", 2])]},
        'RBAC grants[0].actions 含非法值 "delete"（仅支持 read/insert/update/remove/write）',
    ),
    ({"grants": [g(actions=["read", 2, "delete"])]}, "RBAC grants[0].actions 含非字符串项 2"),
    # readFields, then writeFields
    ({"grants": [g(readFields="title")]}, 'RBAC grants[0].readFields 必须是字符串数组，实际 "title"'),
    ({"grants": [g(readFields={"title": 1})]}, 'RBAC grants[0].readFields 必须是字符串数组，实际 {"title":1}'),
    ({"grants": [g(readFields=[])]}, "RBAC grants[0].readFields 不能为空数组（全禁请移除该 grant）"),
    ({"grants": [g(readFields=["title", ""])]}, 'RBAC grants[0].readFields 含非法项 ""（须非空字符串）'),
    ({"grants": [g(readFields=["title", 5])]}, "RBAC grants[0].readFields 含非法项 5（须非空字符串）"),
    ({"grants": [g(writeFields=False)]}, "RBAC grants[0].writeFields 必须是字符串数组，实际 false"),
    ({"grants": [g(writeFields=[])]}, "RBAC grants[0].writeFields 不能为空数组（全禁请移除该 grant）"),
    ({"grants": [g(writeFields=[["a"]])]}, 'RBAC grants[0].writeFields 含非法项 ["a"]（须非空字符串）'),
    (
        {"grants": [g(readFields=[], writeFields=[], condition=[])]},
        "RBAC grants[0].readFields 不能为空数组（全禁请移除该 grant）",
    ),
    (
        {"grants": [g(actions=[], readFields=[])]},
        "RBAC grants[0].actions 不能为空（不授权请移除该 grant）",
    ),
    # condition
    ({"grants": [g(condition=[])]}, "RBAC grants[0].condition 必须是对象（等值条件），实际 []"),
    ({"grants": [g(condition="status=open")]}, 'RBAC grants[0].condition 必须是对象（等值条件），实际 "status=open"'),
    (
        {"grants": [g(condition={"$or": [{"a": 1}]})]},
        'RBAC grants[0].condition 键 "$or" 非法（第一批仅支持等值字段条件，键不得以 $ 开头）',
    ),
    (
        {"grants": [g(condition={"": 1})]},
        'RBAC grants[0].condition 键 "" 非法（第一批仅支持等值字段条件，键不得以 $ 开头）',
    ),
    (
        {"grants": [g(condition={"status": ["open", "draft"]})]},
        'RBAC grants[0].condition["status"] 必须是标量（string/number/bool/null），实际 ["open","draft"]',
    ),
    (
        {"grants": [g(condition={"n": {"$gt": 1}})]},
        'RBAC grants[0].condition["n"] 必须是标量（string/number/bool/null），实际 {"$gt":1}',
    ),
    (
        {"grants": [g(condition={"a": 1, "b": {}})]},
        'RBAC grants[0].condition["b"] 必须是标量（string/number/bool/null），实际 {}',
    ),
]


@pytest.mark.parametrize("document, message", REJECTED)
def test_rejected_policy_reports_first_failure(document, message):
    reg = velmora_py.Registry()
    with pytest.raises(RuntimeError) as e:
        reg.set_rbac(document)
    assert e.value.args == (message,)
    assert reg.rbac_enabled() is False


ACCEPTED = [
    {},
    {"mode": None, "roles": None, "grants": None},
    {"mode": "overlay", "roles": {"staff": None}, "grants": []},
    {"mode": "enforce", "roles": {"staff": {"ignored": [1]}}},
    {"grants": [g(readFields=None, writeFields=None, condition=None, ownerOnly=None)]},
    {"grants": [g(condition={}, ownerOnly="yes", comment="extra keys are ignored")]},
    {"grants": [g(condition={"a": None, "b": True, "c": 1.5, "d": "x", "e": -3})]},
    {"grants": [g(model="*", actions=["write", "read", "read"])]},
]


@pytest.mark.parametrize("document", ACCEPTED)
def test_accepted_policy_is_stored(document):
    reg = velmora_py.Registry()
    assert reg.set_rbac(document) is None
    assert reg.rbac_enabled() is True


def test_failed_parse_keeps_the_policy_in_force(reg):
    ed = {"roles": ["editor"]}
    reg.set_rbac({"grants": [OK]})
    assert reg.rbac_can("Post", "update", ed) is False

    with pytest.raises(RuntimeError) as e:
        reg.set_rbac({"grants": [OK, g(condition={"status": ["a"]})]})
    assert e.value.args == ('RBAC grants[1].condition["status"] 必须是标量（string/number/bool/null），实际 ["a"]',)
    assert reg.rbac_enabled() is True
    assert reg.rbac_can("Post", "read", ed) is True
    assert reg.rbac_can("Post", "update", ed) is False


def test_none_clears_and_clear_schemas_keeps_the_policy(reg):
    ed = {"roles": ["editor"]}
    reg.set_rbac({"grants": [OK]})
    reg.clear_schemas()
    assert reg.rbac_enabled() is True
    reg.register({"name": "Post"})
    assert reg.rbac_can("Post", "insert", ed) is False

    reg.set_rbac(None)
    assert reg.rbac_enabled() is False
    assert reg.rbac_can("Post", "insert", ed) is True


def test_unconvertible_policy_is_a_type_error_and_keeps_the_policy(reg):
    reg.set_rbac({"grants": [OK]})
    with pytest.raises(TypeError):
        reg.set_rbac({"grants": [{"role": "editor", "model": "Post", "actions": {"read"}}]})
    assert reg.rbac_can("Post", "insert", {"roles": ["editor"]}) is False
