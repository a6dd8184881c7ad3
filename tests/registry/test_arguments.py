import pytest

OWNER = {"userId": "u1", "roles": ["author"]}


@pytest.fixture
def posts(reg):
    reg.register({"name": "Post", "read": ["admin", "creator"], "fields": {"title": "string"}})
    return reg


@pytest.mark.parametrize(
    "by_position, by_keyword",
    [
        (lambda r: r.has("Post"), lambda r: r.has(name="Post")),
        (lambda r: r.can_register(None), lambda r: r.can_register(ctx=None)),
        (lambda r: r.can_read("Post", OWNER), lambda r: r.can_read(model="Post", ctx=OWNER)),
        (lambda r: r.can_write("Post", OWNER), lambda r: r.can_write(ctx=OWNER, model="Post")),
        (lambda r: r.should_inject_owner("Post", OWNER), lambda r: r.should_inject_owner(model="Post", ctx=OWNER)),
        (lambda r: r.readable_fields("Post", OWNER), lambda r: r.readable_fields(model="Post", ctx=OWNER)),
        (lambda r: r.readable_relations("Post", OWNER), lambda r: r.readable_relations("Post", ctx=OWNER)),
        (lambda r: r.readable_computes("Post", OWNER), lambda r: r.readable_computes(model="Post", ctx=OWNER)),
        (lambda r: r.writable_fields("Post", OWNER), lambda r: r.writable_fields(model="Post", ctx=OWNER)),
        (lambda r: r.merge_owner_condition("Post", OWNER, {"a": 1}),
         lambda r: r.merge_owner_condition(condition={"a": 1}, model="Post", ctx=OWNER)),
        (lambda r: r.filter_writable_data("Post", OWNER, {"title": "t", "x": 1}),
         lambda r: r.filter_writable_data(model="Post", data={"title": "t", "x": 1}, ctx=OWNER)),
    ],
)
def test_parameters_pass_by_position_or_keyword(posts, by_position, by_keyword):
    assert by_position(posts) == by_keyword(posts)


def test_setters_take_keywords(reg):
    reg.register(defn={"name": "A"})
    reg.register_with_ctx(defn={"name": "B"}, ctx=None)
    reg.set_require_context(require=True)
    reg.set_profile(profile="text2query")
    reg.set_rbac(policy={})
    reg.set_exempt_roles(roles=["ex"])
    reg.set_deny_write_roles(roles=["deny"])
    reg.set_unconfigured_policy(policy="closed")
    reg.set_meta_policy(closed=True, roles=["meta"])
    assert reg.list() == ["A", "ADeleted", "B", "BDeleted"]
    assert (reg.require_context(), reg.profile(), reg.rbac_enabled()) == (True, "text2query", True)
    assert reg.can_read("A", {"roles": ["ex"]}) is True
    assert reg.can_read("A", {"roles": ["x"]}) is False
    assert reg.can_write("A", {"roles": ["ex", "deny"]}) is False
    assert (reg.can_register(None), reg.can_register({"role": "meta"})) == (False, True)


@pytest.mark.parametrize(
    "defaults_omitted, spelled_out",
    [
        (lambda r: r.can_read("Post"), lambda r: r.can_read("Post", None)),
        (lambda r: r.readable_fields("Post"), lambda r: r.readable_fields("Post", None)),
        (lambda r: r.merge_owner_condition("Post"), lambda r: r.merge_owner_condition("Post", None, None)),
        (lambda r: r.filter_writable_data("Post", OWNER), lambda r: r.filter_writable_data("Post", OWNER, None)),
    ],
)
def test_omitted_optional_parameters_are_none(posts, defaults_omitted, spelled_out):
    assert defaults_omitted(posts) == spelled_out(posts)


def test_none_for_json_parameters_converts_to_null(reg):
    with pytest.raises(RuntimeError, match="^schema 定义必须是对象$"):
        reg.register(None)
    with pytest.raises(RuntimeError, match="^schema 定义必须是对象$"):
        reg.register_with_ctx(None, None)
    assert reg.list() == []


PERM_METHODS = [
    "can_read", "can_write", "should_inject_owner", "readable_fields", "readable_relations",
    "readable_computes", "writable_fields", "merge_owner_condition", "filter_writable_data",
]


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda r: r.has(1), "argument 'name': expected str, got int"),
        (lambda r: r.has(None), "argument 'name': expected str, got NoneType"),
        (lambda r: r.has(name=b"Post"), "argument 'name': expected str, got bytes"),
        (lambda r: r.set_profile(None), "argument 'profile': expected str, got NoneType"),
        (lambda r: r.set_profile(profile=1), "argument 'profile': expected str, got int"),
        (lambda r: r.set_require_context(1), "argument 'require': expected bool, got int"),
        (lambda r: r.set_require_context(None), "argument 'require': expected bool, got NoneType"),
        (lambda r: r.set_unconfigured_policy(None), "argument 'policy': expected str, got NoneType"),
        (lambda r: r.set_exempt_roles("admin"), "argument 'roles': expected a sequence of str, got str"),
        (lambda r: r.set_exempt_roles(None), "argument 'roles': expected a sequence of str, got NoneType"),
        (lambda r: r.set_exempt_roles({"admin"}), "argument 'roles': expected a sequence of str, got set"),
        (lambda r: r.set_deny_write_roles([1]), "argument 'roles': expected a sequence of str, got int"),
        (lambda r: r.set_meta_policy(1, []), "argument 'closed': expected bool, got int"),
        (lambda r: r.set_meta_policy(True, "admin"), "argument 'roles': expected a sequence of str, got str"),
        (lambda r: r.set_meta_policy(closed=None, roles=[]), "argument 'closed': expected bool, got NoneType"),
    ]
    + [
        (lambda r, name=name: getattr(r, name)(1), "argument 'model': expected str, got int")
        for name in PERM_METHODS
    ]
    + [
        (lambda r, name=name: getattr(r, name)(model=None), "argument 'model': expected str, got NoneType")
        for name in PERM_METHODS
    ],
)
def test_wrong_argument_types_raise_type_error_naming_the_parameter(posts, snapshot_of, call, message):
    before = snapshot_of(posts)
    with pytest.raises(TypeError) as info:
        call(posts)
    assert str(info.value) == message
    assert snapshot_of(posts) == before


@pytest.mark.parametrize(
    "call, method",
    [
        (lambda r: r.has(), "has"),
        (lambda r: r.register(), "register"),
        (lambda r: r.register_with_ctx({"name": "A"}), "register_with_ctx"),
        (lambda r: r.can_register(), "can_register"),
        (lambda r: r.set_meta_policy(True), "set_meta_policy"),
        (lambda r: r.can_read(), "can_read"),
        (lambda r: r.has("Post", "extra"), "has"),
        (lambda r: r.has(model="Post"), "has"),
    ],
)
def test_missing_or_surplus_arguments_raise_type_error(posts, call, method):
    with pytest.raises(TypeError) as info:
        call(posts)
    assert str(info.value).startswith(f"{method}(): incompatible function arguments.")
    assert posts.list() == ["Post", "PostDeleted"]
