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
        "vault": {"type": "object", "read": ["admin"], "fields": {"code": "string"}},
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

# Asynchronous columns with every kind of dependency, one synchronous column.
ORDER = {
    "name": "Order",
    "timestamps": False,
    "fields": {
        "_id": "string",
        "title": "string",
        "price": {"type": "double", "default": 1.5},
        "qty": "int",
        "address": {"type": "object", "fields": {"city": "string", "zip": "string"}},
        "createdBy": "string",
    },
    "relations": {
        "items": {"model": "Post", "foreignField": "authorId"},
        "buyer": {"model": "Profile", "type": "one", "foreignField": "userId"},
    },
    "computes": {
        "total": {"asyncFn": True, "type": "double", "depends": ["_id", "  ", "price", " items { qty, price } "]},
        "who": {"asyncFn": True, "fnRef": "whoFn", "depends": ["buyer", "items { _id, qty, body }", "ghost { a }"]},
        "where": {"asyncFn": True, "read": ["admin"], "depends": ["address.city", "price"]},
        "tag": {"fn": True, "type": "string", "depends": ["qty"]},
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
def order(reg):
    reg.register(ORDER)
    reg.set_fn("tag", lambda d: f"q{d.get('qty')}")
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
