"""Times plan_query on a typical and a wide query, plan_update and plan_remove
(a caller of any document, and an owner's second call with the probed
document) and, in the same run, a bare Registry.has call as the floor of any
method call."""

import pipeline as models  # the model set and queries of bench/pipeline.py

POST = {"name": "Post", "idPrefix": "p_", "read": ["admin", "author"], "write": ["admin", "creator"],
        "fields": {"title": "string", "status": "string", "views": "int", "createdBy": "string",
                   "secret": {"type": "string", "read": ["admin"], "write": ["admin"]}}}
ADMIN = {"userId": "a1", "role": "admin"}
OWNER = {"userId": "u1", "role": "author"}
PROBED = {"_id": "p_1", "createdBy": "u1"}
CONDITION = {"_id": "p_1", "status": "draft"}
DATA = {"$set": {"title": "new", "secret": "s"}, "$inc": {"views": 1}}


def main():
    reg = models.registry()
    reg.register(POST)
    timings = [
        ("plan_query, typical query:", models.per_call(
            lambda: reg.plan_query(models.TYPICAL, models.TYPICAL_PARAMS, models.CTX), 2000)),
        ("plan_query, wide query:   ", models.per_call(
            lambda: reg.plan_query(models.WIDE, models.WIDE_PARAMS, models.CTX), 500)),
        ("plan_update, any document:", models.per_call(
            lambda: reg.plan_update("Post", CONDITION, DATA, None, 7, ADMIN), 5000)),
        ("plan_update, probed owner:", models.per_call(
            lambda: reg.plan_update("Post", CONDITION, DATA, None, 7, OWNER, True, PROBED), 5000)),
        ("plan_remove, any document:", models.per_call(lambda: reg.plan_remove("Post", CONDITION, ADMIN), 5000)),
        ("plan_remove, probed owner:", models.per_call(
            lambda: reg.plan_remove("Post", CONDITION, OWNER, True, PROBED), 5000)),
    ]
    floor = models.per_call(lambda: reg.has("Order"), 20000)
    for label, seconds in timings:
        print(f"{label} {1 / seconds:10.0f} plans/s ({seconds * 1e6:7.1f} us, {seconds / floor:6.1f}x a bare call)")
    print(f"Registry.has (call floor):  {1 / floor:10.0f} calls/s ({floor * 1e6:7.3f} us)")


if __name__ == "__main__":
    main()
