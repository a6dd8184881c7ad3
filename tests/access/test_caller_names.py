"""A caller may filter, sort and group only by what it may read: whatever a
caller-given condition, sort, group argument, relation condition or sort,
relation predicate or pass-through stage names is judged before anything is
planned. A caller that may not read a field learns nothing through it; the
system, exempt roles and callers that may read it plan as before."""
import pytest

from outcome import outcome_of
from staff_models import HR, NO_READ, OPS, SELF, STAFF, SYSTEM

PREDICATE = "predicate"  # plans, except where the entry point refuses relation predicates
WHOLE = "whole"  # names every field: only the system and exempt roles read them all


def predicate_outcome(entry):
    if entry == "plan_query_with_count":
        return ("query_with_count 暂不支持关系聚合谓词条件（§9.6）：total 无法与 items 保持一致，"
                "请改用 query 并在调用方自行统计")
    return None


ENTRIES = {
    "plan_query": lambda r, gql, params, ctx: r.plan_query(gql, params, ctx),
    "plan_query_one": lambda r, gql, params, ctx: r.plan_query_one(gql, params, ctx),
    "plan_query_with_count": lambda r, gql, params, ctx: r.plan_query_with_count(gql, params, ctx),
    "build_pipeline": lambda r, gql, params, ctx: r.build_pipeline(gql, params, ctx),
}

ROOT = "Person(condition: $c) { name }"
SORTED = "Person(sort: $s) { name }"
GROUPED = "Person(group: $g, having: $h, sort: $s) { n }"
COUNTED = {"n": {"$count": "*"}}
PASS = "Person(pipeline: $p, condition: $c)"
REVIEWS = "Person { name reviews(condition: $rc, sort: $rs) { text } }"

# (id, query, parameters, what a caller who may read the field gets: None
# when the query plans, else the message of a later refusal)
PROBES = [
    ("condition", ROOT, {"c": {"salary": {"$gt": 5000}}}, None),
    ("or", ROOT, {"c": {"$or": [{"name": "x"}, {"salary": 5000}]}}, None),
    ("nor inside and", ROOT, {"c": {"$and": [{"$nor": [{"salary": {"$lt": 1}}]}]}}, None),
    ("not", ROOT, {"c": {"salary": {"$not": {"$gt": 1}}}}, None),
    ("dotted path", ROOT, {"c": {"salary.x": 1}}, None),
    ("expr path", ROOT, {"c": {"$expr": {"$gt": ["$salary", 5000]}}}, None),
    ("expr root", ROOT, {"c": {"$expr": {"$gt": ["$$ROOT.salary", 5000]}}}, None),
    ("expr getField", ROOT, {"c": {"$expr": {"$gt": [{"$getField": "salary"}, 5000]}}}, None),
    # the whole document: hr may not read every diary either
    ("expr whole document", ROOT, {"c": {"$expr": {"$gt": [{"$size": {"$objectToArray": "$$ROOT"}}, 7]}}}, WHOLE),
    ("json schema", ROOT, {"c": {"$jsonSchema": {"properties": {"salary": {"minimum": 5000}}}}}, WHOLE),
    ("sort", SORTED, {"s": {"salary": 1}}, None),
    ("ordered sort", SORTED, {"s": [["name", 1], ["salary", -1]]}, None),
    ("sort through a relation", "Person(sort: $s) { name dept { title } }", {"s": {"dept.budget": 1}}, None),
    ("relation condition", REVIEWS, {"rc": {"score": {"$gt": 3}}}, None),
    ("relation condition or", REVIEWS, {"rc": {"$or": [{"text": "a"}, {"score": 1}]}}, None),
    ("relation sort", REVIEWS, {"rs": {"score": -1}}, None),
    ("ordered relation sort", REVIEWS, {"rs": [["text", 1], ["score", -1]]}, None),
    ("to-one relation condition", "Person { name dept(condition: $dc) { title } }", {"dc": {"budget": {"$lt": 10}}},
     None),
    ("group key", GROUPED, {"g": {"by": ["salary"], "agg": COUNTED}}, None),
    ("group aggregate", GROUPED, {"g": {"by": ["name"], "agg": {"n": {"$max": "salary"}}}}, None),
    ("group key through a relation", GROUPED, {"g": {"by": ["dept.budget"], "agg": COUNTED}}, None),
    ("having", GROUPED, {"g": {"by": ["salary"], "agg": COUNTED}, "h": {"salary": {"$gt": 1}}}, None),
    ("group sorted by a key", GROUPED, {"g": {"by": ["salary"], "agg": COUNTED}, "s": {"salary": 1}}, None),
    ("group ordered by a key", GROUPED, {"g": {"by": ["salary"], "agg": COUNTED}, "s": [["n", 1], ["salary", 1]]},
     None),
    # A grouped sort on a field that is no key is refused further on.
    ("group sorted by a field", GROUPED, {"g": {"by": ["name"], "agg": COUNTED}, "s": {"salary": 1}},
     "$sort 键 \"salary\" 不在 $group 的 by 键 / agg 别名域内"),
    ("predicate", ROOT, {"c": {"reviews": {"score": 5}}}, PREDICATE),
    ("predicate shorthand", ROOT, {"c": {"reviews": {"$max": {"$of": "score", "$gt": 4}}}}, PREDICATE),
    ("predicate main agg", ROOT, {"c": {"reviews": {"agg": {"m": {"$max": "score"}}, "having": {"m": {"$gt": 4}}}}},
     PREDICATE),
    ("predicate main filter", ROOT,
     {"c": {"reviews": {"filter": {"score": 5}, "agg": {"n": {"$count": "*"}}, "having": {"n": {"$gt": 0}}}}},
     PREDICATE),
    ("predicate negated", ROOT, {"c": {"$not": {"reviews": {"score": 5}}}}, PREDICATE),
    ("pass-through match", PASS, {"p": [{"$match": {"salary": {"$gt": 1}}}]}, None),
    ("pass-through sort", PASS, {"p": [{"$sort": {"salary": 1}}, {"$limit": 1}]}, None),
    ("pass-through ordered sort", PASS, {"p": [{"$sort": [["name", 1], ["salary", 1]]}]}, None),
    ("pass-through group", PASS, {"p": [{"$group": {"_id": "$salary"}}]}, None),
    ("pass-through accumulator", PASS, {"p": [{"$group": {"_id": None, "m": {"$max": "$salary"}}}]}, None),
    ("pass-through facet", PASS, {"p": [{"$facet": {"a": [{"$sort": {"name": 1}}], "b": [{"$sort": {"salary": 1}}]}}]},
     None),
    ("pass-through condition", PASS, {"p": [], "c": {"salary": 1}}, None),
]


def expected_for(ctx, outcome, entry):
    if outcome == WHOLE:
        return NO_READ if ctx is HR else None
    return predicate_outcome(entry) if outcome == PREDICATE else outcome


@pytest.mark.parametrize("entry", ENTRIES)
@pytest.mark.parametrize("gql, params, later", [p[1:] for p in PROBES], ids=[p[0] for p in PROBES])
def test_a_hidden_field_cannot_be_named(reg, entry, gql, params, later):
    plan = ENTRIES[entry]
    assert outcome_of(lambda: plan(reg, gql, params, STAFF)) == NO_READ
    # the same query by the system, an exempt role and a reader of the field
    for ctx in (SYSTEM, OPS, HR):
        assert outcome_of(lambda: plan(reg, gql, params, ctx)) == expected_for(ctx, later, entry), ctx


# What staff may read stays usable: the same channels over readable fields.
READABLE = [
    ("condition", ROOT, {"c": {"$or": [{"name": "x"}, {"_id": "p1"}, {"address.city": "Oslo"}]}}, None),
    ("expr", ROOT, {"c": {"$expr": {"$eq": ["$name", "$$ROOT.name"]}}}, None),
    ("sort", SORTED, {"s": {"name": 1, "_id": -1}}, None),
    ("ordered sort", SORTED, {"s": [["_id", -1], ["name", 1]]}, None),
    ("sort through a relation", "Person(sort: $s) { name dept { title } }", {"s": {"dept.title": 1}}, None),
    ("relation condition and sort", REVIEWS, {"rc": {"text": "a"}, "rs": {"text": 1}}, None),
    ("group", GROUPED, {"g": {"by": ["name", "dept.title"], "agg": COUNTED}, "h": {"dept.title": "x"},
                        "s": {"dept.title": 1, "n": -1}}, None),
    # An alias is the query's own name, whatever field it resembles.
    ("alias named like a hidden field", "Person(group: $g, having: $h, sort: $s) { name salary }",
     {"g": {"by": ["name"], "agg": {"salary": {"$count": "*"}}}, "h": {"salary": {"$gt": 1}}, "s": {"salary": -1}},
     None),
    ("predicate", ROOT, {"c": {"reviews": {"text": "a"}}}, PREDICATE),
    ("pass-through", PASS, {"p": [{"$match": {"name": "x"}}, {"$group": {"_id": "$name", "n": {"$sum": 1}}},
                                  {"$sort": {"n": -1}}]}, None),
]


@pytest.mark.parametrize("entry", ENTRIES)
@pytest.mark.parametrize("gql, params, later", [p[1:] for p in READABLE], ids=[p[0] for p in READABLE])
def test_readable_fields_stay_usable(reg, entry, gql, params, later):
    assert outcome_of(lambda: ENTRIES[entry](reg, gql, params, STAFF)) == expected_for(STAFF, later, entry)


@pytest.mark.parametrize("call", [
    lambda r, ctx: r.plan_count("Person", {"salary": {"$gte": 5000}}, ctx),
    lambda r, ctx: r.plan_count("Person", {"$or": [{"name": "x"}, {"salary": 1}]}, ctx),
    lambda r, ctx: r.plan_exists("Person", {"salary": {"$gte": 5000}}, ctx=ctx),
    lambda r, ctx: r.plan_exists("Person", {"$expr": {"$gt": ["$salary", 1]}}, None, ctx),
], ids=["count", "count or", "exists", "exists expr"])
def test_counts_and_existence_cannot_name_a_hidden_field(reg, call):
    assert outcome_of(lambda: call(reg, STAFF)) == NO_READ
    for ctx in (SYSTEM, OPS, HR, None):
        assert outcome_of(lambda: call(reg, ctx)) is None


@pytest.mark.parametrize("params", [
    {"c": {"diary": "x"}},
    {"c": {"$expr": {"$eq": ["$diary", "x"]}}},
])
def test_an_owner_only_field_counts_only_where_every_row_is_the_callers_own(reg, params):
    # Staff read every person by role: the diary is readable on their own
    # rows only, so filtering by it would speak of other people's diaries.
    assert outcome_of(lambda: reg.plan_query(ROOT, params, STAFF)) == NO_READ
    # A guest reads people only as their owner: every row it gets is its own.
    plan = reg.plan_query(ROOT, params, SELF)
    assert plan["commands"][0]["filter"] == {"$and": [params["c"], {"createdBy": "p1"}]}


POLICY = {"grants": [{"role": "staff", "model": "Person", "actions": ["read"], "condition": {"deptId": "d1"},
                      "readFields": ["name", "address"]}]}


def test_the_policy_read_fields_decide_too(reg):
    reg.set_rbac(POLICY)
    for params in ({"c": {"deptId": "d1"}}, {"c": {"nickname": "x"}}, {"c": {"createdBy": "s1"}}):
        assert outcome_of(lambda: reg.plan_query(ROOT, params, STAFF)) == NO_READ, params
    # a name the schema does not declare is the policy's to open; without a
    # narrowing policy it is usable as before
    reg.set_rbac(None)
    assert reg.plan_query(ROOT, {"c": {"nickname": "x"}}, STAFF)["commands"][0]["filter"] == {"nickname": "x"}


def test_aliases_stay_usable_when_the_policy_lists_the_readable_fields(reg):
    reg.set_rbac(POLICY)
    params = {"g": {"by": ["address.city"], "agg": {"n": {"$count": "*"}}}, "h": {"n": {"$gt": 1}}, "s": {"n": -1}}
    (cmd,) = reg.plan_query(GROUPED, params, STAFF)["commands"]
    assert cmd["pipeline"][:3] == [{"$match": {"deptId": "d1"}}, {"$group": {"_id": "$address.city", "n": {"$sum": 1}}},
                                   {"$match": {"n": {"$gt": 1}}}]
    params["g"]["by"] = ["deptId"]
    assert outcome_of(lambda: reg.plan_query(GROUPED, params, STAFF)) == NO_READ


def test_conditions_the_planner_adds_are_not_judged(reg):
    # The row condition names deptId, which staff may not read under the
    # policy, and the owner condition names createdBy: neither is the
    # caller's, so both are merged as before.
    reg.set_rbac(POLICY)
    plan = reg.plan_query(ROOT, {"c": {"name": "x"}}, STAFF)
    assert plan["commands"][0]["filter"] == {"$and": [{"name": "x"}, {"deptId": "d1"}]}
    count = reg.plan_query_with_count(ROOT, {"c": {"address.city": "Oslo"}}, STAFF)
    assert count["countCommand"]["filter"] == {"$and": [{"address.city": "Oslo"}, {"deptId": "d1"}]}
    assert reg.plan_count("Person", None, SELF)["filter"] == {"$and": [{}, {"createdBy": "p1"}]}


# Notes are for hr only; an employee's boss is a relation only hr may follow.
NOTE = {"name": "Note", "collection": "notes", "timestamps": False, "read": ["hr"],
        "fields": {"_id": "string", "employeeId": "string", "text": "string"}}
EMPLOYEE = {
    "name": "Employee", "collection": "employees", "timestamps": False,
    "fields": {"_id": "string", "name": "string", "bossId": "string"},
    "relations": {"notes": {"model": "Note", "foreignField": "employeeId"},
                  "boss": {"model": "Person", "type": "one", "localField": "bossId", "foreignField": "_id",
                           "read": ["hr"]}},
}


@pytest.mark.parametrize("params, for_hr", [
    # the model behind "notes" is closed to staff
    ({"c": {"notes": {"text": "a"}}}, None),
    ({"s": {"notes.text": 1}}, None),
    # the relation "boss" itself is
    ({"c": {"boss": {"name": "a"}}}, None),
    ({"s": {"boss.name": 1}}, None),
])
def test_a_relation_path_needs_the_relation_and_its_model_readable(reg, params, for_hr):
    reg.register(NOTE)
    reg.register(EMPLOYEE)
    gql = "Employee(condition: $c, sort: $s) { name }"
    assert outcome_of(lambda: reg.plan_query(gql, params, STAFF)) == NO_READ
    assert outcome_of(lambda: reg.plan_query(gql, params, HR)) == for_hr
