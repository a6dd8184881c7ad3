"""What a member shows of other fields: a computed column hands its
dependencies to a function whose value the caller sees, a relation shows its
local field through the documents it finds. Each is readable only where
those fields are, whatever else the query selects."""
import pytest

import velmora_py

# Posts: the secret is for admins, the diary for the post's owner only.
POST = {
    "name": "Post",
    "collection": "posts",
    "timestamps": False,
    "fields": {"_id": "string", "title": "string", "secret": {"type": "string", "read": ["admin"]},
               "diary": {"type": "string", "read": ["creator"]}, "authorRef": {"type": "string", "read": ["admin"]},
               "createdBy": "string"},
    "relations": {
        "author": {"model": "Author", "type": "one", "localField": "authorRef", "foreignField": "_id"},
        "mine": {"model": "Author", "type": "one", "localField": "diary", "foreignField": "_id"},
        "comments": {"model": "Comment", "foreignField": "postId"},
    },
    "computes": {
        "secretLen": {"fn": True, "type": "int", "depends": ["secret"]},
        "titleLen": {"fn": True, "type": "int", "depends": ["title"]},
        "diaryLen": {"fn": True, "type": "int", "depends": ["diary"]},
        "secretScore": {"asyncFn": True, "depends": ["secret"]},
        "scoreSum": {"asyncFn": True, "depends": ["comments { score }"]},
        "textCount": {"asyncFn": True, "depends": ["comments { text }"]},
        "everything": {"asyncFn": True, "depends": ["comments"]},
    },
}
AUTHOR = {"name": "Author", "collection": "authors", "timestamps": False, "fields": {"_id": "string", "name": "string"}}
COMMENT = {"name": "Comment", "collection": "comments", "timestamps": False,
           "fields": {"_id": "string", "postId": "string", "text": "string",
                      "score": {"type": "int", "read": ["admin"]}}}

EDITOR = {"userId": "e1", "roles": ["editor"]}
ADMIN = {"userId": "a1", "roles": ["admin"]}
NO_READ = "ERR_PERMISSION:无访问权限"

POSTS = [{"_id": "p1", "title": "abc", "secret": "classified", "diary": "dear", "authorRef": "a7",
          "createdBy": "e1"},
         {"_id": "p2", "title": "de", "secret": "x", "diary": "other diary", "authorRef": "a8", "createdBy": "u9"}]


@pytest.fixture
def posts():
    reg = velmora_py.Registry()
    for model in (POST, AUTHOR, COMMENT):
        reg.register(model)
    for column in ("secretLen", "titleLen", "diaryLen"):
        reg.set_fn(column, lambda doc, dep=column[:-3]: len(doc.get(dep) or ""))
    return reg


def seen(reg, oracle, gql, ctx):
    """The documents the caller is finally shown: plan, run on the oracle,
    post-process (no asynchronous column is computed here), strip."""
    plan = reg.plan_query(gql, None, ctx)
    (docs,) = oracle({"posts": POSTS, "authors": [], "comments": []}, plan["commands"])
    return reg.strip_query(plan["postprocess"], reg.prepare_query(plan["postprocess"], docs, ctx)["items"])["items"]


@pytest.mark.parametrize("gql", ["Post { secretLen }", "Post { title secretLen }", "Post { _id secret secretLen }"])
def test_a_column_over_a_hidden_field_is_hidden_whatever_the_selection(posts, oracle, gql):
    for doc in seen(posts, oracle, gql, EDITOR):
        assert "secretLen" not in doc and "secret" not in doc
    assert [d["secretLen"] for d in seen(posts, oracle, gql, ADMIN)] == [10, 1]


def test_a_column_over_readable_fields_is_shown(posts, oracle):
    assert seen(posts, oracle, "Post { titleLen }", EDITOR) == [{"_id": "p1", "titleLen": 3},
                                                               {"_id": "p2", "titleLen": 2}]


@pytest.mark.parametrize("member, value", [("diaryLen", 4), ("diary", "dear")])
def test_a_member_over_an_owner_only_field_shows_on_the_callers_own_documents(posts, oracle, member, value):
    # The plan fetches each document's owner for post-processing to judge it,
    # and hands it no further.
    assert seen(posts, oracle, f"Post {{ title {member} }}", EDITOR) == [
        {"_id": "p1", member: value, "title": "abc"}, {"_id": "p2", "title": "de"}]


@pytest.mark.parametrize("ctx, refs", [
    # the secret and the comments' scores are hidden from editors, and so is
    # a comment whole; their texts are not
    (EDITOR, ["textCount"]),
    (ADMIN, ["everything", "scoreSum", "secretScore", "textCount"]),
    (velmora_py.system_context(), ["everything", "scoreSum", "secretScore", "textCount"]),
    (None, ["everything", "scoreSum", "secretScore", "textCount"]),
])
def test_asynchronous_columns_follow_their_dependencies(posts, ctx, refs):
    assert posts.async_fn_refs("Post", ctx) == refs
    plan = posts.plan_query("Post { title }", None, ADMIN)
    assert posts.prepare_query(plan["postprocess"], [], ctx)["fnRefs"] == refs


def test_a_relation_over_a_hidden_local_field_is_not_followed(posts, oracle):
    # author { _id } would read the hidden authorRef back
    for gql in ("Post { author { _id } }", "Post { title author { name } }"):
        with pytest.raises(RuntimeError) as err:
            posts.plan_query(gql, None, EDITOR)
        assert str(err.value) == NO_READ
    assert seen(posts, oracle, "Post { author { _id } }", ADMIN) == [{"_id": "p1", "author": None},
                                                                    {"_id": "p2", "author": None}]
    # post-processing prunes it as well
    doc = posts.process_node("Post { title author { _id } }", {**POSTS[0], "author": {"_id": "a7"}}, EDITOR)["doc"]
    assert doc == {"_id": "p1", "title": "abc"}


def test_a_relation_over_an_owner_only_local_field_shows_on_the_callers_own_documents(posts):
    postprocess = posts.plan_query("Post { title mine { name } }", None, EDITOR)["postprocess"]
    docs = [{**POSTS[0], "mine": {"name": "n1"}}, {**POSTS[1], "mine": {"name": "n2"}}]
    items = posts.strip_query(postprocess, posts.prepare_query(postprocess, docs, EDITOR)["items"])["items"]
    assert items == [{"_id": "p1", "mine": {"name": "n1"}, "title": "abc"}, {"_id": "p2", "title": "de"}]


def test_a_column_reaching_back_to_its_own_model_is_decided(reg):
    # "a" needs the parent's column "b": a column of the model being
    # decided, which is taken as unreadable rather than judged in a loop.
    reg.register({"name": "Node", "timestamps": False, "fields": {"title": "string", "parentId": "string"},
                  "relations": {"parent": {"model": "Node", "type": "one", "localField": "parentId",
                                           "foreignField": "_id"}},
                  "computes": {"a": {"asyncFn": True, "depends": ["parent { b }"]},
                               "b": {"asyncFn": True, "depends": ["title"]}}})
    assert reg.async_fn_refs("Node", EDITOR) == ["b"]
    assert reg.async_fn_refs("Node", None) == ["a", "b"]
