import pytest

ITEM_DEPS = ["qty", "price", "body"]
REL_DEPS = [{"fields": ITEM_DEPS, "name": "items"}, {"fields": [], "name": "buyer"}]


def rel(fields=(), relations=None):
    return {"fields": list(fields), "params": {}, "relations": relations or {}}


# (query, relations of the resulting tree, injectInfo)
INJECT_CASES = [
    (
        "Order { title }",
        {"items": rel(ITEM_DEPS), "buyer": rel()},
        {"inject": {"relations": {"items": "__all__", "buyer": "__all__"}}},
    ),
    (
        "Order { items { qty } }",
        {"items": rel(ITEM_DEPS), "buyer": rel()},
        {"inject": {"relations": {"items": ["price", "body"], "buyer": "__all__"}}},
    ),
    # what the query selects already is not recorded
    ("Order { items { body, qty, price }, buyer { bio } }", {"items": rel(["body", "qty", "price"]), "buyer": rel(["bio"])}, {"inject": {}}),
    # a relation selected whole brings every field already
    ("Order { items(), buyer() }", {"items": rel(), "buyer": rel()}, {"inject": {}}),
    # a field the caller selects below a dependency is not widened
    (
        "Order { items { price.net } }",
        {"items": rel(["price.net", "qty", "body"]), "buyer": rel()},
        {"inject": {"relations": {"items": ["qty", "body"], "buyer": "__all__"}}},
    ),
    (
        "Order { items(limit: $n) { qty, comments { text } } }",
        {"items": {"fields": ITEM_DEPS, "params": {"limit": "$n"}, "relations": {"comments": rel(["text"])}}, "buyer": rel()},
        {"inject": {"relations": {"items": ["price", "body"], "buyer": "__all__"}}},
    ),
]


@pytest.mark.parametrize("gql, relations, info", INJECT_CASES)
def test_relation_dependencies_are_injected_and_recorded(order, gql, relations, info):
    out = order.inject_depends(gql)
    assert out["ast"]["relations"] == relations
    assert out["injectInfo"] == info
    assert out["relDeps"] == REL_DEPS


def test_plain_field_dependencies_are_not_injected_here(order):
    out = order.inject_depends("Order(limit: $n) { title }")
    assert out["ast"]["fields"] == ["title"]
    assert out["ast"]["params"] == {"limit": "$n"}
    assert out["ast"]["model"] == "Order"


def test_a_model_without_asynchronous_columns_is_untouched(user):
    out = user().inject_depends("User { name, posts { title } }")
    assert out == {
        "ast": {"model": "User", "fields": ["name"], "params": {}, "relations": {"posts": rel(["title"])}},
        "injectInfo": {"inject": {}},
        "relDeps": [],
    }


@pytest.mark.parametrize(
    "depends, rel_deps",
    [
        # fragments whose root is not a relation, "_id" and blanks are skipped
        (["ghost { a }", "items { _id }", " ", "_id"], [{"fields": [], "name": "items"}]),
        (["items { a }", "buyer", "items { b, a }"], [{"fields": ["a", "b"], "name": "items"}, {"fields": [], "name": "buyer"}]),
        # arguments and nested selections of a fragment are ignored
        (["items(limit: $x) { a, comments { text } }"], [{"fields": ["a"], "name": "items"}]),
        (["price", "address.city", "buyer.bio"], []),
    ],
)
def test_dependency_texts(reg, depends, rel_deps):
    reg.register({"name": "Dep", "fields": {"price": "int"}, "relations": {"items": {"model": "Post"}, "buyer": {"model": "Profile"}},
                  "computes": {"c": {"asyncFn": True, "depends": depends}}})
    assert reg.inject_depends("Dep { price }")["relDeps"] == rel_deps


@pytest.mark.parametrize(
    "gql, depends, message",
    [
        ("Dep { a }", ["items { qty"], "ERR_GQL_PARSE:期望 p(}) 但已到达末尾"),
        ("Dep { a }", ["{ qty }"], "ERR_GQL_PARSE:期望 id(undefined) 实际 p({) 位置 0"),
        ("Dep {", ["items"], "ERR_GQL_PARSE:期望 p(}) 但已到达末尾"),
        ("Nobody", ["items"], "Schema 未注册: Nobody"),
    ],
)
def test_inject_depends_errors(reg, gql, depends, message):
    reg.register({"name": "Dep", "relations": {"items": {"model": "Post"}}, "computes": {"c": {"asyncFn": True, "depends": depends}}})
    with pytest.raises(RuntimeError) as err:
        reg.inject_depends(gql)
    assert err.value.args == (message,)


DOCS = [
    {
        "_id": "o1",
        "title": "t",
        "price": 3,
        "address": {"city": "C", "zip": "Z"},
        "items": [{"qty": 1, "price": 2, "x": 0}, {"qty": 2}, 5],
        "buyer": {"bio": "b"},
    },
    "not a document",
    {"items": {"qty": 1, "price": 2}, "address": {"city": "C"}},
    {"items": "n/a", "address": "n/a"},
]
INFO = {"fields": ["price", "address.city"], "relations": {"items": ["price"], "buyer": "__all__"}}
STRIPPED = [
    {"_id": "o1", "title": "t", "address": {"zip": "Z"}, "items": [{"qty": 1, "x": 0}, {"qty": 2}, 5]},
    "not a document",
    # an object left empty by the removal goes with it
    {"items": {"qty": 1}},
    {"items": "n/a", "address": "n/a"},
]


@pytest.mark.parametrize("info", [INFO, {"inject": INFO}])
def test_strip_dep_injected_removes_exactly_what_was_injected(order, info):
    assert order.strip_dep_injected(info, DOCS) == {"items": STRIPPED}


@pytest.mark.parametrize(
    "path, doc, expected",
    [
        ("address.geo.lat", {"address": {"geo": {"lat": 1, "lng": 2}}}, {"address": {"geo": {"lng": 2}}}),
        ("address.geo.lat", {"address": {"geo": {"lat": 1}, "zip": "Z"}}, {"address": {"zip": "Z"}}),
        ("address.geo.lat", {"address": {"geo": {"lat": 1}}}, {}),
        # nothing removed: nothing else goes either
        ("address.city", {"address": {}}, {"address": {}}),
        ("address.city", {"address": {"geo": None}}, {"address": {"geo": None}}),
        # a member whose key is the path itself
        ("address.city", {"address.city": 1, "address": {"zip": 2}}, {"address": {"zip": 2}}),
    ],
)
def test_dotted_paths_are_removed_where_they_lead(order, path, doc, expected):
    assert order.strip_dep_injected({"fields": [path]}, [doc]) == {"items": [expected]}


def test_injection_records_are_read_leniently(order):
    # relations: arrays give fields (non-text items become ""), "__all__"
    # the whole member, anything else nothing; non-text fields are dropped
    info = {"relations": {"a": [1, "x"], "b": 5, "c": "__all__", "d": "all"}, "fields": [1, "y", None], "other": 1}
    doc = {"a": {"": 0, "x": 1, "z": 2}, "b": 3, "c": 4, "d": {"x": 5}, "y": 6, "1": 7}
    expected = {"a": {"z": 2}, "b": 3, "d": {"x": 5}, "1": 7}
    assert order.strip_dep_injected(info, [doc]) == {"items": [expected]}
    assert order.strip_dep_injected({"inject": info}, [doc]) == {"items": [expected]}
    for unusable in (None, [], "x", {"inject": None}, {"inject": []}, {"relations": [], "fields": {}}):
        assert order.strip_dep_injected(unusable, [doc]) == {"items": [doc]}
    assert order.strip_dep_injected(info, {"not": "a list"}) == {"items": []}
