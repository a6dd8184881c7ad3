"""Pass-through pipelines on SQL: each stage means what its place in the
pipeline gives it. After a $project that drops or rewrites a field, a stage
naming that field is refused (a dropped field is missing in the document
database, its column would still answer); what the statement can express
matches the oracle.

The attacker table runs on SQLite, PostgreSQL and MariaDB over two copies of
the memos that differ only in the hidden diary: whatever a probe gets back
(documents or a refusal) must be the same on both, so it learns nothing of
the diary.
"""
import pytest

import velmora_py
from plan_kit import fetch_oracle, run_sql
from sqlkit import BACKENDS, loaded_tables, table_name

READ = ["staff", "creator"]
FIELDS = {"_id": "string", "title": "string", "rank": "int", "diary": {"type": "string", "read": ["creator"]},
          "meta": "object", "createdBy": "string"}
MEMO_A = {"name": "PosMemo", "collection": table_name("pos_memos_a"), "read": READ, "timestamps": False,
          "fields": FIELDS}
MEMO_B = {**MEMO_A, "collection": table_name("pos_memos_b")}
STAFF = {"userId": "s9", "roles": ["staff"]}


def memos(diaries):
    return [{"_id": f"m{i}", "title": t, "rank": r, "diary": d, "meta": {"a": r % 2}, "createdBy": "u1"}
            for i, (t, r, d) in enumerate(zip("abcd", [3, 1, 4, 2], diaries), 1)]


# The same memos with other diaries: only the hidden field differs.
DATA = {MEMO_A["collection"]: memos(["d1", "x9", "d3", "a0"]), MEMO_B["collection"]: memos(["zz", "d1", "", "d1"])}
# The guard's projection: what staff may read.
SHOWN = {"$project": {"_id": 1, "createdBy": 1, "meta": 1, "rank": 1, "title": 1}}


def reshaped(stage, field):
    what = {"$match": "过滤", "$sort": "排序"}[stage]
    return (f"SQL 后端无法翻译 {'$match 中的字段' if stage == '$match' else '$sort 字段'} \"{field}\"："
            f"之前的阶段已去掉或改写它，存储列不是管道此处的值，拒绝按存储列{what}")


def computed(member):
    return f"SQL 后端无法翻译 $project 的计算成员 \"{member}\"：SQL 只按存储列选择字段，拒绝返回缺少该成员的文档"


def dropped_before_group(field):
    return f"SQL 后端无法翻译 $group 字段 \"{field}\"：$group 之前的 $project 已去掉它"


NO_READ = "ERR_PERMISSION:无访问权限"
ORACLE = "oracle"  # the translation's documents must be the oracle's

# Pipelines as they reach the translation after the guard's projection (a
# host that builds them itself, or a planner check that let one through).
RAW = {
    "match_hidden": ([SHOWN, {"$match": {"diary": "d1"}}], reshaped("$match", "diary")),
    "match_hidden_missing": ([SHOWN, {"$match": {"diary": {"$exists": False}}}], reshaped("$match", "diary")),
    "pattern_on_hidden": ([SHOWN, {"$match": {"$or": [{"rank": 9}, {"diary": {"$regex": "^d"}}]}}],
                          reshaped("$match", "diary")),
    "sort_hidden": ([SHOWN, {"$sort": {"diary": -1}}, {"$limit": 1}], reshaped("$sort", "diary")),
    "group_on_hidden": ([SHOWN, {"$group": {"_id": "$diary", "n": {"$sum": 1}}}], dropped_before_group("diary")),
    "max_of_hidden": ([SHOWN, {"$group": {"_id": None, "m": {"$max": "$diary"}}}], dropped_before_group("diary")),
    "renamed_into_shown": ([SHOWN, {"$project": {"title": "$diary"}}, {"$match": {"title": "d1"}}],
                           computed("title")),
    "excluded_then_matched": ([{"$project": {"diary": 0}}, {"$match": {"diary": None}}], reshaped("$match", "diary")),
    "path_below_dropped": ([{"$project": {"title": 1}}, {"$match": {"meta.a": 1}}], reshaped("$match", "meta.a")),
    "part_of_an_object": ([{"$project": {"meta.a": 1}}, {"$sort": {"meta": 1}}], reshaped("$sort", "meta")),
    "sort_after_narrowing": ([{"$project": {"title": 1}}, {"$sort": {"rank": 1}}], reshaped("$sort", "rank")),
    # What the statement can express runs, and gives the oracle's documents.
    "included_again_stays_missing": ([SHOWN, {"$project": {"diary": 1, "title": 1}}], ORACLE),
    "kept_fields": ([SHOWN, {"$match": {"rank": {"$gt": 1}}}, {"$sort": {"rank": -1}}, {"$project": {"title": 1}}],
                    ORACLE),
    "exclusion_keeps_the_rest": ([{"$project": {"diary": 0}}, {"$match": {"meta.a": 1}}, {"$sort": {"title": -1}}],
                                 ORACLE),
    "group_on_shown": ([SHOWN, {"$group": {"_id": "$meta.a", "n": {"$sum": 1}}}, {"$sort": {"_id": 1}}], ORACLE),
}

# Host pipelines a staff caller passes through the planner.
HOST = {
    "match_hidden": ([{"$match": {"diary": "d1"}}], NO_READ),
    "sort_hidden": ([{"$sort": {"diary": 1}}], NO_READ),
    "expr_on_hidden": ([{"$match": {"$expr": {"$gt": ["$diary", "c"]}}}], NO_READ),
    "renamed_then_matched": ([{"$project": {"title": "$diary"}}, {"$match": {"title": "d1"}}], computed("title")),
    "renamed_then_sorted": ([{"$project": {"x": "$diary"}}, {"$sort": {"x": 1}}], computed("x")),
    "narrowed_then_sorted": ([{"$project": {"title": 1}}, {"$sort": {"rank": 1}}], reshaped("$sort", "rank")),
    "plain": ([{"$match": {"rank": {"$gte": 2}}}, {"$sort": {"rank": -1}}], ORACLE),
}


def registry(model):
    reg = velmora_py.Registry()
    reg.register(model)
    return reg


@pytest.fixture(scope="module")
def tables(databases):
    return loaded_tables(databases, (MEMO_A, DATA[MEMO_A["collection"]]), (MEMO_B, DATA[MEMO_B["collection"]]))


def command(model, pipeline):
    return {"kind": "aggregate", "collection": model["collection"], "source": "default", "pipeline": pipeline}


def outcome(reg, db, cmd):
    """The documents a command gives on SQL, or the refusal."""
    try:
        return run_sql(reg, db, cmd)[1]
    except RuntimeError as err:
        return str(err)


def plan_outcome(reg, db, pipeline):
    try:
        (cmd,) = reg.plan_query("PosMemo(pipeline: $p)", {"p": pipeline}, STAFF)["commands"]
    except RuntimeError as err:
        return None, str(err)
    return cmd, outcome(reg, db, cmd)


def unordered(docs):
    return sorted(docs, key=repr) if isinstance(docs, list) else docs


def oracle_docs(oracle, model, cmd):
    (docs,) = fetch_oracle(registry(model), oracle, DATA, [{"mode": "aggregate", "commands": [cmd]}])
    return docs


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("name", list(RAW))
def test_a_stage_after_a_projection_means_what_its_place_gives_it(tables, oracle, backend, name):
    pipeline, want = RAW[name]
    db = tables(backend)
    got = {}
    for model in (MEMO_A, MEMO_B):
        cmd = command(model, pipeline)
        got[model["name"] + model["collection"]] = docs = outcome(registry(model), db, cmd)
        if want == ORACLE:
            assert isinstance(docs, list), docs
            assert unordered(docs) == unordered(oracle_docs(oracle, model, cmd))
        else:
            assert docs == want
    # The diary differs between the two tables; nothing else does.
    assert len({repr(unordered(v)) for v in got.values()}) == 1


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("name", list(HOST))
def test_a_staff_probe_through_a_pass_through_pipeline_learns_nothing(tables, oracle, backend, name):
    pipeline, want = HOST[name]
    db = tables(backend)
    got = []
    for model in (MEMO_A, MEMO_B):
        cmd, docs = plan_outcome(registry(model), db, pipeline)
        if want == ORACLE:
            assert isinstance(docs, list), docs
            assert docs == oracle_docs(oracle, model, cmd)
            assert all("diary" not in d for d in docs)
        else:
            assert docs == want
        got.append(docs)
    assert got[0] == got[1]


def test_the_oracle_sees_the_stages_in_order(oracle):
    """The oracle's own reading of two pipelines the translation refuses: a
    field a projection dropped is missing, so a match on it finds nothing
    and a test for its absence finds everything."""
    for pipeline, ids in (([SHOWN, {"$match": {"diary": "d1"}}], []),
                          ([{"$project": {"diary": 0}}, {"$match": {"diary": None}}], ["m1", "m2", "m3", "m4"])):
        docs = oracle_docs(oracle, MEMO_A, command(MEMO_A, pipeline))
        assert sorted(d["_id"] for d in docs) == ids


NOTE = {"name": "PosNote", "collection": table_name("pos_notes"), "timestamps": False,
        "fields": {"_id": "string", "rank": "int", "text": "string"}}
RANKED = {**MEMO_A, "relations": {"notes": {"model": "PosNote", "localField": "rank", "foreignField": "rank"}}}
NOTES_LOOKUP = {"$lookup": {"from": NOTE["collection"], "localField": "rank", "foreignField": "rank", "as": "notes"}}


@pytest.mark.parametrize("pipeline, error", [
    ([{"$project": {"title": 1}}, NOTES_LOOKUP],
     "SQL 后端无法翻译 $lookup notes：之前的阶段已去掉或改写本地字段 \"rank\"，连接条件不再是存储列"),
    ([{"$project": {"rank": 0}}, NOTES_LOOKUP],
     "SQL 后端无法翻译 $lookup notes：之前的阶段已去掉或改写本地字段 \"rank\"，连接条件不再是存储列"),
    # The join's output replaces a field of that name: its column is not it.
    ([NOTES_LOOKUP, {"$match": {"notes": {"$size": 0}}}],
     "SQL 后端无法翻译字段 \"notes\" 的过滤条件（复杂 JSON 或未声明字段）：拒绝静默丢弃后返回全表"),
    ([{"$project": {"title": 1, "rank": 1}}, NOTES_LOOKUP], None),
])
def test_a_join_needs_its_local_field_as_stored(pipeline, error):
    reg = velmora_py.Registry()
    reg.register(RANKED)
    reg.register(NOTE)
    cmd = command(RANKED, pipeline)
    if error is None:
        assert " LEFT JOIN " in reg.dialect_translate("postgres", cmd)["stmts"][0]["text"]
        return
    with pytest.raises(RuntimeError) as err:
        reg.dialect_translate("postgres", cmd)
    assert str(err.value) == error
