"""An example host: registers a small blog model set and shows what the
planner decides for two different callers."""

import velmora_py

MODELS = [
    {
        "name": "User",
        "collection": "users",
        "fields": {
            "_id": "string",
            "name": "string",
            "email": {"type": "string", "read": ["admin", "creator"]},
            "role": {"type": "string", "write": ["admin"]},
        },
        "relations": {"posts": {"model": "Post", "type": "many", "localField": "_id", "foreignField": "authorId"}},
        "read": ["admin", "member"],
        "write": ["admin"],
    },
    {
        "name": "Post",
        "collection": "posts",
        "idPrefix": "post_",
        "fields": {
            "_id": "string",
            "title": {"type": "string", "required": True},
            "body": "string",
            "authorId": "string",
            "status": {"type": "string", "default": "draft"},
            "views": "int",
        },
        "relations": {
            "author": {"model": "User", "type": "one", "localField": "authorId", "foreignField": "_id"},
            "comments": {"model": "Comment", "type": "many", "localField": "_id", "foreignField": "postId"},
        },
        "computes": {
            "summary": {"fn": True, "type": "string", "depends": ["body"]},
            "commentCount": {"agg": {"$count": "comments"}, "type": "int"},
        },
        "read": ["admin", "member"],
        "write": ["admin", "creator"],
    },
    {
        "name": "Comment",
        "collection": "comments",
        "fields": {"_id": "string", "postId": "string", "text": "string", "flagged": {"type": "boolean", "read": ["admin"]}},
        "read": ["admin", "creator"],
        "write": ["admin", "creator"],
    },
]

CALLERS = {
    "admin ada": {"userId": "u_ada", "roles": ["admin"]},
    "member max": {"userId": "u_max", "role": "member"},
}


def show_registry(reg):
    print("Registered schemas (registration order):")
    for name in reg.list():
        print(f"  {name}")
    print()


def show_caller(reg, label, ctx):
    print(f"== {label}: {ctx}")
    for model in ("User", "Post", "Comment", "PostDeleted"):
        read = reg.can_read(model, ctx)
        write = reg.can_write(model, ctx)
        print(f"  {model:<12} read={read!s:<5} write={write!s:<5}", end="")
        if reg.should_inject_owner(model, ctx):
            print(f"  owner-narrowed: {reg.merge_owner_condition(model, ctx, {'status': 'published'})}", end="")
        print()
        print(f"    readable fields:   {reg.readable_fields(model, ctx)}")
        print(f"    writable fields:   {reg.writable_fields(model, ctx)}")
    print(f"  Post relations readable: {reg.readable_relations('Post', ctx)}")
    print(f"  Post computes readable:  {reg.readable_computes('Post', ctx)}")
    data = {"title": "Hello", "role": "admin", "unknown": 1, "_id": "u_1"}
    print(f"  User data kept on write: {reg.filter_writable_data('User', ctx, data)}")
    print()


def main():
    reg = velmora_py.Registry()
    for model in MODELS:
        reg.register(model)
    show_registry(reg)
    for label, ctx in CALLERS.items():
        show_caller(reg, label, ctx)


if __name__ == "__main__":
    main()
