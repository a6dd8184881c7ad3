"""The context rules, read permissions on the model and on every selected
relation, and route overrides on every command of a plan."""

import pytest

import velmora_py

from query_shapes import ADMIN, NO_CONTEXT, NO_READ, ORDER, OWNER, SYSTEM, T2Q_NEEDS_CONTEXT, T2Q_ROUTE, cmd

PARSE_ERROR = "ERR_GQL_PARSE:期望 p(}) 但已到达末尾"


def raises(message, fn, *args):
    with pytest.raises(RuntimeError) as err:
        fn(*args)
    assert str(err.value) == message


@pytest.mark.parametrize("method", ["plan_query", "plan_query_one", "plan_query_with_count"])
def test_context_enforcement(reg, method):
    reg.set_require_context(True)
    plan = getattr(reg, method)
    raises(NO_CONTEXT, plan, "Customer { name }")
    raises(NO_CONTEXT, plan, "Customer { name }", {"page": 1}, None)
    assert plan("Customer { name }", None, SYSTEM)["collection"] == "customers"
    # the profile's own demand comes second
    reg.set_profile("text2query")
    raises(NO_CONTEXT, plan, "Customer { name }")
    reg.set_require_context(False)
    raises(T2Q_NEEDS_CONTEXT, plan, "Customer { name }")
    assert plan("Customer { name }", None, OWNER)["collection"] == "customers"


def test_context_rules_come_before_the_model_lookup(reg):
    reg.set_require_context(True)
    raises(NO_CONTEXT, reg.plan_query, "Nobody { name }")
    raises(NO_CONTEXT, reg.plan_query_one, "Nobody { name }")
    # the count plan looks its model up first
    raises("Schema 未注册: Nobody", reg.plan_query_with_count, "Nobody { name }")
    # counting and existence checks do not demand a context
    assert reg.plan_count("Customer")["filter"] == {}
    assert reg.plan_exists("Customer")["kind"] == "findOne"


@pytest.mark.parametrize("method", ["plan_query", "plan_query_one", "plan_query_with_count"])
def test_parse_errors_and_unknown_models(reg, method):
    raises(PARSE_ERROR, getattr(reg, method), "Order {")
    raises("Schema 未注册: Nobody", getattr(reg, method), "Nobody { name }", None, OWNER)


def test_model_read_rules(reg):
    reg.set_unconfigured_policy("closed")
    # Line declares no read rule: closed to ordinary callers, open to the
    # system and to calls without a context
    raises(NO_READ, reg.plan_query, "Line { sku }", None, OWNER)
    assert reg.plan_query("Line { sku }", None, SYSTEM)["mode"] == "aggregate"
    assert reg.plan_query("Line { sku }")["mode"] == "aggregate"
    reg.set_exempt_roles(["buyer"])
    assert reg.plan_query("Line { sku }", None, OWNER)["mode"] == "aggregate"


def test_rbac_read_decision(reg):
    reg.set_rbac({"mode": "enforce", "roles": {"buyer": {}},
                  "grants": [{"role": "buyer", "model": "Order", "actions": ["read"]}]})
    raises("ERR_PERMISSION:RBAC:角色对 [Customer] 无 [read] 权限", reg.plan_query, "Customer { name }", None, OWNER)
    # through a relation, and through the relation an asynchronous column
    # needs, whose target the policy leaves unread
    raises("ERR_PERMISSION:RBAC:角色对 [Customer] 无 [read] 权限", reg.plan_query,
           "Order(condition: $c) { status customer { name } }", {"c": {}}, OWNER)
    raises("ERR_PERMISSION:RBAC:角色对 [Line] 无 [read] 权限", reg.plan_query, "Order { status }", None, OWNER)
    reg.set_rbac({"mode": "enforce", "roles": {"buyer": {}},
                  "grants": [{"role": "buyer", "model": "*", "actions": ["read"]}]})
    assert reg.plan_query("Order { status customer { name } }", None, OWNER)["mode"] == "aggregate"


@pytest.mark.parametrize("gql, ctx, message", [
    # audits are for admins
    ("Order { status audits { text } }", OWNER, NO_READ),
    ("Customer { name orders { status audits { text } } }", OWNER, NO_READ),
    # a readable relation whose target is not registered
    ("Order { status ghost { text } }", OWNER, "Schema 未注册: Ghost"),
    ("Order { status ghost { text } }", None, "Schema 未注册: Ghost"),
    ("Order { status nope { text } }", OWNER, '关系 "nope" 未在 schema "Order" 中定义'),
])
def test_selected_relations_must_be_readable(reg, gql, ctx, message):
    raises(message, reg.plan_query, gql, None, ctx)


def test_readable_relations_plan(reg):
    for ctx in (ADMIN, SYSTEM, None):
        assert reg.plan_query("Customer { name orders { status audits { text } } }", None, ctx)["mode"] == "aggregate"


def test_relation_target_read_rules_are_checked_at_every_depth(reg):
    reg.register({"name": "Audit", "collection": "audits", "read": ["auditor"], "timestamps": False,
                  "fields": {"orderId": "string", "text": "string"}})
    reg.register({**ORDER, "relations": {
        "audits": {"model": "Audit", "foreignField": "orderId"},
        "lines": {"model": "Line", "foreignField": "orderId"}}})
    raises(NO_READ, reg.plan_query, "Customer { orders { audits { text } } }", None, OWNER)
    auditor = {"userId": "x", "roles": ["auditor"]}
    assert reg.plan_query("Customer { orders { audits { text } } }", None, auditor)["mode"] == "aggregate"


ROUTE = {"source": "replica", "namespace": "tenant7"}


def routed(command):
    return {**command, "source": "replica", "namespace": "tenant7"}


def test_route_override_reaches_every_command(reg):
    find = reg.plan_query("Customer(condition: $c) { name }", {"c": {"tier": "x"}}, ADMIN, ROUTE)
    assert find["commands"] == [routed(cmd("find", "customers", filter={"tier": "x"},
                                           projection={"_id": 1, "name": 1}))]
    two_phase = reg.plan_query("Order(limit: $n) { status }", {"n": 2}, ADMIN, ROUTE)
    assert two_phase["mode"] == "two_phase"
    assert [(c["source"], c["namespace"]) for c in two_phase["commands"]] == [("replica", "tenant7")] * 2
    counted = reg.plan_query_with_count("Customer { name }", {"page": 0}, ADMIN, 3, ROUTE)
    assert counted["countCommand"] == routed(cmd("countDocuments", "customers", filter={}))
    assert counted["commands"][0]["source"] == "replica"
    assert reg.plan_count("Customer", None, ADMIN, ROUTE) == routed(cmd("countDocuments", "customers", filter={}))
    assert reg.plan_exists("Customer", {"tier": "x"}, ROUTE) == routed(
        cmd("findOne", "customers", filter={"tier": "x"}, projection={"_id": 1}))


# Arguments, relations and sort keys named "kind" and "collection": data that
# looks like a command must come back untouched; only the commands are routed.
JOB = {"name": "Job", "collection": "jobs", "timestamps": False,
       "fields": {"kind": "string", "collection": "string", "title": "string", "parent": "string"},
       "relations": {"kind": {"model": "Job", "foreignField": "parent"},
                     "collection": {"model": "Job", "foreignField": "parent"}}}
JOB_QUERY = "Job(sort: $s, limit: $n) { title kind { title } collection { kind } }"
JOB_PARAMS = {"n": 2, "s": {"kind": 1, "collection": -1}}


@pytest.mark.parametrize("method", ["plan_query", "plan_query_with_count"])
def test_route_override_leaves_lookalike_data_alone(method):
    jobs = velmora_py.Registry()
    jobs.register(JOB)
    plan = getattr(jobs, method)
    extra = (None,) if method == "plan_query_with_count" else ()
    plain = plan(JOB_QUERY, JOB_PARAMS, None, *extra)
    routed_plan = plan(JOB_QUERY, JOB_PARAMS, None, *extra, ROUTE)
    assert plain["mode"] == "two_phase"
    assert plain["sort"] == {"$sort": {"kind": 1, "collection": -1}}
    assert plain["postprocess"]["ast"]["relations"]["kind"] == {"fields": ["title"], "params": {}, "relations": {}}
    commands = ["commands", "countCommand"] if extra else ["commands"]
    assert {k: v for k, v in routed_plan.items() if k not in commands} == \
        {k: v for k, v in plain.items() if k not in commands}
    assert routed_plan["commands"] == [routed(c) for c in plain["commands"]]
    if extra:
        assert routed_plan["countCommand"] == routed(plain["countCommand"])
    # the post-processing tree still reads as a query tree
    found = [{"_id": "j1", "title": "t", "kind": [{"_id": "j2", "title": "x"}],
              "collection": [{"_id": "j3", "kind": "y", "title": "z"}]}]
    assert jobs.prepare_query(routed_plan["postprocess"], found) == {
        "fnRefs": [], "items": [{"_id": "j1", "title": "t", "kind": [{"title": "x"}], "collection": [{"kind": "y"}]}]}


@pytest.mark.parametrize("override, source, namespace", [
    ({"namespace": None}, "pg", None),
    ({"source": "other"}, "other", "shop"),
    ({"source": 5}, "pg", "shop"),
    ({}, "pg", "shop"),
    ([], "pg", "shop"),
    (None, "pg", "shop"),
])
def test_route_override_values(reg, override, source, namespace):
    plan = reg.plan_query_one("Tag { label }", None, None, override)
    assert [(c["source"], c["namespace"]) for c in plan["commands"]] == [(source, namespace)]


def test_route_override_is_refused_in_text2query_after_planning(t2q):
    for call in (lambda o: t2q.plan_query("Tag { label }", None, ADMIN, o),
                 lambda o: t2q.plan_query_one("Tag { label }", None, ADMIN, o),
                 lambda o: t2q.plan_query_with_count("Tag { label }", None, ADMIN, None, o),
                 lambda o: t2q.plan_count("Tag", None, ADMIN, o),
                 lambda o: t2q.plan_exists("Tag", None, o)):
        raises(T2Q_ROUTE, call, {"source": "x"})
        assert call(None)["collection"] == "tags"
    # a planning error wins over the refusal
    raises(PARSE_ERROR, t2q.plan_query, "Order {", None, ADMIN, {"source": "x"})
    raises(NO_READ, t2q.plan_query, "Order { audits { text } }", None, OWNER, {"source": "x"})
