"""A small library to run query plans over on SQL: authors with an agency
(one) and books (many), books with reviews (many) and their author (one),
and relation-aggregate columns over the books.

Authors and books are read by editors and admins, and by anyone else as
their owner ("creator"); RBAC narrows editors to novels. Sort keys carry
nulls, missing values and mixed JSON types; other values are unique where
queries page through them, so every asserted order is defined.
"""
import velmora_py
from sqlkit import table_name

AUTHOR = {
    "name": "Author",
    "collection": table_name("authors"),
    "timestamps": False,
    "read": ["admin", "editor", "creator"],
    "fields": {
        "_id": "string", "name": "string", "country": "string", "born": "int", "active": "boolean",
        "profile": {"type": "object", "fields": {"city": "string", "rank": "int"}},
        "tags": "array", "agencyId": "string", "createdBy": "string",
    },
    "relations": {
        "books": {"model": "Book", "foreignField": "authorId"},
        "agency": {"model": "Agency", "type": "one", "localField": "agencyId", "foreignField": "_id"},
    },
    "computes": {
        "bookCount": {"agg": {"$count": "books"}},
        "pageSum": {"agg": {"$sum": "books.pages"}},
        "avgPrice": {"agg": {"$avg": "books.price"}},
        "maxPages": {"agg": {"$max": "books.pages"}},
    },
}
BOOK = {
    "name": "Book",
    "collection": table_name("books"),
    "timestamps": False,
    "read": ["admin", "editor", "creator"],
    "fields": {"_id": "string", "authorId": "string", "title": "string", "genre": "string", "pages": "int",
               "price": "number", "published": "boolean", "createdBy": "string"},
    "relations": {
        "reviews": {"model": "Review", "foreignField": "bookId"},
        "author": {"model": "Author", "type": "one", "localField": "authorId", "foreignField": "_id"},
    },
}
REVIEW = {"name": "Review", "collection": table_name("reviews"), "timestamps": False,
          "fields": {"_id": "string", "bookId": "string", "stars": "int", "text": "string"}}
AGENCY = {"name": "Agency", "collection": table_name("agencies"), "timestamps": False,
          "fields": {"_id": "string", "name": "string", "city": "string"}}

MODELS = [AUTHOR, BOOK, REVIEW, AGENCY]
# Relation name -> whether it yields one document, for every model above.
ONE = {"books": False, "agency": True, "reviews": False, "author": True}

AUTHORS = [
    {"_id": "a1", "name": "Ann", "country": "no", "born": 1970, "active": True,
     "profile": {"city": "Oslo", "rank": 2}, "tags": ["x"], "agencyId": "g1", "createdBy": "u1"},
    {"_id": "a2", "name": "Bob", "country": "se", "born": 1985, "active": False,
     "profile": {"city": "Umea", "rank": 10}, "tags": [], "agencyId": "g2", "createdBy": "u2"},
    {"_id": "a3", "name": "Cy", "country": "no", "born": None, "profile": {"city": "Bergen", "rank": "high"},
     "createdBy": "u1"},
    {"_id": "a4", "name": "Di", "country": "dk", "active": True, "profile": {"city": "Aarhus"}, "agencyId": "g1",
     "createdBy": "u2"},
    {"_id": "a5", "name": "Eve", "country": "se", "born": 1990, "profile": {"rank": 1}, "agencyId": "g9",
     "createdBy": "u1"},
    {"_id": "a6", "name": "Flo", "country": "no", "born": 1960, "profile": {"city": "Rome", "rank": True},
     "createdBy": "u2"},
]
BOOKS = [
    {"_id": "b1", "authorId": "a1", "title": "Alpha", "genre": "novel", "pages": 300, "price": 9.5,
     "published": True, "createdBy": "u1"},
    {"_id": "b2", "authorId": "a1", "title": "Beta", "genre": "poetry", "pages": 80, "price": 5.0,
     "published": False, "createdBy": "u1"},
    {"_id": "b3", "authorId": "a1", "title": "Gamma", "genre": "novel", "pages": 120, "price": 12.25,
     "published": True, "createdBy": "u2"},
    {"_id": "b4", "authorId": "a2", "title": "Delta", "genre": "novel", "pages": 500, "price": 20.0,
     "published": True, "createdBy": "u2"},
    {"_id": "b5", "authorId": "a3", "title": "Epsilon", "genre": "essay", "pages": 150, "price": 7.75,
     "published": False, "createdBy": "u1"},
    {"_id": "b6", "authorId": "a3", "title": "Zeta", "genre": "novel", "pages": 220, "price": 11.0,
     "published": True, "createdBy": "u1"},
    {"_id": "b7", "authorId": "a4", "title": "Eta", "genre": "poetry", "pages": 90, "price": 4.5,
     "published": True, "createdBy": "u2"},
    {"_id": "b8", "authorId": "a5", "title": "Theta", "genre": "novel", "pages": 410, "price": 15.0,
     "published": False, "createdBy": "u1"},
]
REVIEWS = [
    {"_id": "r1", "bookId": "b1", "stars": 5, "text": "great"},
    {"_id": "r2", "bookId": "b1", "stars": 3, "text": "fine"},
    {"_id": "r3", "bookId": "b3", "stars": 4, "text": "good"},
    {"_id": "r4", "bookId": "b4", "stars": 2, "text": "meh"},
    {"_id": "r5", "bookId": "b6", "stars": 1, "text": "dull"},
    {"_id": "r6", "bookId": "b1", "stars": 4, "text": "warm"},
    {"_id": "r7", "bookId": "b8", "stars": 5, "text": "wow"},
]
AGENCIES = [
    {"_id": "g1", "name": "North", "city": "Oslo"},
    {"_id": "g2", "name": "East", "city": "Umea"},
]

DATA = {AUTHOR["collection"]: AUTHORS, BOOK["collection"]: BOOKS, REVIEW["collection"]: REVIEWS,
        AGENCY["collection"]: AGENCIES}
TABLES = [(AUTHOR, AUTHORS), (BOOK, BOOKS), (REVIEW, REVIEWS), (AGENCY, AGENCIES)]

OWNER = {"userId": "u1", "roles": ["reader"]}
EDITOR = {"userId": "e1", "roles": ["editor"]}
# Editors read novels only, and not their price or owner; reviews are open
# to everyone.
EDITOR_POLICY = {"grants": [
    {"role": "editor", "model": "Author", "actions": ["read"]},
    {"role": "editor", "model": "Book", "actions": ["read"], "condition": {"genre": "novel"},
     "readFields": ["authorId", "genre", "pages", "published", "title"]},
    {"role": "editor", "model": "Review", "actions": ["read"]},
    {"role": "editor", "model": "Agency", "actions": ["read"]},
]}


def library_registry():
    """A registry with the library models and the editors' policy."""
    reg = velmora_py.Registry()
    for model in MODELS:
        reg.register(model)
    reg.set_rbac(EDITOR_POLICY)
    return reg
