import pytest
import velmora_py

USER_CTX = {"userId": "u1", "roles": ["user"]}


@pytest.mark.parametrize(
    "ctx, refs",
    [
        (None, ["total", "where", "whoFn"]),
        # "where" is readable by admins only
        (USER_CTX, ["total", "whoFn"]),
        ({"roles": ["admin"]}, ["total", "where", "whoFn"]),
        (velmora_py.system_context(), ["total", "where", "whoFn"]),
    ],
)
def test_async_fn_refs_are_those_the_caller_may_read(order, ctx, refs):
    assert order.async_fn_refs("Order", ctx) == refs


def test_async_fn_refs_follow_the_rbac_read_overlay(order):
    # The policy hides "total" from users: post-processing would prune it, so
    # the host must not compute it for them.
    order.set_rbac({"grants": [{"role": "user", "model": "Order", "actions": ["read"], "readFields": ["title", "who"]}]})
    assert order.async_fn_refs("Order", USER_CTX) == ["whoFn"]
    assert order.async_fn_refs("Order", {"roles": ["other"]}) == ["total", "whoFn"]
    assert order.async_fn_refs("Order") == ["total", "where", "whoFn"]


def test_async_fn_refs_errors_and_models_without_columns(order):
    assert order.async_fn_refs("Post") == []
    with pytest.raises(RuntimeError, match="^Schema 未注册: Nobody$"):
        order.async_fn_refs("Nobody")
    with pytest.raises(TypeError, match="argument 'model'"):
        order.async_fn_refs(None)


# The postprocess value of a plan for "Order { title, tag, total, items { qty } }":
# the tree carries the injected dependencies, "inject" records them.
POSTPROCESS = {
    "ast": {
        "model": "Order",
        "fields": ["title", "tag", "total", "price", "address.city"],
        "params": {},
        "relations": {"items": {"fields": ["qty", "price", "body"], "params": {}, "relations": {}}, "buyer": {"fields": []}},
    },
    "inject": {"inject": {"fields": ["price", "address.city"], "relations": {"items": ["price", "body"], "buyer": "__all__"}}},
}
STORED = {
    "_id": "o1",
    "title": "t",
    "qty": 4,
    "address": {"city": "C", "zip": "Z"},
    "items": [{"_id": "i1", "qty": 1, "price": 2.0, "body": "b", "title": "x"}],
    "buyer": {"_id": "f1", "bio": "hi", "userId": "u"},
}
PREPARED = {
    "_id": "o1",
    "title": "t",
    "tag": "q4",
    "price": 1.5,
    "address": {"city": "C"},
    "items": [{"qty": 1, "price": 2.0, "body": "b"}],
    "buyer": {"_id": "f1", "bio": "hi", "userId": "u"},
}


def test_the_finalize_protocol(order):
    prepared = order.prepare_query(POSTPROCESS, [STORED, None])
    assert prepared == {"fnRefs": ["total", "where", "whoFn"], "items": [PREPARED, None]}
    # the host runs its functions on the documents, dependencies present
    docs = prepared["items"]
    docs[0]["total"] = docs[0]["price"] * sum(i["qty"] for i in docs[0]["items"])
    stripped = order.strip_query(POSTPROCESS, docs)
    assert stripped == {"items": [{"_id": "o1", "title": "t", "tag": "q4", "total": 1.5, "items": [{"qty": 1}]}, None]}


def test_prepare_query_prunes_for_the_caller(order):
    prepared = order.prepare_query(POSTPROCESS, [{**STORED, "createdBy": "u1"}], USER_CTX)
    assert prepared["fnRefs"] == ["total", "whoFn"]
    assert prepared["items"] == [PREPARED]


@pytest.mark.parametrize("postprocess", [None, {"inject": None}, {"ast": POSTPROCESS["ast"]}])
def test_nothing_was_injected(order, postprocess):
    docs = [{"price": 1, "items": [{"price": 2}]}]
    assert order.strip_query(postprocess, docs) == {"items": docs}


def test_a_null_postprocess_leaves_documents_alone(order):
    docs = [{"x": 1}, "y"]
    assert order.prepare_query(None, docs) == {"fnRefs": [], "items": docs}


@pytest.mark.parametrize(
    "postprocess, message",
    [
        ({}, "postprocess 缺少 ast"),
        ("plan", "postprocess 缺少 ast"),
        ([POSTPROCESS], "postprocess 缺少 ast"),
        ({"ast": None}, "Ast 必须是对象"),
        ({"ast": {"model": "Order", "relations": {"items": [1]}}}, "RelAst 必须是对象"),
        ({"ast": {"fields": ["title"]}}, "Schema 未注册: "),
        ({"ast": {"model": "Nobody"}}, "Schema 未注册: Nobody"),
    ],
)
def test_prepare_query_errors(order, postprocess, message):
    with pytest.raises(RuntimeError) as err:
        order.prepare_query(postprocess, [STORED])
    assert err.value.args == (message,)


def test_the_first_failing_document_ends_the_call(order, calls):
    order.set_fn("tag", calls("tag", lambda d: d["qty"] * 2))
    with pytest.raises(RuntimeError) as err:
        order.prepare_query({"ast": {"model": "Order", "fields": ["tag"]}}, [{"qty": 1}, {}, {"qty": 3}])
    assert err.value.args == ("KeyError: 'qty'",)
    assert [doc for _, doc in calls.log] == [{"qty": 1}, {}]


def test_items_that_are_not_a_list_are_no_documents(order):
    assert order.prepare_query(POSTPROCESS, {"a": 1}) == {"fnRefs": ["total", "where", "whoFn"], "items": []}
    assert order.strip_query(POSTPROCESS, "docs") == {"items": []}
