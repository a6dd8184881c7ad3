"""Models and expected-stage shapes shared by the pipeline tests."""

import json

# User: the root of most queries. profile is an object field with declared
# sub-fields (flattened when selected with a body), tags a plain array,
# groupIds an array local field, email readable by admins only.
USER = {
    "name": "User",
    "collection": "users",
    "fields": {
        "_id": "string",
        "name": "string",
        "age": "int",
        "email": {"type": "string", "read": ["admin"]},
        "profile": {"type": "object", "fields": {"city": "string", "zip": "string"}},
        "tags": "array",
        "teamId": "string",
        "groupIds": "array",
    },
    "relations": {
        "posts": {"model": "Post", "foreignField": "authorId"},
        "team": {"model": "Team", "type": "one", "localField": "teamId", "foreignField": "_id"},
        "groups": {"model": "Group", "localField": "groupIds", "foreignField": "_id"},
    },
    "computes": {
        "postCount": {"agg": {"$count": "posts"}},
        "likeSum": {"agg": {"$sum": "posts.likes"}},
    },
}

# Post: read by admins, and by everyone else as owner only ("creator").
POST = {
    "name": "Post",
    "collection": "posts",
    "read": ["admin", "creator"],
    "fields": {
        "_id": "string",
        "title": "string",
        "likes": "int",
        "authorId": "string",
        "status": "string",
        "meta": {"type": "object", "fields": {"lang": "string", "words": "int"}},
        "marks": "array",
    },
    "relations": {
        "author": {"model": "User", "type": "one", "localField": "authorId", "foreignField": "_id"},
        "comments": {"model": "Comment", "foreignField": "postId"},
    },
    "computes": {"summary": {"fn": True, "depends": ["title", "comments { body }"]}},
}

COMMENT = {
    "name": "Comment",
    "collection": "comments",
    "fields": {"body": "string", "postId": "string", "visible": "boolean"},
}
TEAM = {"name": "Team", "collection": "teams", "fields": {"name": "string"}}
GROUP = {"name": "Group", "collection": "groups", "fields": {"title": "string"}}
# A chain of any depth: each node's children point back with parentId.
NODE = {
    "name": "Node",
    "collection": "nodes",
    "fields": {"name": "string", "parentId": "string"},
    "relations": {"kids": {"model": "Node", "foreignField": "parentId"}},
}

MODELS = [USER, POST, COMMENT, TEAM, GROUP, NODE]

ADMIN = {"userId": "a1", "roles": ["admin"]}
MEMBER = {"userId": "u1", "roles": ["member"]}


def same(actual, expected):
    """Equal values, and equal as JSON text with the expected keys sorted: so
    key order, integer versus float and bool versus int all count."""
    assert actual == expected
    assert json.dumps(actual, ensure_ascii=False) == json.dumps(expected, ensure_ascii=False, sort_keys=True)


def pipeline(reg, gql, params=None, ctx=None):
    return reg.build_pipeline(gql, params, ctx)["pipeline"]


def projection(reg, gql, params=None, ctx=None):
    return reg.build_pipeline(gql, params, ctx)["projection"]


# Shapes that many expected pipelines share. Each is written out literally
# in at least one test as well.
def join(foreign, var, op="$eq"):
    return {"$expr": {op: ["$" + foreign, "$$" + var]}}


def let_plain(field):
    return {"$ifNull": ["$" + field, None]}


def let_array(field):
    return {"$cond": [{"$isArray": "$" + field}, "$" + field, []]}


def lookup(frm, var, let, stages, as_):
    return {"$lookup": {"as": as_, "from": frm, "let": {var: let}, "pipeline": stages}}


def unwind(name):
    return {"$unwind": {"path": "$" + name, "preserveNullAndEmptyArrays": True}}


# Lookups of the root relations of User with no arguments and no fields.
POSTS = lookup("posts", "rel__id", let_plain("_id"), [{"$match": join("authorId", "rel__id")}], "posts")
TEAM_ONE = lookup("teams", "rel_teamId", let_plain("teamId"), [{"$match": join("_id", "rel_teamId")}], "team")

T2Q_FEATURE = "ERR_TEXT2QUERY:text2query 档禁用 [{}]（功能收缩）"
T2Q_SHAPE = "ERR_TEXT2QUERY:text2query 档功能收缩 [{}]：{}"
NO_READ = "ERR_PERMISSION:无访问权限"
