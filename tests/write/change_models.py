"""Models, documents and callers of the update and removal tests.

Post: authors write only their own posts ("creator"), admins any; "secret"
is for admins only. Memo: a Post whose archive cannot be written. Ticket: open rules, narrowed by the RBAC policy below:
agents change the red team's tickets, clerks only their own and only the
note. Comment: a relation of Post, for relation predicates."""
from sqlkit import table_name

POST = {
    "name": "Post",
    "collection": table_name("chg_posts"),
    "idPrefix": "p_",
    "read": ["admin", "author"],
    "write": ["admin", "creator"],
    "fields": {
        "_id": "string",
        "title": "string",
        "status": "string",
        "views": "int",
        "createdBy": "string",
        "secret": {"type": "string", "read": ["admin"], "write": ["admin"]},
    },
    "relations": {"comments": {"model": "Comment", "foreignField": "postId"}},
}
COMMENT = {"name": "Comment", "collection": table_name("chg_comments"), "timestamps": False,
           "fields": {"_id": "string", "postId": "string", "text": "string"}}
TICKET = {
    "name": "Ticket",
    "collection": table_name("chg_tickets"),
    "idPrefix": "t_",
    "timestamps": False,
    "fields": {"_id": "string", "team": "string", "status": "string", "note": "string", "createdBy": "string"},
}
POLICY = {
    "grants": [
        {"role": "agent", "model": "Ticket", "actions": ["read", "update", "remove"], "condition": {"team": "red"}},
        {"role": "clerk", "model": "Ticket", "actions": ["read", "update"], "ownerOnly": True,
         "writeFields": ["note"]},
    ],
}
# Its archive table is never created: archiving into it fails.
MEMO = {**POST, "name": "Memo", "collection": table_name("chg_memos"), "idPrefix": "m_", "relations": {}}
MODELS = (POST, COMMENT, TICKET, MEMO)


def archive(definition):
    """The definition of the archive the registry derives for a model."""
    return {**definition, "name": definition["name"] + "Deleted", "collection": definition["collection"] + "_deleted",
            "timestamps": True, "fields": {**definition["fields"], "deletedAt": "number"}}


ARCHIVES = tuple(archive(d) for d in MODELS if d is not MEMO)

AUTHOR = {"userId": "u1", "role": "author"}
OTHER_AUTHOR = {"userId": "u2", "role": "author"}
ADMIN = {"userId": "a1", "role": "admin"}
AGENT = {"userId": "g1", "role": "agent"}
CLERK = {"userId": "c1", "role": "clerk"}
SYSTEM = {"internal": True}

POSTS = [
    {"_id": "p_1", "title": "one", "status": "draft", "views": 1, "createdBy": "u1", "secret": "s1",
     "createdAt": 1, "updatedAt": 1},
    {"_id": "p_2", "title": "two", "status": "draft", "views": 2, "createdBy": "u2", "secret": "s2",
     "createdAt": 1, "updatedAt": 1},
    {"_id": "p_3", "title": "three", "status": "live", "views": 3, "createdBy": "u1", "createdAt": 1, "updatedAt": 1},
]
COMMENTS = [{"_id": "c_1", "postId": "p_1", "text": "hi"}]
TICKETS = [
    {"_id": "t_1", "team": "red", "status": "open", "note": "a", "createdBy": "c1"},
    {"_id": "t_2", "team": "blue", "status": "open", "note": "b", "createdBy": "c1"},
    {"_id": "t_3", "team": "red", "status": "shut", "note": "c", "createdBy": "c2"},
]
MEMOS = [{"_id": "m_1", "title": "memo", "createdBy": "u1", "createdAt": 1, "updatedAt": 1}]
DATA = {"Post": POSTS, "Comment": COMMENTS, "Ticket": TICKETS, "Memo": MEMOS}
