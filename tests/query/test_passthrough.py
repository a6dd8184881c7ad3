"""A pipeline handed through by the host: the caller's access condition runs
before every host stage, the query's own condition keeps the override-or-
append rule, and no field the caller may not read leaves the plan."""

import json
import re

import pytest

from host_road import fetch, query
from query_shapes import ADMIN, OWNER, SALES, SALES_POLICY, SYSTEM, cmd, same

# Memos are read by staff, and by anyone else as their owner; a diary entry
# only by the memo's owner.
MEMO = {
    "name": "Memo",
    "collection": "memos",
    "read": ["staff", "creator"],
    "timestamps": False,
    "fields": {"_id": "string", "title": "string", "rank": "int", "diary": {"type": "string", "read": ["creator"]},
               "region": "string", "createdBy": "string"},
}
STAFF = {"userId": "s9", "roles": ["staff"]}
OTHER = {"userId": "u2", "roles": ["buyer"]}
MEMOS = {"memos": [
    {"_id": "m1", "title": "a", "rank": 1, "diary": "d1", "region": "eu", "createdBy": "u2"},
    {"_id": "m2", "title": "b", "rank": 2, "diary": "d2", "region": "us", "createdBy": "u1"},
    {"_id": "m3", "title": "c", "rank": 3, "diary": "d3", "region": "eu", "createdBy": "u2"},
    {"_id": "m4", "title": "d", "rank": 4, "diary": "d4", "region": "eu", "createdBy": "u1"},
]}
OWNER_MATCH = {"$match": {"createdBy": "u1"}}


@pytest.fixture
def memo(reg):
    reg.register(MEMO)
    return reg


def stages(reg, gql, params, ctx):
    plan = reg.plan_query(gql, params, ctx)
    assert (plan["mode"], plan["postprocess"], plan["sort"], len(plan["commands"])) == ("aggregate", None, None, 1)
    return plan["commands"][0]["pipeline"]


@pytest.mark.parametrize("host, params, expected", [
    # the host's own $match is kept; the query's condition replaces it
    ([{"$match": {"rank": {"$gt": 1}}}, {"$limit": 5}], {},
     [OWNER_MATCH, {"$match": {"rank": {"$gt": 1}}}, {"$limit": 5}]),
    ([{"$match": {"rank": {"$gt": 1}}}, {"$limit": 5}], {"c": {"title": "b"}},
     [OWNER_MATCH, {"$match": {"title": "b"}}, {"$limit": 5}]),
    # after a $limit the owner condition would filter the wrong rows
    ([{"$sort": {"rank": -1}}, {"$limit": 1}], {}, [OWNER_MATCH, {"$sort": {"rank": -1}}, {"$limit": 1}]),
    # without a $match of its own the condition is appended, after the host's stages
    ([{"$sort": {"rank": -1}}, {"$limit": 1}], {"c": {"title": "b"}},
     [OWNER_MATCH, {"$sort": {"rank": -1}}, {"$limit": 1}, {"$match": {"title": "b"}}]),
    # a host stage that sets createdBy cannot widen what the owner sees
    ([{"$addFields": {"createdBy": "u1"}}], {}, [OWNER_MATCH, {"$addFields": {"createdBy": "u1"}}]),
])
def test_owner_condition_comes_before_the_host_stages(memo, host, params, expected):
    got = stages(memo, "Memo(pipeline: $p, condition: $c)", {"p": host, **params}, OWNER)
    same(got, expected)


@pytest.mark.parametrize("host, ids", [
    # the first memo by rank is another owner's: filtered after the $limit,
    # nothing would come back
    ([{"$sort": {"rank": 1}}, {"$limit": 1}], ["m2"]),
    ([{"$addFields": {"createdBy": "u1"}}, {"$sort": {"rank": 1}}], ["m2", "m4"]),
    ([{"$match": {"region": "us"}}], ["m2"]),
])
def test_owner_sees_their_own_memos_only(memo, oracle, host, ids):
    docs = query(memo, oracle, MEMOS, "Memo(pipeline: $p)", {"p": host}, OWNER)
    assert [d["_id"] for d in docs] == ids
    # the owner may read their diary: nothing is hidden from them
    assert all("diary" in d for d in docs)


def test_rbac_row_condition_comes_before_the_host_stages(memo, oracle):
    memo.set_rbac({"grants": [{"role": "staff", "model": "Memo", "actions": ["read"], "condition": {"region": "eu"}}]})
    host = [{"$sort": {"rank": -1}}, {"$limit": 2}]
    got = stages(memo, "Memo(pipeline: $p) { title }", {"p": host}, STAFF)
    kept = {"$project": {"_id": 1, "createdBy": 1, "rank": 1, "region": 1, "title": 1}}
    same(got, [{"$match": {"region": "eu"}}, kept, *host, {"$project": {"_id": 1, "title": 1}}])
    docs = query(memo, oracle, MEMOS, "Memo(pipeline: $p) { title }", {"p": host}, STAFF)
    assert docs == [{"_id": "m4", "title": "d"}, {"_id": "m3", "title": "c"}]


@pytest.mark.parametrize("ctx", [None, SYSTEM])
def test_callers_without_narrowing_get_the_host_pipeline_as_it_is(memo, ctx):
    host = [{"$match": {"rank": 1}}, {"$limit": 5}]
    assert stages(memo, "Memo(pipeline: $p, condition: $c, limit: $n)", {"p": host, "c": {"rank": 2}, "n": 9},
                  ctx) == [{"$match": {"rank": 2}}, {"$limit": 9}]


HOSTILE = [{"$addFields": {"title": "$diary", "copy": "$$ROOT"}}, {"$group": {"_id": "$diary", "n": {"$sum": 1}}}]


@pytest.mark.parametrize("host", [[{"$sort": {"rank": 1}}], [HOSTILE[0]]])
def test_hidden_fields_never_reach_the_host_stages(memo, oracle, host):
    # Staff read memos by role: the diary is the owner's only and nothing
    # re-checks documents after a pass-through plan, so it is cut before the
    # host's stages and left out of the final projection.
    got = stages(memo, "Memo(pipeline: $p)", {"p": host}, STAFF)
    readable = {"_id": 1, "createdBy": 1, "rank": 1, "region": 1, "title": 1}
    same(got, [{"$project": readable}, *host, {"$project": readable}])
    docs = query(memo, oracle, MEMOS, "Memo(pipeline: $p)", {"p": host}, STAFF)
    assert sorted(d["_id"] for d in docs) == ["m1", "m2", "m3", "m4"]
    assert all(set(doc) <= set(readable) for doc in docs)
    assert not re.search(r'"d\d"', json.dumps(docs))


def test_a_group_on_a_hidden_field_is_refused(memo, oracle):
    # Staff may not read every diary: grouping by it is refused outright
    # (the diary would be cut before the stage anyway).
    with pytest.raises(RuntimeError) as err:
        memo.plan_query("Memo(pipeline: $p)", {"p": [HOSTILE[1]]}, STAFF)
    assert str(err.value) == "ERR_PERMISSION:无访问权限"
    by_region = [{"$group": {"_id": "$region", "n": {"$sum": 1}}}, {"$sort": {"_id": 1}}]
    docs = query(memo, oracle, MEMOS, "Memo(pipeline: $p)", {"p": by_region}, STAFF)
    assert docs == [{"_id": "eu"}, {"_id": "us"}]


@pytest.mark.parametrize("gql, projection, admin", [
    ("Order(pipeline: $p) { status note }", {"_id": 1, "status": 1},
     [{"$project": {"_id": 1, "note": 1, "status": 1}}]),
    ("Order(pipeline: $p) { note }", {"_id": 1}, [{"$project": {"_id": 1, "note": 1}}]),
    # whole documents: every field the owner may read
    ("Order(pipeline: $p)", {"_id": 1, "address": 1, "createdBy": 1, "customerId": 1, "region": 1, "status": 1,
                             "total": 1}, []),
])
def test_selected_hidden_fields_leave_the_projection(reg, gql, projection, admin):
    readable = {"_id": 1, "address": 1, "createdBy": 1, "customerId": 1, "region": 1, "status": 1, "total": 1}
    same(stages(reg, gql, {"p": []}, OWNER), [OWNER_MATCH, {"$project": readable}, {"$project": projection}])
    # an admin reads every field: the plain pass-through plan
    same(stages(reg, gql, {"p": []}, ADMIN), admin)


def test_rbac_read_fields_narrow_a_pass_through_plan(reg):
    reg.set_rbac(SALES_POLICY)
    got = stages(reg, "Order(pipeline: $p) { status total note address }", {"p": [{"$limit": 2}]}, SALES)
    narrowed = {"_id": 1, "customerId": 1, "region": 1, "status": 1, "total": 1}
    same(got, [{"$match": {"region": "eu"}}, {"$project": narrowed}, {"$limit": 2},
               {"$project": {"_id": 1, "status": 1, "total": 1}}])


def test_members_the_policy_does_not_list_never_reach_the_host_stages(memo, oracle):
    # The owner reads every declared field of its own memos and the policy
    # lists them all; a member the schema does not declare is not listed,
    # and is cut like a hidden field.
    memo.set_rbac({"grants": [{"role": "buyer", "model": "Memo", "actions": ["read"],
                               "readFields": ["title", "rank", "diary", "region", "createdBy"]}]})
    declared = {"_id": 1, "createdBy": 1, "diary": 1, "rank": 1, "region": 1, "title": 1}
    same(stages(memo, "Memo(pipeline: $p)", {"p": []}, OWNER), [OWNER_MATCH, {"$project": declared},
                                                                 {"$project": declared}])
    extra = {"memos": [{**MEMOS["memos"][1], "salary": 9}]}
    assert query(memo, oracle, extra, "Memo(pipeline: $p)", {"p": []}, OWNER) == [
        {"_id": "m2", "createdBy": "u1", "diary": "d2", "rank": 2, "region": "us", "title": "b"}]


def test_a_pipeline_value_that_is_not_an_array_is_no_pipeline(reg):
    # The regular path runs, so the plan is the regular plan in every way:
    # owner condition merged, dependencies injected, post-processing given.
    plain = reg.plan_query_one("Customer(condition: $c) { name }", {"c": {"tier": "gold"}}, OWNER)
    for value in ({"$match": {}}, "text", 3):
        assert reg.plan_query_one("Customer(condition: $c, pipeline: $p) { name }",
                                  {"c": {"tier": "gold"}, "p": value}, OWNER)["commands"] == plain["commands"]
    assert plain["commands"][0]["pipeline"] == [
        {"$match": {"$and": [{"tier": "gold"}, {"createdBy": "u1"}]}}, {"$limit": 1},
        {"$project": {"_id": 1, "name": 1}}]


def test_pass_through_plan_shape(reg):
    host = [{"$match": {"status": "open"}}, {"$limit": 3}]
    # plan_query_one forces no limit on a pass-through pipeline
    same(reg.plan_query_one("Tag(pipeline: $p) { label nothing }", {"p": host}, ADMIN), {
        "collection": "tags",
        "commands": [{"collection": "tags", "kind": "aggregate", "namespace": "shop", "source": "pg",
                      "pipeline": [*host, {"$project": {"_id": 1, "label": 1}}]}],
        "mode": "aggregate",
        "postprocess": None,
        "sort": None,
    })
    # the host's stages are checked like any aggregate's
    with pytest.raises(RuntimeError, match=r"^聚合阶段 \$out（写副作用）被拒绝：不允许在查询/聚合中写落盘$"):
        reg.plan_query("Tag(pipeline: $p)", {"p": [{"$out": "x"}]})


def test_pass_through_with_a_relation_is_refused(reg):
    with pytest.raises(RuntimeError) as err:
        reg.plan_query("Order(pipeline: $p) { status customer { name } }", {"p": []}, ADMIN)
    assert str(err.value) == "`$pipeline` 直通模式不支持关系字段 [customer]（自定义 pipeline 与关系下推不能并用）"


def test_pass_through_is_refused_in_text2query(t2q):
    with pytest.raises(RuntimeError) as err:
        t2q.plan_query("Tag(pipeline: $p)", {"p": []}, ADMIN)
    assert str(err.value) == "ERR_TEXT2QUERY:text2query 档禁用 [$pipeline 直通]（功能收缩）"


def test_count_of_a_pass_through_query_still_counts_what_the_caller_may_read(memo):
    plan = memo.plan_query_with_count("Memo(pipeline: $p, condition: $c)", {"p": [], "c": {"rank": 2}}, OWNER)
    assert plan["countCommand"] == cmd("countDocuments", "memos", filter={"$and": [{"rank": 2}, {"createdBy": "u1"}]})
    assert plan["commands"][0]["pipeline"] == [OWNER_MATCH, {"$match": {"rank": 2}}]


def test_other_owners_memos_stay_out_with_any_host_pipeline(memo, oracle):
    plan = memo.plan_query("Memo(pipeline: $p)", {"p": [{"$addFields": {"createdBy": "u2"}}]}, OTHER)
    assert sorted(d["_id"] for d in fetch(memo, oracle, MEMOS, plan)) == ["m1", "m3"]


LOOKUP = {"$lookup": {"from": "customers", "pipeline": [], "as": "title"}}
FOREIGN_READS = [
    ([LOOKUP], "$lookup"),
    ([{"$unionWith": {"coll": "customers"}}], "$unionWith"),
    ([{"$graphLookup": {"from": "memos", "startWith": "$_id", "connectFromField": "_id",
                        "connectToField": "parent", "as": "tree"}}], "$graphLookup"),
    # nested in a branch of a $facet, or in the pipeline of a lookup of the same collection
    ([{"$match": {"rank": 1}}, {"$facet": {"a": [{"$limit": 1}], "b": [LOOKUP]}}], "$lookup"),
    ([{"$lookup": {"from": "memos", "as": "x", "pipeline": [{"$unionWith": "customers"}]}}], "$lookup"),
]


@pytest.mark.parametrize("host, stage", FOREIGN_READS)
@pytest.mark.parametrize("ctx", [OWNER, STAFF])
def test_stages_reading_other_collections_are_refused_for_a_caller(memo, host, stage, ctx):
    # another collection's rows and hidden fields would otherwise reach the
    # caller past that model's own read rules
    with pytest.raises(RuntimeError) as err:
        memo.plan_query("Memo(pipeline: $p)", {"p": host}, ctx)
    assert str(err.value) == (f"聚合阶段 {stage}（读取其他集合）被拒绝：直通 pipeline 不能绕过其他模型的访问控制"
                              "（仅系统调用与豁免角色可读取其他集合）")
    with pytest.raises(RuntimeError):
        memo.plan_query_with_count("Memo(pipeline: $p)", {"p": host}, ctx)


@pytest.mark.parametrize("ctx", [None, SYSTEM, STAFF])
def test_trusted_calls_may_read_other_collections(memo, ctx):
    # staff is exempt here: exempt roles read every model anyway
    memo.set_exempt_roles(["staff"])
    host = FOREIGN_READS[3][0]
    assert stages(memo, "Memo(pipeline: $p)", {"p": host}, ctx) == host


def test_relation_predicate_in_a_pass_through_condition_is_refused(reg):
    with pytest.raises(RuntimeError) as err:
        reg.plan_query("Order(pipeline: $p, condition: $c) { status }",
                       {"p": [], "c": {"$or": [{"status": "new"}, {"lines": {"qty": 2}}]}}, ADMIN)
    assert str(err.value) == "`$pipeline` 直通模式不支持关系聚合谓词 \"lines\"（拒绝静默忽略该条件）"
