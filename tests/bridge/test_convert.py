import collections
import decimal
import enum
import math

import pytest

import velmora_py

UNSUPPORTED = "不支持的 Python 类型（需为 None/bool/int/float/str/list/tuple/dict）"
INT_OUT_OF_RANGE = "整数超出 JSON 数值可表示范围"
TOO_DEEP = "maximum nesting depth exceeded while converting a Python value to JSON"


def assert_same(actual, expected):
    """Equal values of exactly the same types, all the way down."""
    assert type(actual) is type(expected), (actual, expected)
    if isinstance(expected, dict):
        assert list(actual) == list(expected)
        for key in expected:
            assert_same(actual[key], expected[key])
    elif isinstance(expected, list):
        assert len(actual) == len(expected)
        for a, e in zip(actual, expected):
            assert_same(a, e)
    else:
        assert actual == expected


class Color(enum.IntEnum):
    RED = 7


class Text(str):
    pass


class Real(float):
    pass


class Items(list):
    pass


class Named:
    def __str__(self):
        return "named"


@pytest.mark.parametrize(
    "value, expected",
    [
        (None, None),
        (True, True),
        (False, False),
        (1, 1),
        (0, 0),
        (-1, -1),
        ([True, 1, 0, False], [True, 1, 0, False]),
        (2**63 - 1, 2**63 - 1),
        (2**63, 2**63),
        (2**64 - 1, 2**64 - 1),
        (-(2**63), -(2**63)),
        # Beyond both 64-bit forms an int becomes a double.
        (2**64, 18446744073709551616.0),
        (-(2**63) - 1, -9223372036854775808.0),
        (10**300, 1e300),
        (1.5, 1.5),
        (float("nan"), None),
        (float("inf"), None),
        (float("-inf"), None),
        ("text é 中", "text é 中"),
        ((1, "a"), [1, "a"]),
        ([(1,), ()], [[1], []]),
        (Color.RED, 7),
        (Text("sub"), "sub"),
        (Real(2.5), 2.5),
        (Items([1]), [1]),
        (collections.OrderedDict([("b", 1), ("a", 2)]), {"a": 2, "b": 1}),
        ({"k": (None, {"n": float("nan")})}, {"k": [None, {"n": None}]}),
    ],
)
def test_values_cross_the_bridge(echo, value, expected):
    assert_same(echo(value), expected)


def test_negative_zero_keeps_its_sign(echo):
    assert math.copysign(1.0, echo(-0.0)) == -1.0


def test_keys_come_back_in_byte_order(echo):
    out = echo({"b": 1, "é": 2, "a": {"z": 1, "Z": 2, "aa": 3}, "B": [{"y": 1, "x": 2}], "z": 0})
    assert list(out) == ["B", "a", "b", "z", "é"]
    assert list(out["a"]) == ["Z", "aa", "z"]
    assert list(out["B"][0]) == ["x", "y"]


@pytest.mark.parametrize(
    "value, expected",
    [
        ({1: "x", "1": "y"}, {"1": "y"}),
        ({"1": "y", 1: "x"}, {"1": "x"}),
        ({True: "a", "True": "b"}, {"True": "b"}),
        ({None: 1, 1.5: 2, (1, 2): 3}, {"(1, 2)": 3, "1.5": 2, "None": 1}),
        ({Named(): [1]}, {"named": [1]}),
        ({Color.RED: 1}, {str(Color.RED): 1}),
    ],
)
def test_keys_are_coerced_with_str_and_later_items_win(echo, value, expected):
    assert_same(echo(value), expected)


def test_exception_from_str_of_a_key_propagates_unchanged(echo):
    error = KeyError("boom")

    class Bad:
        def __str__(self):
            raise error

    with pytest.raises(KeyError) as info:
        echo({"ok": 1, Bad(): 2})
    assert info.value is error


def test_key_whose_str_is_not_text_fails(echo):
    class NotText:
        def __str__(self):
            return 5

    with pytest.raises(TypeError, match=r"^__str__ returned non-string \(type int\)$"):
        echo({NotText(): 1})


@pytest.mark.parametrize(
    "value",
    [
        {1, 2},
        frozenset(),
        b"x",
        bytearray(b"x"),
        object(),
        1j,
        decimal.Decimal("1"),
        [1, {2}],
        {"a": {"b": (b"x",)}},
    ],
    ids=["set", "frozenset", "bytes", "bytearray", "object", "complex", "decimal", "in-list", "nested"],
)
def test_unsupported_types_are_refused(echo, value):
    with pytest.raises(TypeError) as info:
        echo(value)
    assert str(info.value) == UNSUPPORTED


@pytest.mark.parametrize("value", [10**400, -(10**400), [1, {"n": 10**400}]])
def test_integers_beyond_the_double_range_are_refused(echo, value):
    with pytest.raises(TypeError) as info:
        echo(value)
    assert str(info.value) == INT_OUT_OF_RANGE


def test_filter_writable_data_converts_both_ways(reg):
    reg.register({"name": "Doc", "fields": {"b": "string", "a": "string"}})
    out = reg.filter_writable_data("Doc", None, {"b": (1, 2), "a": 2**64 - 1, "c": float("inf")})
    assert_same(out, {"a": 2**64 - 1, "b": [1, 2], "c": None})
    with pytest.raises(TypeError) as info:
        reg.filter_writable_data("Doc", {"userId": "u"}, {"a": {1}})
    assert str(info.value) == UNSUPPORTED


def nested_lists(depth):
    value = []
    for _ in range(depth - 1):
        value = [value]
    return value


def nested_dicts(depth):
    value = {}
    for _ in range(depth - 1):
        value = {"k": value}
    return value


def depth_of(value):
    depth = 0
    while isinstance(value, (list, dict)):
        depth += 1
        if not value:
            break
        value = value[0] if isinstance(value, list) else value["k"]
    return depth


@pytest.mark.parametrize("build", [nested_lists, nested_dicts])
def test_nesting_up_to_the_planner_bound_passes(echo, build):
    assert depth_of(echo(build(1000))) == 1000


def test_bound_holds_for_results_that_wrap_a_deep_value(reg):
    reg.register({"name": "Own", "read": ["creator"]})
    out = reg.merge_owner_condition("Own", {"userId": "u1"}, nested_dicts(1000))
    assert out["$and"][1] == {"createdBy": "u1"}
    assert depth_of(out["$and"][0]) == 1000


def self_containing_dict():
    value = {}
    value["self"] = value
    return value


def self_containing_list():
    value = []
    value.append(value)
    return value


@pytest.mark.parametrize(
    "build",
    [
        lambda: nested_lists(1001),
        lambda: nested_dicts(1001),
        lambda: nested_lists(100_000),
        self_containing_dict,
        self_containing_list,
    ],
    ids=["list-1001", "dict-1001", "list-100000", "self-dict", "self-list"],
)
def test_too_deep_values_raise_recursion_error_cleanly(echo, reg, build):
    with pytest.raises(RecursionError) as info:
        echo(build())
    assert str(info.value) == TOO_DEEP
    assert echo({"after": [1]}) == {"after": [1]}
    assert reg.list() == ["Echo", "EchoDeleted"]


@pytest.fixture
def guarded(reg):
    reg.register({"name": "Guarded", "read": ["admin"]})
    return reg


def test_none_is_no_context(guarded):
    assert guarded.can_read("Guarded", None) is True
    assert guarded.readable_fields("Guarded", None) is None


def test_an_empty_object_is_a_context(guarded):
    assert guarded.can_read("Guarded", {}) is False
    assert guarded.readable_fields("Guarded", {}) == ["createdAt", "updatedAt"]


@pytest.mark.parametrize(
    "ctx, message",
    [
        ({"userId": "u", "extra": {1}}, UNSUPPORTED),
        ({"roles": [b"admin"]}, UNSUPPORTED),
        ({"userId": 10**400}, INT_OUT_OF_RANGE),
    ],
)
def test_a_context_that_does_not_convert_raises_type_error(guarded, ctx, message):
    with pytest.raises(TypeError) as info:
        guarded.can_read("Guarded", ctx)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda r: r.can_read("Nope"), "Schema 未注册: Nope"),
        (lambda r: r.register({"name": "X", "timestamps": 0}), "timestamps 仅支持 true/false/'ms'/'s'，实际 0"),
    ],
)
def test_planner_errors_raise_runtime_error_with_the_message_alone(reg, call, message):
    with pytest.raises(RuntimeError) as info:
        call(reg)
    assert type(info.value) is velmora_py.ValidationError
    assert info.value.args == (message,)


def test_permission_message_with_a_blank_after_the_prefix_is_still_runtime_error(reg):
    reg.set_meta_policy(True, [])
    with pytest.raises(RuntimeError) as info:
        reg.register({"name": "X"})
    assert type(info.value) is velmora_py.PermissionDenied
    assert info.value.args == ("ERR_PERMISSION: 无权注册或覆盖定义 X",)


def test_results_are_fresh_objects(echo):
    given = {"a": [1, {"b": 2}]}
    first = echo(given)
    first["a"][1]["b"] = 99
    assert echo(given) == {"a": [1, {"b": 2}]}
    assert first is not given and echo(given)["a"] is not given["a"]
    assert velmora_py.system_context() is not velmora_py.system_context()
