"""restore_rows reads the host's row objects where they lie: every rule of the
value bridge must still hold cell by cell, as if the rows had been converted."""
import collections
import enum

import pytest

UNSUPPORTED = "不支持的 Python 类型（需为 None/bool/int/float/str/list/tuple/dict）"


def col(alias, path, **flags):
    return {"alias": alias, "path": path, **flags}


def rel(alias, path, one=False, **flags):
    return col(alias, path, isArray=True, ones=[one] * (len(path) - 1), **flags)


class Num(enum.IntEnum):
    ZERO = 0
    ONE = 1
    TWO = 2


class Text(str):
    pass


class Real(float):
    pass


SAME_TEXT = [
    # Two identities are one document exactly when their JSON texts are equal.
    (1, 1, True), (1, "1", False), (1, 1.0, False), (1, True, False), (0, False, False),
    (-1, -1.0, False), (0.0, -0.0, False), (Num.ONE, 1, True), (Text("1"), "1", True),
    (2**70, float(2**70), True), (2**64 - 1, 2**64 - 1, True), (2**64, float(2**64), True),
    (None, None, True), (None, float("nan"), True), (float("inf"), None, True),
    ((1,), [1], True), ({"a": 1, 2: 3}, {"2": 3, "a": 1}, True), ([1], [1.0], False),
]


@pytest.mark.parametrize(("a", "b", "same"), SAME_TEXT)
def test_root_identities_group_by_json_text(reg, a, b, same):
    shape = {"columns": [col("_id", ["_id"]), col("v", ["v"])]}
    docs = reg.restore_rows(shape, [{"_id": a, "v": "a"}, {"_id": b, "v": "b"}])
    assert [doc["v"] for doc in docs] == (["a"] if same else ["a", "b"])


@pytest.mark.parametrize(("a", "b", "same"), SAME_TEXT)
def test_child_identities_group_by_json_text(reg, a, b, same):
    shape = {"columns": [col("_id", ["_id"]), rel("c_id", ["cs", "_id"]), rel("c_v", ["cs", "v"])]}
    rows = [{"_id": 1, "c_id": a, "c_v": "a"}, {"_id": 1, "c_id": b, "c_v": "b"}]
    children = reg.restore_rows(shape, rows)[0]["cs"]
    # A child whose identity converts to null stands alone, like one without.
    if a is None or b is None:
        same = False
    assert [child["v"] for child in children] == (["a"] if same else ["a", "b"])


def test_cells_go_in_as_the_bridge_converts_them(reg):
    names = "abcdefgh"
    shape = {"columns": [col(n, [n], always=True) for n in names]}
    host_list, host_dict = [1, (2, 3)], {"z": 1, 3: 4}
    row = {"a": Text("x"), "b": Num.TWO, "c": Real(2.5), "d": 2**70, "e": float("nan"), "f": host_list,
           "g": host_dict, "h": "é"}
    [doc] = reg.restore_rows(shape, [row])
    assert doc == {"a": "x", "b": 2, "c": 2.5, "d": float(2**70), "e": None, "f": [1, [2, 3]],
                   "g": {"3": 4, "z": 1}, "h": "é"}
    assert [type(doc[n]) for n in names] == [str, int, float, float, type(None), list, dict, str]
    assert list(doc["g"]) == ["3", "z"]
    # The result never shares a container with the host's rows.
    assert doc["f"] is not host_list and doc["g"] is not host_dict


def test_nan_cells_are_null(reg):
    shape = {"present": "__present", "columns": [col("_id", ["_id"]), col("x", ["x"]), col("y", ["y"]),
                                                 rel("c", ["cs", "v"])]}
    row = {"_id": 1, "x": float("nan"), "y": float("-inf"), "c": float("nan"), "__present": ",_id,x,"}
    assert reg.restore_rows(shape, [row]) == [{"_id": 1, "x": None, "cs": []}]


@pytest.mark.parametrize(("value", "restored"), [
    (Num.ONE, True), (Num.ZERO, False), (Num.TWO, 2), (Real(0.0), False), (Text("1"), True), (True, True),
    ("1e0", True), (".1e1", True), ("-0", False), ("+1", "+1"), ("0x1", "0x1"), ("1e-400", "1e-400"),
    ("inf", "inf"), (2**64, float(2**64)), ([1], [1]),
])
def test_bool_columns_on_host_values(reg, value, restored):
    shape = {"columns": [col("b", ["b"], bool=True)]}
    [doc] = reg.restore_rows(shape, [{"b": value}])
    assert doc == {"b": restored} and type(doc["b"]) is type(restored)


@pytest.mark.parametrize(("text", "restored"), [
    ('{"b": 1}', {"b": 1}), ("1", True), ("0.0", False), ("[1]", [1]), ("7", 7),
])
def test_json_and_bool_columns_convert_the_parsed_value(reg, text, restored):
    shape = {"columns": [col("j", ["j"], json=True, bool=True)]}
    assert reg.restore_rows(shape, [{"j": text}]) == [{"j": restored}]


def test_json_depth_bound_counts_the_path(reg):
    shape = {"columns": [col("j", ["m", "k"], json=True)]}
    deep = reg.restore_rows(shape, [{"j": "[" * 998 + "]" * 998}])[0]["m"]["k"]
    assert isinstance(deep, list)
    with pytest.raises(RuntimeError) as err:
        reg.restore_rows(shape, [{"j": "[" * 999 + "]" * 999}])
    assert str(err.value) == "列 j 的 JSON 文本嵌套超过 998 层：拒绝还原"
    # Brackets inside a JSON string nest nothing.
    text = "[" * 1500
    assert reg.restore_rows(shape, [{"j": f'"{text}"'}]) == [{"m": {"k": text}}]


def test_nested_columns_add_to_an_object_value(reg):
    shape = {"columns": [col("m", ["meta"], json=True), col("a", ["meta", "a"]), col("d", ["doc"]),
                         col("dz", ["doc", "a"])]}
    host = {"b": 1}
    [doc] = reg.restore_rows(shape, [{"m": '{"z": 0, "b": 1}', "a": 2, "d": host, "dz": 3}])
    assert doc == {"doc": {"a": 3, "b": 1}, "meta": {"a": 2, "b": 1, "z": 0}}
    assert (list(doc), list(doc["meta"]), list(doc["doc"])) == (["doc", "meta"], ["a", "b", "z"], ["a", "b"])
    assert host == {"b": 1}


def test_documents_have_their_keys_in_byte_order(reg):
    shape = {"columns": [col("z", ["z"]), col("é", ["é"]), col("a", ["a"]), rel("r", ["b", "x"]),
                         col("mz", ["m", "z"]), col("ma", ["m", "a"]), col("_id", ["_id"])]}
    [doc] = reg.restore_rows(shape, [{"z": 1, "é": 2, "a": 3, "r": 4, "mz": 5, "ma": 6, "_id": 0}])
    assert doc == {"_id": 0, "a": 3, "b": [{"x": 4}], "m": {"a": 6, "z": 5}, "z": 1, "é": 2}
    assert (list(doc), list(doc["m"])) == (["_id", "a", "b", "m", "z", "é"], ["a", "z"])


@pytest.mark.parametrize("row", [5, None, "x", 3.5, True, [1], (1, 2), [{"_id": 1}]])
def test_rows_that_are_not_dicts_stand_alone_and_empty(reg, row):
    shape = {"columns": [col("_id", ["_id"]), col("v", ["v"], always=True), rel("c", ["cs", "v"])]}
    rows = ({"_id": 1, "v": 1, "c": 2}, row, {"_id": 1, "v": 1, "c": 3})
    assert reg.restore_rows(shape, rows) == [
        {"_id": 1, "v": 1, "cs": [{"v": 2}, {"v": 3}]}, {"v": None, "cs": []}]


class KeyedV:
    def __str__(self):
        return "v"


class BadKey:
    def __str__(self):
        raise ValueError("no text")


@pytest.mark.parametrize(("row", "value"), [
    ({1: "int", "a": 0}, "int"),
    # Two keys with one text: the later one wins.
    ({"1": "str", 1: "int"}, "int"),
    ({1: "int", "1": "str"}, "str"),
    ({1.5: "float"}, None),
    ({Text("1"): "sub"}, "sub"),
    ({True: "bool"}, None),
])
def test_keys_that_are_not_str_are_read_by_their_text(reg, row, value):
    shape = {"columns": [col("1", ["one"], always=True)]}
    assert reg.restore_rows(shape, [row]) == [{"one": value}]


def test_key_text_from_str_and_its_failures(reg):
    shape = {"columns": [col("v", ["v"])]}
    assert reg.restore_rows(shape, [{KeyedV(): 5, "w": 1}]) == [{"v": 5}]
    with pytest.raises(ValueError, match="no text"):
        reg.restore_rows(shape, [{"v": 1, BadKey(): 1}])
    with pytest.raises(UnicodeEncodeError):
        reg.restore_rows(shape, [{"v": 1, "\ud800": 1}])


class Overriding(dict):
    def __getitem__(self, key):
        return "override"

    def get(self, key, default=None):
        return "override"


class Missing(dict):
    def __missing__(self, key):
        return "missing"


@pytest.mark.parametrize("row", [
    Overriding(a=1), Missing(a=1), collections.OrderedDict(a=1), collections.defaultdict(int, a=1)])
def test_dict_subclasses_are_read_as_plain_dicts(reg, row):
    shape = {"columns": [col("a", ["a"]), col("b", ["b"])]}
    assert reg.restore_rows(shape, [row]) == [{"a": 1}]
    assert "b" not in row


def deep_list(depth):
    out = inner = []
    for _ in range(depth - 1):
        inner.append([])
        inner = inner[0]
    return out


@pytest.mark.parametrize(("rows", "error", "message"), [
    ([{"a": {1}}], TypeError, UNSUPPORTED),
    # Columns the shape does not read are checked all the same.
    ([{"a": 1, "x": {1}}], TypeError, UNSUPPORTED),
    ([{"a": 1, "x": b"x"}], TypeError, UNSUPPORTED),
    ([{"a": 1, "x": [1, {2: bytearray()}]}], TypeError, UNSUPPORTED),
    ([{"a": 1}, {1}], TypeError, UNSUPPORTED),
    ([b"x"], TypeError, UNSUPPORTED),
    ([[{1}]], TypeError, UNSUPPORTED),
    ({1}, TypeError, UNSUPPORTED),
    ((row for row in []), TypeError, UNSUPPORTED),
    ({"a": {1}}, TypeError, UNSUPPORTED),
    ([{"a": 1, "b": 10**400}], TypeError, "整数超出 JSON 数值可表示范围"),
    ([{"a": 10**400}], TypeError, "整数超出 JSON 数值可表示范围"),
    ([{"a": 1, 7: 10**400}], TypeError, "整数超出 JSON 数值可表示范围"),
    # rows (depth 1), a row (2), its cell (3): 998 more levels fit, 999 do not.
    ([{"a": 1, "x": deep_list(999)}], RecursionError,
     "maximum nesting depth exceeded while converting a Python value to JSON"),
])
def test_values_the_bridge_refuses_still_raise(reg, rows, error, message):
    shape = {"columns": [col("a", ["a"])]}
    with pytest.raises(error) as err:
        reg.restore_rows(shape, rows)
    assert str(err.value) == message


def test_values_within_the_bounds_are_read(reg):
    shape = {"columns": [col("a", ["a"])]}
    assert reg.restore_rows(shape, [{"a": 1, "x": deep_list(998)}]) == [{"a": 1}]
    assert reg.restore_rows(shape, {"a": 1}) == []
    assert reg.restore_rows(shape, "rows") == []


def test_surrogates_in_any_cell_raise(reg):
    shape = {"columns": [col("a", ["a"])]}
    for row in ({"a": "\ud800"}, {"a": 1, "b": "x\ud800"}, {"a": ["\udfff"]}):
        with pytest.raises(UnicodeEncodeError):
            reg.restore_rows(shape, [row])


def test_bad_rows_are_reported_before_a_bad_shape(reg):
    with pytest.raises(TypeError) as err:
        reg.restore_rows({"columns": 1}, [{"a": {1}}])
    assert str(err.value) == UNSUPPORTED
    with pytest.raises(RuntimeError) as err:
        reg.restore_rows({"columns": 1}, [{"a": 1}])
    assert str(err.value) == "rowShape 缺少 columns"


def test_present_list_read_from_a_str_subclass(reg):
    shape = {"present": "p", "columns": [col("x", ["x"]), col("é", ["é"])]}
    row = {"x": None, "é": None, "p": Text(",x,é,")}
    assert reg.restore_rows(shape, [row]) == [{"x": None, "é": None}]


def test_many_groups_and_children(reg):
    shape = {"columns": [col("_id", ["_id"]), rel("c_id", ["cs", "_id"]), rel("c_v", ["cs", "v"])]}
    rows = [{"_id": f"d{i % 300}", "c_id": i % 7, "c_v": i} for i in range(3000)]
    docs = reg.restore_rows(shape, rows)
    assert [doc["_id"] for doc in docs] == [f"d{i}" for i in range(300)]
    # Rows i, i + 300, ... fall on children (i + 300k) % 7 in order of first appearance.
    for i, doc in enumerate(docs):
        firsts = {}
        for k in range(10):
            firsts.setdefault((i + 300 * k) % 7, i + 300 * k)
        assert doc["cs"] == [{"_id": c, "v": v} for c, v in firsts.items()]


@pytest.mark.parametrize(("columns", "row", "doc"), [
    # A later column replaces an earlier one at the same path.
    ([col("a", ["x"]), col("b", ["x"])], {"a": 1, "b": 2}, {"x": 2}),
    ([col("a", ["x"]), col("b", ["x"])], {"a": 1, "b": None}, {"x": 1}),
    # A value that is not an object takes no nested leaf; an object made by a
    # nested leaf is replaced by a later value.
    ([col("a", ["m"]), col("b", ["m", "k"])], {"a": 5, "b": 6}, {"m": 5}),
    ([col("b", ["m", "k"]), col("a", ["m"])], {"a": 5, "b": 6}, {"m": 5}),
    ([col("b", ["m", "k"]), col("a", ["m"])], {"a": None, "b": 6}, {"m": {"k": 6}}),
    # A relation replaces what the columns put under its name.
    ([col("a", ["r"]), rel("c", ["r", "v"])], {"a": 5, "c": 7}, {"r": [{"v": 7}]}),
    ([col("a", ["r", "z"]), rel("c", ["r", "v"])], {"a": 5, "c": None}, {"r": []}),
    # Paths that share a prefix build one object.
    ([col("b", ["m", "z"]), col("a", ["m", "a"]), col("c", ["m", "q", "r"])], {"a": 1, "b": 2, "c": 3},
     {"m": {"a": 1, "q": {"r": 3}, "z": 2}}),
])
def test_overlapping_paths_follow_the_shape_order(reg, columns, row, doc):
    [restored] = reg.restore_rows({"columns": columns}, [row])
    assert restored == doc
    assert list(restored) == sorted(doc)
    if isinstance(doc.get("m"), dict):
        assert list(restored["m"]) == sorted(doc["m"])


def test_one_alias_read_by_several_columns_and_the_present_list(reg):
    shape = {"present": "p", "columns": [col("v", ["a"]), col("v", ["b"], bool=True), col("p", ["list"]),
                                         col("n", ["n"])]}
    assert reg.restore_rows(shape, [{"v": 1, "p": ",n,", "n": None}]) == [
        {"a": 1, "b": True, "list": ",n,", "n": None}]


def test_rows_restore_without_any_column(reg):
    assert reg.restore_rows({"columns": []}, [{}, {"a": 1}, 5]) == [{}, {}, {}]
    assert reg.restore_rows({"present": "p", "columns": []}, [{"p": ",a,"}, {}]) == [{}, {}]
