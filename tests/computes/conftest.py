import pytest
import velmora_py

# A user model with one field of each defaulting type, nested object
# definitions, per-field read rules and two relations.
USER = {
    "name": "User",
    "fields": {
        "_id": "string",
        "name": "string",
        "age": {"type": "int", "default": 18},
        "score": "double",
        "active": "boolean",
        "tags": "array",
        "meta": "object",
        "note": {"type": "string", "default": None},
        "born": "date",
        "address": {
            "type": "object",
            "fields": {
                "city": "string",
                "zip": {"type": "string", "default": "00000"},
                "geo": {"type": "object", "fields": {"lat": {"type": "double", "default": 0.5}, "lng": "double"}},
            },
        },
        "salary": {"type": "int", "read": ["admin"]},
        "diary": {"type": "string", "read": ["creator"]},
        "createdBy": "string",
    },
    "relations": {
        "posts": {"model": "Post", "type": "many", "foreignField": "authorId"},
        "profile": {"model": "Profile", "type": "one", "foreignField": "userId"},
    },
    "timestamps": False,
}
POST = {
    "name": "Post",
    "fields": {"_id": "string", "title": "string", "body": "string", "qty": "int", "price": "double", "authorId": "string"},
    "relations": {"comments": {"model": "Comment", "foreignField": "postId"}},
    "timestamps": False,
}
PROFILE = {"name": "Profile", "fields": {"_id": "string", "bio": "string", "userId": "string"}, "timestamps": False}
COMMENT = {"name": "Comment", "fields": {"_id": "string", "text": "string", "postId": "string"}, "timestamps": False}

CALC = {
    "name": "Calc",
    "timestamps": False,
    "fields": {"a": "int", "b": {"type": "int", "default": 2}},
    # declared out of order: columns run in byte order of their names
    "computes": {
        "twice": {"fn": True, "type": "string", "fnRef": "dbl", "depends": ["sum"]},
        "sum": {"fn": True, "type": "int", "depends": ["a", "b"]},
        "later": {"asyncFn": True, "depends": ["a"]},
    },
}


@pytest.fixture
def reg():
    r = velmora_py.Registry()
    for defn in (POST, PROFILE, COMMENT):
        r.register(defn)
    return r


@pytest.fixture
def calc(reg):
    reg.register(CALC)
    return reg


@pytest.fixture
def user(reg):
    """Registers User with extra definition keys (computes, overrides) and
    returns the registry."""

    def make(**extra):
        reg.register({**USER, **extra})
        return reg

    return make


@pytest.fixture
def calls():
    """A log of the documents each callback received, and a factory of
    callbacks that record into it."""
    log = []

    def fn(name, result):
        def callback(doc):
            log.append((name, doc))
            return result(doc) if callable(result) else result

        return callback

    fn.log = log
    return fn
