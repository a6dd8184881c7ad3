"""restore_rows: regrouping joined rows, value conversions and key presence."""
import pytest


def col(alias, path, **flags):
    return {"alias": alias, "path": path, **flags}


def rel(alias, path, one=False, **flags):
    return col(alias, path, isArray=True, ones=[one] * (len(path) - 1), **flags)


JOINED = {"present": "__present", "columns": [
    col("_id", ["_id"]), col("title", ["title"]),
    rel("c_id", ["comments", "_id"]), rel("c_text", ["comments", "text"]),
    rel("a_name", ["author", "name"], one=True),
]}


def test_rows_without_identity_stand_alone(reg):
    shape = {"columns": [col("v", ["v"])]}
    assert reg.restore_rows(shape, [{"v": 1}, {"v": 1}, {"v": 2}]) == [{"v": 1}, {"v": 1}, {"v": 2}]


def test_joined_rows_fold_into_one_document(reg):
    rows = [
        {"_id": 1, "title": "t", "c_id": 10, "c_text": "a", "a_name": "Al", "__present": ",_id,title,"},
        {"_id": 1, "title": "t", "c_id": 11, "c_text": "b", "a_name": "Al"},
        {"_id": 1, "title": "t", "c_id": 10, "c_text": "a", "a_name": "Al"},  # repeats child 10
        {"_id": 2, "title": "u", "c_id": None, "c_text": None, "a_name": None, "__present": ",_id,title,"},
        {"_id": "1", "title": "s", "c_id": "10", "c_text": "c", "a_name": None, "__present": ",_id,title,"},
    ]
    assert reg.restore_rows(JOINED, rows) == [
        {"_id": 1, "title": "t", "author": {"name": "Al"},
         "comments": [{"_id": 10, "text": "a"}, {"_id": 11, "text": "b"}]},
        # An outer join that found nothing: [] for many, None for one.
        {"_id": 2, "title": "u", "author": None, "comments": []},
        # 1 and "1" are different documents and different children.
        {"_id": "1", "title": "s", "author": None, "comments": [{"_id": "10", "text": "c"}]},
    ]


def test_children_without_identity_are_one_per_row(reg):
    shape = {"columns": [col("_id", ["_id"]), rel("t", ["tags", "v"])]}
    rows = [{"_id": 1, "t": "x"}, {"_id": 1, "t": "x"}]
    assert reg.restore_rows(shape, rows) == [{"_id": 1, "tags": [{"v": "x"}, {"v": "x"}]}]


def test_nested_relations(reg):
    shape = {"columns": [
        col("_id", ["_id"]),
        col("p_id", ["posts", "_id"], isArray=True, ones=[False]),
        col("c_id", ["posts", "comments", "_id"], isArray=True, ones=[False, False]),
    ]}
    rows = [{"_id": 1, "p_id": 5, "c_id": 7}, {"_id": 1, "p_id": 5, "c_id": 8}, {"_id": 1, "p_id": 6, "c_id": None}]
    assert reg.restore_rows(shape, rows) == [
        {"_id": 1, "posts": [{"_id": 5, "comments": [{"_id": 7}, {"_id": 8}]}, {"_id": 6, "comments": []}]}]


@pytest.mark.parametrize(("present", "doc"), [
    (",_id,x,", {"_id": 1, "x": None}),
    (",_id,xy,", {"_id": 1}),
    (None, {"_id": 1}),
    (5, {"_id": 1}),
])
def test_root_null_is_kept_only_when_the_stored_document_had_it(reg, present, doc):
    shape = {"present": "__present", "columns": [col("_id", ["_id"]), col("x", ["x"])]}
    row = {"_id": 1, "x": None}
    if present is not None:
        row["__present"] = present
    assert reg.restore_rows(shape, [row]) == [doc]


def test_present_alias_missing_from_rows_is_no_list(reg):
    shape = {"present": "p", "columns": [col("x", ["x"]), col("y", ["y"], always=True)]}
    assert reg.restore_rows(shape, [{"x": None, "y": None, "__present": ",x,"}]) == [{"y": None}]


@pytest.mark.parametrize(("value", "restored"), [
    (1, True), ("1", True), ("1.0", True), (1.0, True), (0, False), ("0", False), ("0e3", False),
    (2, 2), ("yes", "yes"), (" 1", " 1"), (None, None),
])
def test_bool_columns(reg, value, restored):
    shape = {"columns": [col("b", ["b"], bool=True, always=True)]}
    assert reg.restore_rows(shape, [{"b": value}]) == [{"b": restored}]


@pytest.mark.parametrize(("value", "restored"), [
    ("[1,2]", [1, 2]), ('{"a":{"b":null}}', {"a": {"b": None}}), ("not-json", "not-json"),
    ('"text"', "text"), ([1], [1]), (7, 7),
])
def test_json_columns(reg, value, restored):
    shape = {"columns": [col("j", ["j"], json=True)]}
    assert reg.restore_rows(shape, [{"j": value}]) == [{"j": restored}]


def test_nested_leaves(reg):
    shape = {"present": "__present", "columns": [
        col("_id", ["_id"]), col("mx", ["meta", "x"]), col("my", ["meta", "y"], json=True),
    ]}
    rows = [
        # SQL NULL under a nested path is a missing leaf: no empty parent is
        # left behind, and the root's list (which names x) says nothing there.
        {"_id": 1, "mx": None, "my": None, "__present": ",_id,x,"},
        # The JSON null literal is a leaf the document has.
        {"_id": 2, "mx": None, "my": "null", "__present": ",_id,"},
        {"_id": 3, "mx": 5, "my": "[true]", "__present": ",_id,"},
    ]
    assert reg.restore_rows(shape, rows) == [
        {"_id": 1}, {"_id": 2, "meta": {"y": None}}, {"_id": 3, "meta": {"x": 5, "y": [True]}}]


def test_json_text_deeper_than_the_planner_allows_is_refused(reg):
    shape = {"columns": [col("j", ["j"], json=True)]}
    ok = "[" * 999 + "]" * 999
    assert reg.restore_rows(shape, [{"j": ok}])[0]["j"] is not None
    with pytest.raises(RuntimeError) as err:
        reg.restore_rows(shape, [{"j": "[" * 1000 + "]" * 1000}])
    assert str(err.value) == "列 j 的 JSON 文本嵌套超过 999 层：拒绝还原"


def test_paths_longer_than_the_nesting_bound_are_refused(reg):
    shape = {"columns": [col("v", ["k"] * 1001)]}
    with pytest.raises(RuntimeError) as err:
        reg.restore_rows(shape, [{"v": 1}])
    assert str(err.value) == "列 v 的 path 超过 1000 段：拒绝还原"
    node, depth = reg.restore_rows({"columns": [col("v", ["k"] * 1000)]}, [{"v": 1}])[0], 0
    while isinstance(node, dict):
        node, depth = node["k"], depth + 1
    assert (node, depth) == (1, 1000)


def test_non_object_rows_keep_their_place(reg):
    shape = {"columns": [col("_id", ["_id"]), col("v", ["v"], always=True)]}
    assert reg.restore_rows(shape, [5, {"_id": 1, "v": 2}, None]) == [{"v": None}, {"_id": 1, "v": 2}, {"v": None}]


def test_a_related_rows_key_list_restores_its_nulls(reg):
    """A column whose path ends in "__present" under a relation holds the
    related row's key list: a null it names is kept, one it does not is a
    missing key; the list itself is no key of the document."""
    shape = {"present": "__present", "columns": [
        col("_id", ["_id"]), rel("c_id", ["comments", "_id"]), rel("c_text", ["comments", "text"]),
        rel("c_by", ["comments", "by"]), rel("c_present", ["comments", "__present"]),
        rel("a_name", ["author", "name"], one=True), rel("a_present", ["author", "__present"], one=True)]}
    rows = [
        {"_id": 1, "c_id": 10, "c_text": None, "c_by": None, "c_present": ",_id,text,", "a_name": None,
         "a_present": ",_id,name,", "__present": ",_id,"},
        {"_id": 1, "c_id": 11, "c_text": None, "c_by": "x", "c_present": ",_id,by,", "a_name": None,
         "a_present": ",_id,name,"},
        {"_id": 2, "c_id": None, "c_text": None, "c_by": None, "c_present": None, "a_name": None, "a_present": None,
         "__present": ",_id,"},
    ]
    assert reg.restore_rows(shape, rows) == [
        {"_id": 1, "author": {"name": None}, "comments": [{"_id": 10, "text": None}, {"_id": 11, "by": "x"}]},
        {"_id": 2, "author": None, "comments": []},
    ]
