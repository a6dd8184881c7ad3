import pytest

import velmora_py

USER_CTX = {"userId": "u1", "roles": ["user"]}
ADMIN_CTX = {"userId": "a1", "roles": ["admin"]}


def node(reg, gql, doc, ctx=None):
    return reg.process_node(gql, doc, ctx)["doc"]


# (query, stored document, result) without a context
SELECTION_CASES = [
    # only explicit defaults are filled, and only for what is selected
    ("User { name, age, active, note, score }", {}, {"age": 18}),
    ("User { name }", {}, {}),
    ("User { age }", {"age": None}, {"age": 18}),
    ("User { age }", {"age": 3, "name": "n"}, {"age": 3}),
    ("User { _id, name }", {"_id": "x", "name": "n", "tags": []}, {"_id": "x", "name": "n"}),
    # "_id" stays at the root even when not selected
    ("User { name }", {"_id": "x", "name": "n", "born": 1}, {"_id": "x", "name": "n"}),
    # a dotted selection keeps only the named members of the object
    ("User { address.city }", {"address": {"city": "C", "zip": "Z"}}, {"address": {"city": "C"}}),
    ("User { address { city, zip } }", {"address": {"city": "C", "zip": None, "x": 1}}, {"address": {"city": "C", "zip": "00000"}}),
    ("User { address.zip }", {"address": {}}, {"address": {"zip": "00000"}}),
    ("User { address.zip }", {}, {}),
    ("User { address.zip }", {"address": "n/a"}, {"address": "n/a"}),
    # paths more than one dot deep
    (
        "User { address.geo.lat }",
        {"address": {"city": "C", "geo": {"lat": 1.5, "lng": 2}}},
        {"address": {"geo": {"lat": 1.5}}},
    ),
    (
        "User { address.geo.lat, address.city }",
        {"address": {"city": "C", "zip": "Z", "geo": {"lat": 1.5, "lng": 2}}},
        {"address": {"city": "C", "geo": {"lat": 1.5}}},
    ),
    # a member named whole and by a deeper path stays whole
    ("User { address.geo, address.geo.lat }", {"address": {"geo": {"lat": 1, "lng": 2}}}, {"address": {"geo": {"lat": 1, "lng": 2}}}),
    ("User { address.geo.lat }", {"address": {"geo": 7, "city": "C"}}, {"address": {"geo": 7}}),
    # a query that selects nothing reads documents whole, with every explicit default
    ("User", {"_id": "x", "name": "n", "extra": [1]}, {"_id": "x", "name": "n", "extra": [1], "age": 18}),
    # one that selects only relations keeps only those
    ("User { posts() }", {"_id": "x", "name": "n"}, {"_id": "x", "posts": []}),
]


@pytest.mark.parametrize("gql, doc, expected", SELECTION_CASES)
def test_documents_keep_what_was_selected(user, gql, doc, expected):
    assert node(user(), gql, doc) == expected


@pytest.mark.parametrize("doc", [None, 5, "text", [1, {"a": 1}]])
def test_documents_that_are_not_objects_are_left_alone(user, doc):
    assert node(user(), "User { name, posts { title } }", doc) == doc


POSTS = [{"_id": "p1", "title": "t1", "body": "b1"}, {"_id": "p2", "title": "t2", "body": "b2"}]
PROFILE = {"_id": "f1", "bio": "hi", "userId": "u1"}

RELATION_CASES = [
    (
        "User { name, posts { title }, profile { bio } }",
        {"name": "n", "posts": POSTS, "profile": PROFILE},
        {"name": "n", "posts": [{"title": "t1"}, {"title": "t2"}], "profile": {"bio": "hi"}},
    ),
    # missing or null relations: to-one becomes null, to-many []
    ("User { posts { title }, profile { bio } }", {}, {"posts": [], "profile": None}),
    ("User { posts { title }, profile { bio } }", {"posts": None, "profile": None}, {"posts": [], "profile": None}),
    # "_id" of related documents only when selected
    ("User { posts { _id, title } }", {"posts": POSTS}, {"posts": [{"_id": "p1", "title": "t1"}, {"_id": "p2", "title": "t2"}]}),
    # the shape stored wins over the relation's kind; other values stay
    ("User { posts { title } }", {"posts": POSTS[0]}, {"posts": {"title": "t1"}}),
    ("User { profile { bio } }", {"profile": [PROFILE, 3, None]}, {"profile": [{"bio": "hi"}, 3, None]}),
    ("User { profile { bio } }", {"profile": "gone"}, {"profile": "gone"}),
    # a relation selected without fields comes back whole, "_id" included
    ("User { posts() }", {"posts": POSTS}, {"posts": POSTS}),
    ("User { posts {} }", {"posts": POSTS}, {"posts": POSTS}),
    (
        "User { posts { comments { text } } }",
        {"posts": [{"_id": "p1", "title": "t", "comments": [{"_id": "c", "text": "x", "postId": "p1"}]}]},
        {"posts": [{"comments": [{"text": "x"}]}]},
    ),
    # a selection the schema does not declare as a relation is kept untouched
    ("User { ghost { x } }", {"ghost": [{"_id": 1, "x": 1, "y": 2}]}, {"ghost": [{"_id": 1, "x": 1, "y": 2}]}),
    ("User { ghost { x } }", {}, {}),
]


@pytest.mark.parametrize("gql, doc, expected", RELATION_CASES)
def test_related_documents_are_processed_with_their_selection(user, gql, doc, expected):
    assert node(user(), gql, doc) == expected


def test_computed_columns_run_on_related_documents(reg, user, calls):
    reg.register({**{"name": "Post"}, "fields": {"title": "string", "qty": {"type": "int", "default": 1}},
                  "computes": {"label": {"fn": True, "type": "string", "depends": ["qty"]}}})
    reg.set_fn("label", calls("label", lambda d: f"{d.get('title')} x{d['qty']}"))
    doc = node(user(), "User { posts { label } }", {"posts": [{"_id": 1, "title": "a"}, {"_id": 2, "title": "b", "qty": 3}]})
    assert doc == {"posts": [{"label": "a x1"}, {"label": "b x3"}]}
    assert calls.log == [("label", {"_id": 1, "title": "a", "qty": 1}), ("label", {"_id": 2, "title": "b", "qty": 3})]


def test_computed_columns_see_their_dependencies_which_are_then_dropped(user, calls):
    reg = user(computes={"adult": {"fn": True, "type": "boolean", "depends": ["age", "address.zip"]}})
    reg.set_fn("adult", calls("adult", lambda d: d["age"] >= 18))
    assert node(reg, "User { name, adult }", {"name": "n", "address": {"city": "C"}}) == {"name": "n", "adult": True}
    assert calls.log == [("adult", {"name": "n", "age": 18, "address": {"city": "C", "zip": "00000"}})]


def test_a_null_result_takes_the_type_default_but_other_types_have_none(user):
    reg = user(computes={"s": {"fn": True, "type": "string"}, "n": {"fn": True, "type": "number"}})
    reg.set_fn("s", lambda d: None)
    reg.set_fn("n", lambda d: None)
    assert node(reg, "User { s, n }", {}) == {"s": "", "n": None}


@pytest.mark.parametrize(
    "gql, doc, message",
    [
        ("", {}, "ERR_GQL_PARSE:期望 id(undefined) 但已到达末尾"),
        ("User {", {}, "ERR_GQL_PARSE:期望 p(}) 但已到达末尾"),
        ("Nobody { a }", {}, "Schema 未注册: Nobody"),
        # an unknown related model fails as soon as a document reaches it
        ("User { name, lost { x } }", {}, "Schema 未注册: Nope"),
        ("User { name, lost { x } }", [1], "Schema 未注册: Nope"),
    ],
)
def test_process_node_errors(user, gql, doc, message):
    reg = user(relations={"lost": {"model": "Nope"}})
    with pytest.raises(RuntimeError) as err:
        node(reg, gql, doc)
    assert err.value.args == (message,)


def test_a_null_document_needs_nothing(user):
    reg = user(relations={"lost": {"model": "Nope"}}, computes={"c": {"fn": True}})
    assert node(reg, "User { c, lost { x } }", None) is None


def test_relations_the_caller_may_not_follow_are_not_processed(user):
    reg = user(relations={"lost": {"model": "Nope", "read": ["admin"]}})
    assert node(reg, "User { name, lost { x } }", {"name": "n", "lost": [{"x": 1}]}, USER_CTX) == {"name": "n"}
    with pytest.raises(RuntimeError, match="^Schema 未注册: Nope$"):
        node(reg, "User { name, lost { x } }", {}, ADMIN_CTX)


def test_argument_types(user):
    reg = user()
    with pytest.raises(TypeError, match="argument 'gql': expected str, got int"):
        reg.process_node(1, {})
    with pytest.raises(TypeError, match="不支持的 Python 类型"):
        reg.process_node("User { name }", {"x": {1}})


# Permission pruning: (context, stored document, query, result)
FULL = {"_id": "x", "name": "n", "salary": 10, "diary": "d", "createdBy": "u1", "vault": {"code": "c"}}
PRUNING_CASES = [
    (None, FULL, "User { name, salary, diary, vault.code }", {k: FULL[k] for k in ("_id", "name", "salary", "diary", "vault")}),
    (USER_CTX, FULL, "User { name, salary, diary, vault.code }", {"_id": "x", "name": "n", "diary": "d"}),
    # the owner rule is decided per document
    (USER_CTX, {**FULL, "createdBy": "u2"}, "User { name, diary }", {"_id": "x", "name": "n"}),
    (USER_CTX, {**FULL, "createdBy": None}, "User { name, diary }", {"_id": "x", "name": "n"}),
    ({"roles": ["user"]}, FULL, "User { name, diary }", {"_id": "x", "name": "n"}),
    # an empty user id owns nothing, not even a document whose creator is empty
    ({"userId": "", "roles": ["user"]}, {**FULL, "createdBy": ""}, "User { name, diary }", {"_id": "x", "name": "n"}),
    (ADMIN_CTX, FULL, "User { salary, vault { code } }", {"_id": "x", "salary": 10, "vault": {"code": "c"}}),
    ({"internal": True}, FULL, "User { salary, diary }", {"_id": "x", "salary": 10, "diary": "d"}),
    # a whole document loses the same members
    (USER_CTX, {**FULL, "createdBy": "u2"}, "User", {"_id": "x", "name": "n", "createdBy": "u2", "age": 18}),
]


@pytest.mark.parametrize("ctx, doc, gql, expected", PRUNING_CASES)
def test_members_the_caller_may_not_read_are_pruned(user, ctx, doc, gql, expected):
    assert node(user(), gql, doc, ctx) == expected


def test_relations_and_computed_columns_follow_their_read_lists(user):
    reg = user(
        relations={
            **{"posts": {"model": "Post", "foreignField": "authorId"}},
            "profile": {"model": "Profile", "type": "one", "foreignField": "userId", "read": ["admin"]},
            "mine": {"model": "Post", "foreignField": "authorId", "read": ["creator"]},
        },
        computes={"rank": {"fn": True, "read": ["admin"]}, "open": {"fn": True}},
    )
    reg.set_fn("rank", lambda d: 1)
    reg.set_fn("open", lambda d: 2)
    gql = "User { name, rank, open, profile { bio }, mine { title } }"
    doc = {"name": "n", "createdBy": "u1", "profile": PROFILE, "mine": POSTS[:1]}
    assert node(reg, gql, doc, USER_CTX) == {"name": "n", "open": 2, "mine": [{"title": "t1"}]}
    assert node(reg, gql, {**doc, "createdBy": "u9"}, USER_CTX) == {"name": "n", "open": 2}
    # the owner rule is no role: the admin does not own the document
    assert node(reg, gql, doc, ADMIN_CTX) == {"name": "n", "rank": 1, "open": 2, "profile": {"bio": "hi"}}


def test_the_rbac_overlay_narrows_fields_and_computed_columns(user):
    reg = user(computes={"rank": {"fn": True}, "open": {"fn": True}})
    reg.set_fn("rank", lambda d: 1)
    reg.set_fn("open", lambda d: 2)
    reg.set_rbac({"grants": [{"role": "user", "model": "User", "actions": ["read"], "readFields": ["name", "open"]}]})
    gql = "User { _id, name, age, rank, open, address.city }"
    doc = {"_id": "x", "name": "n", "age": 3, "address": {"city": "C"}}
    assert node(reg, gql, doc, USER_CTX) == {"_id": "x", "name": "n", "open": 2}
    assert node(reg, gql, doc) == {"_id": "x", "name": "n", "age": 3, "rank": 1, "open": 2, "address": {"city": "C"}}


def custom(*definitions):
    reg = velmora_py.Registry()
    for definition in definitions:
        reg.register(definition)
    return reg


COURSE = {"name": "Course", "fields": {"title": "string"},
          "relations": {"bids": {"model": "Bid", "foreignField": "courseId"}},
          "computes": {"nBids": {"type": "int", "agg": {"$count": "bids"}}}}
BID = {"name": "Bid", "fields": {"courseId": "string", "amount": {"type": "int", "read": ["admin"]}}}


@pytest.mark.parametrize("gql", ["Course { nBids _nBids }", "Course { title nBids _nBids.amount }"])
@pytest.mark.parametrize("ctx", [None, USER_CTX])
def test_the_scratch_array_of_an_aggregate_column_never_reaches_the_caller(gql, ctx):
    # "_nBids" holds the whole related documents the count was taken from
    reg = custom(COURSE, BID)
    doc = {"_id": "c1", "title": "T", "nBids": 1, "_nBids": [{"_id": "b1", "courseId": "c1", "amount": 999}]}
    expected = {"_id": "c1", "nBids": 1, **({"title": "T"} if "title" in gql else {})}
    assert reg.process_node(gql, doc, ctx)["doc"] == expected


def test_the_policy_read_fields_hide_undeclared_members_too():
    reg = custom({"name": "Post", "fields": {"title": "string", "secret": "string"}})
    doc = {"_id": "p1", "title": "t", "secret": "s", "legacyNote": "internal"}
    staff = {"userId": "u2", "roles": ["staff"]}
    # without a policy an undeclared member is the caller's to read
    assert reg.process_node("Post", doc, staff)["doc"] == doc
    reg.set_rbac({"grants": [{"role": "staff", "model": "Post", "actions": ["read"], "readFields": ["title"]}]})
    assert reg.process_node("Post", doc, staff)["doc"] == {"_id": "p1", "title": "t"}
    assert reg.process_node("Post { title legacyNote }", doc, staff)["doc"] == {"_id": "p1", "title": "t"}
    # a caller the policy does not narrow keeps it
    assert reg.process_node("Post", doc, {"userId": "u3", "roles": ["other"]})["doc"] == doc
