"""The query text as build_pipeline reports it: tokens and the tree's value
form, and the parse errors that reach the host."""

import pytest

from pipeline_shapes import same


def test_tokens_and_tree_of_a_full_query(custom):
    reg = custom({"name": "User", "relations": {"posts": {"model": "Post", "foreignField": "uid"}}}, {"name": "Post"})
    out = reg.build_pipeline("User(condition: $c, limit: @n) { name, age, posts(sort: $s) { title } }")
    assert list(out) == ["ast", "pipeline", "projection", "tokens"]
    same(out["tokens"], [
        {"t": "id", "v": "User"}, {"t": "p", "v": "("}, {"t": "id", "v": "condition"}, {"t": "p", "v": ":"},
        {"t": "id", "v": "$c"}, {"t": "p", "v": ","}, {"t": "id", "v": "limit"}, {"t": "p", "v": ":"},
        {"t": "ref", "v": "@n"}, {"t": "p", "v": ")"}, {"t": "p", "v": "{"}, {"t": "id", "v": "name"},
        {"t": "p", "v": ","}, {"t": "id", "v": "age"}, {"t": "p", "v": ","}, {"t": "id", "v": "posts"},
        {"t": "p", "v": "("}, {"t": "id", "v": "sort"}, {"t": "p", "v": ":"}, {"t": "id", "v": "$s"},
        {"t": "p", "v": ")"}, {"t": "p", "v": "{"}, {"t": "id", "v": "title"}, {"t": "p", "v": "}"},
        {"t": "p", "v": "}"},
    ])
    same(out["ast"], {
        "fields": ["name", "age"],
        "model": "User",
        "params": {"condition": "$c", "limit": "@n"},
        "relations": {"posts": {"fields": ["title"], "params": {"sort": "$s"}, "relations": {}}},
    })


def test_tree_value_sorts_relations_and_keeps_field_order_and_duplicates(custom):
    reg = custom({"name": "M", "relations": {"y": {"model": "M"}, "z": {"model": "M"}}})
    out = reg.build_pipeline("M($$limit: $x, skip: $y) { b, a, b, z { x }, y { q }, y { r } }", {"x": None})
    same(out["ast"], {
        "fields": ["b", "a", "b"],
        "model": "M",
        "params": {"limit": "$x", "skip": "$y"},
        "relations": {
            "y": {"fields": ["r"], "params": {}, "relations": {}},
            "z": {"fields": ["x"], "params": {}, "relations": {}},
        },
    })


def test_ast_is_written_before_object_fields_are_flattened(reg):
    out = reg.build_pipeline("User { profile { city } }")
    same(out["ast"], {
        "fields": [],
        "model": "User",
        "params": {},
        "relations": {"profile": {"fields": ["city"], "params": {}, "relations": {}}},
    })
    same(out["projection"], {"_id": 1, "profile.city": 1})


def test_skipped_characters_leave_no_token(custom):
    reg = custom({"name": "User"})
    out = reg.build_pipeline('User { 9lives, "quoted", a-b,, } trailing @p.q')
    same(out["ast"]["fields"], ["lives", "quoted", "a", "b"])
    same([t["v"] for t in out["tokens"]], ["User", "{", "lives", ",", "quoted", ",", "a", "b", ",", ",", "}",
                                           "trailing", "@p", "q"])
    assert out["tokens"][12] == {"t": "ref", "v": "@p"}


@pytest.mark.parametrize(
    "gql, message",
    [
        ("", "ERR_GQL_PARSE:期望 id(undefined) 但已到达末尾"),
        ("@User { a }", "ERR_GQL_PARSE:期望 id(undefined) 实际 ref(@User) 位置 0"),
        ("User { a", "ERR_GQL_PARSE:期望 p(}) 但已到达末尾"),
        ("User(limit $n)", "ERR_GQL_PARSE:期望 p(:) 实际 id($n) 位置 3"),
        ("User(limit: 10) { a }", "ERR_GQL_PARSE:期望 id(undefined) 实际 p({) 位置 5"),
        ("User { p($pipeline: $x) }",
         "ERR_GQL_PARSE:关系 \"p\" 的参数不支持 $pipeline（$pipeline 直通仅限根级 GQL）"),
    ],
)
def test_parse_errors_come_before_the_model_lookup(custom, gql, message):
    reg = custom()
    with pytest.raises(RuntimeError) as err:
        reg.build_pipeline(gql)
    assert str(err.value) == message


def test_unregistered_model(custom):
    with pytest.raises(RuntimeError) as err:
        custom().build_pipeline("Ghost { a }")
    assert str(err.value) == "Schema 未注册: Ghost"


def test_arguments_by_keyword_and_lenient_params_and_ctx(reg):
    base = reg.build_pipeline("User(limit: $n)", {"n": 5})
    assert reg.build_pipeline(ctx=None, params={"n": 5}, gql="User(limit: $n)") == base
    # A params value that is not an object is no parameters; a ctx must be
    # a dict or None.
    assert reg.build_pipeline("User(limit: $n)", [1, 2], None)["pipeline"] == []
    with pytest.raises(TypeError, match="^argument 'ctx': expected dict or None, got str$"):
        reg.build_pipeline("User(limit: $n)", None, "ctx")


def test_gql_must_be_text(reg):
    with pytest.raises(TypeError, match="gql"):
        reg.build_pipeline(None)
    with pytest.raises(TypeError, match="gql"):
        reg.build_pipeline(b"User")
