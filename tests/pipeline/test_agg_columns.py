"""Relation-aggregate computed columns: one lookup per selected column and
one $addFields, after sorting and paging, with the caller's permissions."""

import pytest

import velmora_py

from pipeline_shapes import MEMBER, NO_READ, join, let_array, let_plain, lookup, pipeline, same

COURSE = {
    "name": "Course",
    "collection": "courses",
    "fields": {"title": "string", "lessonIds": "array"},
    "relations": {
        "lessons": {"model": "Lesson", "foreignField": "courseId"},
        "picked": {"model": "Lesson", "localField": "lessonIds", "foreignField": "_id"},
        "hidden": {"model": "Lesson", "foreignField": "courseId", "read": ["admin"]},
        "ghosts": {"model": "Ghost"},
    },
    "computes": {
        "n": {"agg": {"$count": "lessons"}},
        "total": {"agg": {"$sum": "lessons.minutes"}},
        "mean": {"agg": {"$avg": "lessons.minutes"}},
        "least": {"agg": {"$min": "lessons.minutes"}},
        "most": {"agg": {"$max": "lessons.minutes"}},
        "best": {"agg": {"$max": "lessons.grade"}},
        "pickedN": {"agg": {"$count": "picked"}},
        "hiddenN": {"agg": {"$count": "hidden"}},
        "secretN": {"agg": {"$count": "lessons"}, "read": ["admin"]},
        "ghostN": {"agg": {"$count": "ghosts"}},
        "label": {"fn": True, "depends": ["title"]},
    },
}
LESSON = {
    "name": "Lesson",
    "collection": "lessons",
    "fields": {"minutes": "int", "courseId": "string", "grade": {"type": "int", "read": ["admin"]}},
}


@pytest.fixture
def courses(custom):
    return custom(COURSE, LESSON)


def agg_lookup(column, rows=()):
    match = {"$and": [join("courseId", "aggv"), *rows]} if rows else join("courseId", "aggv")
    return lookup("lessons", "aggv", let_plain("_id"), [{"$match": match}], "_" + column)


def arr(column):
    return {"$ifNull": ["$_" + column, []]}


def test_every_operator(courses):
    out = pipeline(courses, "Course(sort: $s, limit: $n) { title n total mean least most label }",
                   {"s": {"title": 1}, "n": 5})
    same(out, [
        {"$sort": {"title": 1}},
        {"$limit": 5},
        # one lookup per column, in column name order
        {"$lookup": {
            "as": "_least",
            "from": "lessons",
            "let": {"aggv": {"$ifNull": ["$_id", None]}},
            "pipeline": [{"$match": {"$expr": {"$eq": ["$courseId", "$$aggv"]}}}],
        }},
        agg_lookup("mean"),
        agg_lookup("most"),
        agg_lookup("n"),
        agg_lookup("total"),
        {"$addFields": {
            "least": {"$min": "$_least.minutes"},
            "mean": {"$avg": "$_mean.minutes"},
            "most": {"$max": "$_most.minutes"},
            "n": {"$size": {"$ifNull": ["$_n", []]}},
            "total": {"$cond": [{"$eq": [{"$size": {"$ifNull": ["$_total", []]}}, 0]}, None,
                                {"$sum": "$_total.minutes"}]},
        }},
    ])


@pytest.mark.parametrize("fields", ["{ n.sub }", "{ n n.sub n }"])
def test_a_path_below_the_column_selects_it(courses, fields):
    same(pipeline(courses, "Course " + fields), [agg_lookup("n"), {"$addFields": {"n": {"$size": arr("n")}}}])


@pytest.mark.parametrize("fields", ["", "{ title label nx }"])
def test_unselected_columns_build_nothing(courses, fields):
    assert pipeline(courses, "Course " + fields) == []


def test_array_local_field(courses):
    same(pipeline(courses, "Course { pickedN }"), [
        lookup("lessons", "aggv", let_array("lessonIds"), [{"$match": join("_id", "aggv", "$in")}], "_pickedN"),
        {"$addFields": {"pickedN": {"$size": arr("pickedN")}}},
    ])


def test_row_restrictions_of_the_target_are_pushed_down(reg):
    reg.set_rbac({"grants": [{"role": "member", "model": "Post", "actions": ["read"],
                              "condition": {"status": "published"}}]})
    rows = [{"createdBy": "u1"}, {"status": "published"}]
    expected = [
        lookup("posts", "aggv", let_plain("_id"), [{"$match": {"$and": [join("authorId", "aggv"), *rows]}}],
               "_likeSum"),
        {"$addFields": {"likeSum": {"$cond": [{"$eq": [{"$size": arr("likeSum")}, 0]}, None,
                                              {"$sum": "$_likeSum.likes"}]}}},
    ]
    same(pipeline(reg, "User { likeSum }", ctx=MEMBER), expected)
    reg.set_profile("text2query")
    same(pipeline(reg, "User { likeSum }", ctx=MEMBER), [{"$limit": 1000}, *expected])


@pytest.mark.parametrize(
    "column, ctx",
    [
        ("hiddenN", {"roles": ["member"]}),  # relation readable by admins only
        ("best", {"roles": ["member"]}),  # field readable by admins only
    ],
)
def test_aggregate_over_what_the_caller_may_not_read(courses, column, ctx):
    with pytest.raises(RuntimeError) as err:
        pipeline(courses, f"Course {{ {column} }}", ctx=ctx)
    assert str(err.value) == NO_READ
    assert len(pipeline(courses, f"Course {{ {column} }}", ctx={"roles": ["admin"]})) == 2
    assert len(pipeline(courses, f"Course {{ {column} }}")) == 2


def test_target_model_read_rules(custom):
    reg = custom(COURSE, {**LESSON, "read": ["staff"]})
    with pytest.raises(RuntimeError) as err:
        pipeline(reg, "Course { n }", ctx={"roles": ["member"]})
    assert str(err.value) == NO_READ
    assert len(pipeline(reg, "Course { n }", ctx={"roles": ["staff"]})) == 2


def test_rbac_on_the_target(courses):
    courses.set_rbac({"grants": [
        {"role": "writer", "model": "Lesson", "actions": ["write"]},
        {"role": "narrow", "model": "Lesson", "actions": ["read"], "readFields": ["courseId"]},
    ]})
    with pytest.raises(RuntimeError) as err:
        pipeline(courses, "Course { n }", ctx={"roles": ["writer"]})
    assert str(err.value) == "ERR_PERMISSION:RBAC:角色对 [Lesson] 无 [read] 权限"
    # The field overlay judges the aggregated field; a count needs none.
    with pytest.raises(RuntimeError) as err:
        pipeline(courses, "Course { total }", ctx={"roles": ["narrow"]})
    assert str(err.value) == NO_READ
    assert len(pipeline(courses, "Course { n }", ctx={"roles": ["narrow"]})) == 2


def test_unreadable_columns_are_skipped_silently(courses):
    member = {"roles": ["member"]}
    same(pipeline(courses, "Course { n secretN }", ctx=member),
         [agg_lookup("n"), {"$addFields": {"n": {"$size": arr("n")}}}])
    assert pipeline(courses, "Course { secretN }", ctx=member) == []
    assert len(pipeline(courses, "Course { secretN }", ctx={"roles": ["admin"]})) == 2
    # RBAC read fields narrow the computed columns too.
    courses.set_rbac({"grants": [{"role": "member", "model": "Course", "actions": ["read"],
                                  "readFields": ["title", "total"]}]})
    same(pipeline(courses, "Course { n total }", ctx=member)[0], agg_lookup("total"))
    assert len(pipeline(courses, "Course { n total }", ctx=member)) == 2


def test_aggregate_over_a_relation_to_an_unregistered_model(courses):
    with pytest.raises(RuntimeError) as err:
        pipeline(courses, "Course { ghostN }")
    assert str(err.value) == "Schema 未注册: Ghost"


AUCTION = {"name": "Auction", "collection": "auctions", "fields": {"title": "string"},
           "relations": {"bids": {"model": "Bid", "foreignField": "auctionId"}},
           "computes": {"top": {"agg": {"$max": "bids.amount"}}, "n": {"agg": {"$count": "bids"}}}}


def bid_model(read=None):
    model = {"name": "Bid", "collection": "bids",
             "fields": {"auctionId": "string", "amount": {"type": "int", "read": ["admin", "creator"]},
                        "createdBy": "string"}}
    return {**model, "read": read} if read else model


@pytest.mark.parametrize("bid_read, ctx, allowed", [
    # amount is readable on the caller's own bids only, and the lookup keeps everyone's
    (None, {"userId": "u2", "roles": ["member"]}, False),
    # the owner condition keeps only the caller's bids: its own values only
    (["creator"], {"userId": "u2", "roles": ["member"]}, True),
    (None, {"userId": "a1", "roles": ["admin"]}, True),
    (None, None, True),
])
def test_an_aggregate_over_an_owner_only_field_needs_every_row_readable(bid_read, ctx, allowed):
    reg = velmora_py.Registry()
    reg.register(AUCTION)
    reg.register(bid_model(bid_read))
    if allowed:
        stages = pipeline(reg, "Auction { top }", None, ctx)
        assert stages[-1] == {"$addFields": {"top": {"$max": "$_top.amount"}}}
    else:
        with pytest.raises(RuntimeError) as err:
            pipeline(reg, "Auction { top }", None, ctx)
        assert str(err.value) == NO_READ
    # a count reads no field of the bids
    assert pipeline(reg, "Auction { n }", None, ctx)[-1] == {"$addFields": {"n": {"$size": {"$ifNull": ["$_n", []]}}}}
