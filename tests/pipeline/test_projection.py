"""The root projection: selected stored fields, the id, computed-column
inputs, relation arrays and aggregate columns, pruned for the caller."""

import pytest

from pipeline_shapes import projection, same

# fnA and asyncB are function columns: their inputs are always projected.
# cnt is a relation-aggregate column; plain has neither flag.
SHOP = {
    "name": "Shop",
    "fields": {
        "name": "string",
        "age": "int",
        "profile": {"type": "object", "fields": {"city": "string", "zip": "string"}},
        "vault": {"type": "object", "read": ["admin"], "fields": {"code": "string"}},
        "secret": {"type": "string", "read": ["admin"]},
    },
    "relations": {"items": {"model": "Item", "foreignField": "shopId"}},
    "computes": {
        "fnA": {"fn": True, "depends": ["age", "items { price }", "  spaced  ", "profile", "", " { x }"]},
        "asyncB": {"asyncFn": True, "depends": ["secret", "age"]},
        "plain": {"depends": ["never"]},
        "cnt": {"agg": {"$count": "items"}},
    },
}
ITEM = {"name": "Item", "fields": {"price": "int", "shopId": "string"}}
BARE = {"name": "Bare", "fields": {"name": "string", "age": "int"}, "relations": {"items": {"model": "Item"}}}

DEPS = {"age": 1, "items": 1, "  spaced  ": 1, "profile": 1, "secret": 1}


@pytest.fixture
def shop(custom):
    return custom(SHOP, ITEM, BARE)


@pytest.mark.parametrize(
    "gql",
    [
        "Shop",
        "Shop { items { price } }",
        "Shop { fnA cnt plain }",
        "Shop { nope other.path }",
    ],
)
def test_nothing_stored_selected_means_no_projection(shop, gql):
    assert projection(shop, gql) is None


def test_selected_fields_in_key_order_with_relations(shop):
    same(projection(shop, "Bare { name age items { price } }"), {"_id": 1, "age": 1, "items": 1, "name": 1})
    same(projection(shop, "Bare { age _id nope }"), {"_id": 1, "age": 1})


def test_function_column_inputs_and_aggregate_columns(shop):
    # Every function column's inputs, selected or not; a relation dependency
    # projects the relation; a text without a brace is kept as written.
    same(projection(shop, "Shop { name cnt fnA }"), {"_id": 1, "cnt": 1, "name": 1, **DEPS})


@pytest.mark.parametrize(
    "gql",
    ["Shop { profile.city profile }", "Shop { profile profile.city }", "Shop { profile { city } profile }"],
)
def test_whole_field_wins_over_its_sub_paths(shop, gql):
    same(projection(shop, gql), {"_id": 1, **DEPS})


def test_selected_sub_path_keeps_a_dependency_from_projecting_the_whole_field(shop):
    expected = {"_id": 1, "profile.city": 1, "profile.zip": 1, **DEPS}
    del expected["profile"]
    same(projection(shop, "Shop { profile { city zip } }"), expected)


@pytest.mark.parametrize(
    "ctx, hidden",
    [
        (None, []),
        ({"internal": True}, []),
        ({"roles": ["admin"]}, []),
        ({"userId": "u1", "roles": ["member"]}, ["secret", "vault", "vault.code"]),
    ],
)
def test_unreadable_fields_are_pruned(shop, ctx, hidden):
    full = {"_id": 1, "name": 1, "secret": 1, "vault.code": 1, "cnt": 1, "items": 1, **DEPS}
    expected = {k: v for k, v in full.items() if k not in hidden}
    same(projection(shop, "Shop { name secret vault { code } cnt items {} }", ctx=ctx), expected)


def test_rbac_read_fields_narrow_the_projection(shop):
    shop.set_rbac({"grants": [{"role": "member", "model": "Shop", "actions": ["read"], "readFields": ["name"]}]})
    member = {"userId": "u1", "roles": ["member"]}
    # Names that are not stored fields (relations, aggregate columns,
    # dependency texts) are not judged here.
    same(projection(shop, "Shop { name age profile.city cnt items {} }", ctx=member),
         {"_id": 1, "cnt": 1, "items": 1, "name": 1, "  spaced  ": 1})
    # A caller the policy does not speak for keeps the static set (which
    # hides "secret" from non-admins).
    expected = {"_id": 1, "age": 1, "name": 1, **DEPS}
    del expected["secret"]
    same(projection(shop, "Shop { name age }", ctx={"roles": ["other"]}), expected)


def test_an_empty_readable_set_leaves_only_the_id_and_non_fields(custom):
    reg = custom({"name": "Closed", "fields": {"a": {"type": "string", "read": ["x"]}},
                  "relations": {"r": {"model": "Closed"}}})
    same(projection(reg, "Closed { a r {} }", ctx={"roles": ["y"]}), {"_id": 1, "r": 1})
    same(projection(reg, "Closed { a r {} }"), {"_id": 1, "a": 1, "r": 1})
