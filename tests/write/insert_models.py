"""Models and callers of the insert-planning tests."""
# Owner rule on both lists, prefixed ids, timestamps (the default), a field
# only admins may set, nested defaults and one synchronous computed column.
NOTE = {
    "name": "Note",
    "collection": "notes",
    "idPrefix": "nt_",
    "read": ["admin", "creator"],
    "write": ["admin", "creator"],
    "fields": {
        "title": "string",
        "body": "string",
        "stars": {"type": "int", "default": 3},
        "pinned": {"type": "boolean", "write": ["admin"]},
        "meta": {"type": "object", "fields": {"lang": {"type": "string", "default": "zh"}}},
        "createdBy": "string",
    },
    "computes": {"headline": {"type": "string", "fn": True, "depends": ["title", "stars"]}},
}
# The database numbers the documents.
COUNTER = {"name": "Counter", "timestamps": False,
           "fields": {"_id": {"type": "int", "strategy": "autoincrement"}, "n": "int"}}
# No id prefix: every document must bring its own id.
BARE = {"name": "Bare", "timestamps": False, "fields": {"label": "string"}}
# No owner rule and no rule lists at all.
OPEN = {"name": "Open", "idPrefix": "op_", "timestamps": False, "fields": {"a": "string", "createdBy": "string"}}

OWNER = {"userId": "u1", "role": "author"}
ADMIN = {"userId": "a1", "role": "admin"}
SYSTEM = {"internal": True}


def headline(doc):
    return f"{doc['title']}*{doc['stars']}"

