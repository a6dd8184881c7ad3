"""The "aggregate" command on SQL: the statement texts of the stage patterns,
the caveats it reports and every stage it refuses."""
import pytest

from sqlkit import BACKENDS, table_name

WRITER = {"name": "Writer", "collection": "writers", "timestamps": False,
          "fields": {"_id": "string", "name": "string", "flag": "boolean"}}
PET = {"name": "Pet", "collection": "pets", "namespace": "zoo", "timestamps": False,
       "fields": {"_id": "string", "ownerId": "string", "name": "string", "weight": "number", "info": "object"}}
PERSON = {
    "name": "Person",
    "collection": "people",
    "timestamps": False,
    "fields": {"_id": "string", "name": "string", "age": "int", "a": "int", "b": "int", "meta": "object",
               "tags": "array", "writerId": "string"},
    "relations": {
        "writer": {"model": "Writer", "type": "one", "localField": "writerId", "foreignField": "_id"},
        "pets": {"model": "Pet", "foreignField": "ownerId"},
        "pals": {"model": "Person", "localField": "tags", "foreignField": "_id"},
    },
    "computes": {"petCount": {"agg": {"$count": "pets"}}, "petWeight": {"agg": {"$sum": "pets.weight"}},
                 "avgWeight": {"agg": {"$avg": "pets.weight"}}, "heaviest": {"agg": {"$max": "pets.info"}},
                 "label": {"fn": True}},
}
# A relation to a model nobody registered, and a field whose name is a
# join's column alias.
LONELY = {"name": "Lonely", "collection": "lonely", "timestamps": False,
          "fields": {"_id": "string", "pets_0_name": "string"},
          "relations": {"ghosts": {"model": "Ghost", "foreignField": "lonelyId"},
                        "pets": {"model": "Pet", "foreignField": "ownerId"}},
          "computes": {"ghostCount": {"agg": {"$count": "ghosts"}}}}
AGE = {"$project": {"_id": 1, "age": 1}}


def age_and(*relations):
    return {"$project": {"_id": 1, "age": 1, **{r: 1 for r in relations}}}
HEAD = 'SELECT t."_id", t."age", t.__present AS __present FROM "people" t'
PETS = '"zoo"."pets"'
# A joined row's key list comes last: it restores the row's null fields.
PETS_COLUMNS = ('r0."_id" AS "pets_0__id", r0."info" AS "pets_0_info", r0."name" AS "pets_0_name", '
                'r0."ownerId" AS "pets_0_ownerId", r0."weight" AS "pets_0_weight", r0.__present AS "pets_0___present"')


@pytest.fixture
def people(reg):
    for model in (WRITER, PET, PERSON, LONELY):
        reg.register(model)
    return reg


def agg(pipeline, collection="people"):
    return {"kind": "aggregate", "collection": collection, "source": "default", "pipeline": pipeline}


def translated(reg, pipeline, backend="sqlite"):
    out = reg.dialect_translate(backend, agg(pipeline))
    (stmt,) = out["stmts"]
    return stmt, out["warnings"], out["unsupported"]


def text(reg, pipeline, backend="sqlite"):
    stmt, warnings, unsupported = translated(reg, pipeline, backend)
    assert (warnings, unsupported) == ([], [])
    return stmt["text"], stmt["params"]


def refused(reg, pipeline, backend="sqlite"):
    with pytest.raises(RuntimeError) as err:
        reg.dialect_translate(backend, agg(pipeline))
    return str(err.value)


def lookup(as_, frm, pipeline=None, **extra):
    value = {"as": as_, "from": frm, **extra}
    if pipeline is not None:
        value["pipeline"] = pipeline
    return {"$lookup": value}


def correlate(foreign, var):
    return {"$match": {"$expr": {"$eq": ["$" + foreign, "$$" + var]}}}


@pytest.mark.parametrize(("backend", "expected"), [
    ("sqlite", 'SELECT t."_id", t."a", t."age", t."b", t."meta", t."name", t."tags", t."writerId", '
               't.__present AS __present FROM "people" t WHERE t."age" > ? '
               'ORDER BY t."age" DESC, t."_id" ASC LIMIT ? OFFSET ?'),
    ("postgres", 'SELECT t."_id", t."a", t."age", t."b", t."meta", t."name", t."tags", t."writerId", '
                 't.__present AS __present FROM "people" t WHERE t."age" > $1 '
                 'ORDER BY t."age" DESC NULLS LAST, t."_id" ASC LIMIT $2 OFFSET $3'),
    ("mysql", 'SELECT t.`_id`, t.`a`, t.`age`, t.`b`, t.`meta`, t.`name`, t.`tags`, t.`writerId`, '
              't.__present AS __present FROM `people` t WHERE t.`age` > ? '
              'ORDER BY t.`age` DESC, t.`_id` ASC LIMIT ? OFFSET ?'),
])
def test_filter_sort_and_page_in_one_select(people, backend, expected):
    stmt, warnings, unsupported = translated(people, [
        {"$match": {"age": {"$gt": 3}}}, {"$sort": {"age": -1}}, {"$skip": 10}, {"$limit": 5}], backend)
    assert (stmt["text"], stmt["params"], warnings, unsupported) == (expected, [3, 5, 10], [], [])
    assert stmt["isWrite"] is False and stmt["returning"] == []
    assert stmt["rowShape"]["present"] == "__present"
    assert [(c["alias"], c["path"], c["json"]) for c in stmt["rowShape"]["columns"]] == [
        ("_id", ["_id"], False), ("a", ["a"], False), ("age", ["age"], False), ("b", ["b"], False),
        ("meta", ["meta"], True), ("name", ["name"], False), ("tags", ["tags"], True),
        ("writerId", ["writerId"], False)]


@pytest.mark.parametrize(("stages", "order"), [
    # Keys apply in byte order, not in the order they were written.
    ([{"$sort": {"b": 1, "a": -1}}], ' ORDER BY t."a" DESC, t."b" ASC, t."_id" ASC'),
    # "_id" among the keys is its own tie-breaker.
    ([{"$sort": {"_id": -1, "age": 1}}], ' ORDER BY t."_id" DESC, t."age" ASC'),
    # A later $sort orders the documents anew: its keys lead.
    ([{"$sort": {"a": 1, "b": 1}}, {"$sort": {"b": -1}}], ' ORDER BY t."b" DESC, t."a" ASC, t."_id" ASC'),
    # A list of pairs applies in its own order; -1.0 is -1.
    ([{"$sort": [["b", 1], ["a", -1.0]]}], ' ORDER BY t."b" ASC, t."a" DESC, t."_id" ASC'),
    ([{"$sort": [["a", 1]]}, {"$sort": [["b", -1], ["age", 1]]}],
     ' ORDER BY t."b" DESC, t."age" ASC, t."a" ASC, t."_id" ASC'),
    # No sort and no paging: no order at all.
    ([{"$match": {"a": 1}}], ' WHERE t."a" = ?'),
])
def test_order_by(people, stages, order):
    sql, _ = text(people, [*stages, AGE])
    assert sql == HEAD + order


@pytest.mark.parametrize(("stages", "tail", "params"), [
    ([{"$skip": 2}, {"$limit": 5}], " LIMIT ? OFFSET ?", [5, 2]),
    # The stages run in order: five documents, of which the first two are skipped.
    ([{"$limit": 5}, {"$skip": 2}], " LIMIT ? OFFSET ?", [3, 2]),
    ([{"$skip": 1}, {"$skip": 2}], " LIMIT -1 OFFSET ?", [3]),
    ([{"$limit": 5}, {"$limit": 3}, {"$limit": 4}], " LIMIT ?", [3]),
    ([{"$limit": 2}, {"$skip": 5}], " LIMIT ? OFFSET ?", [0, 5]),
    ([{"$limit": 4.0}], " LIMIT ?", [4]),
    ([{"$limit": 2**64 - 1}], " LIMIT ?", [2**63 - 1]),
    ([{"$skip": 0}], None, []),
])
def test_paging_stages_compose(people, stages, tail, params):
    # Pages are taken in "_id" order when nothing else orders them.
    expected = HEAD if tail is None else HEAD + ' ORDER BY t."_id" ASC' + tail
    assert text(people, [*stages, AGE]) == (expected, params)


@pytest.mark.parametrize(("stage", "shown"), [
    ({"$limit": -5}, "-5"), ({"$skip": -1}, "-1"), ({"$limit": 2.5}, "2.5"), ({"$limit": "10"}, '"10"'),
    ({"$skip": None}, "null"), ({"$limit": True}, "true"),
])
def test_paging_counts_that_are_no_counts_are_refused(people, stage, shown):
    (op,) = stage
    assert refused(people, [stage]) == f"{op} 的取值 {shown} 不是非负整数：SQL 后端拒绝静默忽略或改写分页"


def test_paging_composition_returns_the_pipeline_documents(databases, reg, oracle):
    people = {**PERSON, "collection": table_name("compose"), "relations": {}, "computes": {}}
    reg.register(people)
    docs = [{"_id": f"p{i}", "age": i} for i in range(8)]
    pipelines = [[{"$sort": {"age": -1}}, {"$limit": 5}, {"$skip": 2}],
                 [{"$skip": 1}, {"$limit": 6}, {"$skip": 2}, {"$limit": 2}],
                 [{"$sort": {"age": 1}}, {"$skip": 3}, {"$skip": 3}]]
    cmds = [agg(p, people["collection"]) for p in pipelines]
    expected = oracle({people["collection"]: docs}, cmds)
    for backend in BACKENDS:
        db = databases(backend)
        db.create_model(people)
        db.load(people, docs)
        for cmd, want in zip(cmds, expected):
            stmt = reg.dialect_translate(backend, cmd)["stmts"][0]
            got = reg.restore_rows(stmt["rowShape"], db.rows(stmt))
            assert [d["_id"] for d in got] == [d["_id"] for d in want], (backend, cmd)


UNSORTABLE = "$sort 字段 {} 无法映射到有效列（未知字段 / object·array 字段 / 无对应 $lookup），未下推排序"


def unsortable(field):
    return {"code": "sortField", "field": field, "reason": "$sort 字段无法映射到有效列，需 Host 侧兜底排序"}


def test_keys_that_name_no_column_are_left_to_the_host(people):
    # A whole object or array, an undeclared name, a relation, a relation
    # that is not joined, a computed column, a path under a scalar field.
    keys = ["meta", "tags", "nope", "pets", "pets.name", "petCount", "name.first"]
    stmt, warnings, unsupported = translated(people, [{"$sort": {k: 1 for k in keys}}, {"$sort": {"a": 1}}, AGE])
    assert stmt["text"] == HEAD + ' ORDER BY t."a" ASC, t."_id" ASC'
    ordered = sorted(keys)
    assert warnings == [UNSORTABLE.format(k) for k in ordered]
    assert unsupported == [unsortable(k) for k in ordered]


def test_a_path_inside_an_object_sorts_by_type_then_value(people):
    # One rank per JSON type in the document database's order, then the
    # value of each type; only one of them is not null in a row.
    of = "t.\"meta\", '$.a.b'"
    order = (f"(CASE WHEN json_type({of}) IS NULL OR json_type({of}) = 'null' THEN 0 "
             f"WHEN json_type({of}) IN ('integer', 'real') THEN 1 WHEN json_type({of}) IN ('text') THEN 2 "
             f"WHEN json_type({of}) IN ('true', 'false') THEN 4 ELSE 3 END) DESC, "
             f"(CASE WHEN json_type({of}) IN ('integer', 'real') THEN json_extract({of}) END) DESC, "
             f"(CASE WHEN json_type({of}) IN ('text') THEN json_extract({of}) END) DESC, "
             f"(CASE WHEN json_type({of}) IN ('true', 'false') THEN json_extract({of}) END) DESC")
    sql, _ = text(people, [{"$sort": {"meta.a.b": -1}}, AGE])
    assert sql == HEAD + " ORDER BY " + order + ', t."_id" ASC'


def test_pets_join(people):
    sql, params = text(people, [lookup("pets", "pets", [correlate("ownerId", "rel__id")]), age_and("pets")])
    assert (sql, params) == (
        f'SELECT t."_id", t."age", {PETS_COLUMNS}, t.__present AS __present FROM "people" t '
        f'LEFT JOIN {PETS} r0 ON r0."ownerId" = t."_id" ORDER BY t."_id" ASC, r0."_id" ASC', [])


def test_join_row_shape(people):
    stmt, _, _ = translated(people, [lookup("writer", "writers"), {"$unwind": {"path": "$writer",
                                                                                "preserveNullAndEmptyArrays": True}},
                                     age_and("writer")])
    assert stmt["text"] == (
        'SELECT t."_id", t."age", r0."_id" AS "writer_0__id", r0."flag" AS "writer_0_flag", '
        'r0."name" AS "writer_0_name", r0.__present AS "writer_0___present", t.__present AS __present '
        'FROM "people" t LEFT JOIN "writers" r0 ON r0."_id" = t."writerId" ORDER BY t."_id" ASC, r0."_id" ASC')
    cols = {c["alias"]: c for c in stmt["rowShape"]["columns"]}
    assert {k: (c["path"], c["ones"], c["one"], c["isArray"], c["bool"]) for k, c in cols.items()
            if k.startswith("writer")} == {
        "writer_0__id": (["writer", "_id"], [True], True, True, False),
        "writer_0_flag": (["writer", "flag"], [True], True, True, True),
        "writer_0_name": (["writer", "name"], [True], True, True, False),
        "writer_0___present": (["writer", "__present"], [True], True, True, False)}


@pytest.mark.parametrize(("sub", "window"), [
    ([{"$limit": 3}], 'WHERE w."__rn" <= 3'),
    ([{"$skip": 2}, {"$limit": 3}], 'WHERE w."__rn" > 2 AND w."__rn" <= 5'),
    ([{"$skip": 2}], 'WHERE w."__rn" > 2'),
    ([{"$limit": 3}, {"$skip": 1}], 'WHERE w."__rn" > 1 AND w."__rn" <= 3'),
])
def test_paged_relation_is_a_window(people, sub, window):
    sql, params = text(people, [lookup("pets", "pets", [correlate("ownerId", "rel__id"),
                                                        {"$sort": {"weight": -1}}, *sub]), age_and("pets")])
    assert sql == (
        f'SELECT t."_id", t."age", {PETS_COLUMNS}, t.__present AS __present FROM "people" t '
        'LEFT JOIN (SELECT * FROM (SELECT c.*, ROW_NUMBER() OVER (PARTITION BY c."ownerId" '
        f'ORDER BY c."weight" DESC, c."_id" ASC) AS "__rn" FROM {PETS} c) w {window}) r0 '
        'ON r0."ownerId" = t."_id" ORDER BY t."_id" ASC, r0."__rn" ASC')
    assert params == []


def test_window_condition_and_parameter_order(people):
    # Parameters follow the text: join conditions, aggregate conditions,
    # WHERE, then LIMIT/OFFSET.
    pipeline = [
        {"$match": {"name": "x"}},
        lookup("writer", "writers", [{"$match": {"$and": [{"$expr": {"$eq": ["$_id", "$$rel_writerId"]}},
                                                          {"flag": True}]}}]),
        lookup("pets", "pets", [{"$match": {"$and": [{"$expr": {"$eq": ["$ownerId", "$$rel__id"]}},
                                                     {"name": "rex"}]}},
                                {"$sort": {"name": 1}}, {"$limit": 2}]),
        lookup("_petCount", "pets", [{"$match": {"$and": [{"$expr": {"$eq": ["$ownerId", "$$aggv"]}},
                                                          {"weight": {"$gt": 1}}]}}]),
        {"$sort": {"age": 1}}, {"$skip": 4}, {"$limit": 3},
        {"$addFields": {"petCount": {"$size": {"$ifNull": ["$_petCount", []]}}}},
        {"$project": {"_id": 1, "age": 1, "pets": 1, "petCount": 1, "writer": 1}},
    ]
    sql, params = text(people, pipeline, "postgres")
    # Joins multiply a document's rows: the page is taken from the documents
    # first, then the relations are joined.
    assert sql == (
        'SELECT t."_id", t."age", r0."_id" AS "writer_0__id", r0."flag" AS "writer_0_flag", '
        'r0."name" AS "writer_0_name", r0.__present AS "writer_0___present", r1."_id" AS "pets_1__id", '
        'r1."info" AS "pets_1_info", r1."name" AS "pets_1_name", r1."ownerId" AS "pets_1_ownerId", '
        'r1."weight" AS "pets_1_weight", r1.__present AS "pets_1___present", '
        'COALESCE(a0."v", 0) AS "petCount", t.__present AS __present '
        'FROM (SELECT t.* FROM "people" t WHERE t."name" = $1 ORDER BY t."age" ASC NULLS FIRST, t."_id" ASC '
        'LIMIT $2 OFFSET $3) t '
        'LEFT JOIN "writers" r0 ON r0."_id" = t."writerId" AND r0."flag" = $4 '
        'LEFT JOIN (SELECT * FROM (SELECT c.*, ROW_NUMBER() OVER (PARTITION BY c."ownerId" '
        'ORDER BY c."name" ASC NULLS FIRST, c."_id" ASC) AS "__rn" FROM "zoo"."pets" c WHERE c."name" = $5) w '
        'WHERE w."__rn" <= 2) r1 ON r1."ownerId" = t."_id" '
        'LEFT JOIN (SELECT c."ownerId" AS "fk", COUNT(*) AS "v" FROM "zoo"."pets" c WHERE c."weight" > $6 '
        'GROUP BY c."ownerId") a0 ON a0."fk" = t."_id" '
        'ORDER BY t."age" ASC NULLS FIRST, t."_id" ASC, r0."_id" ASC, r1."__rn" ASC')
    assert params == ["x", 3, 4, True, "rex", 1]


UNWIND_ONE = {"$unwind": {"path": "$writer", "preserveNullAndEmptyArrays": True}}
STAGE = "SQL 后端暂不支持的聚合阶段 {}：拒绝静默忽略后返回未聚合的原始行"
AFTER_PAGING = "SQL 后端无法翻译位于 $skip/$limit 之后的 {} 阶段：SQL 先过滤、排序再分页，拒绝返回与管道不同的文档"
SUB_STAGE = "SQL 后端暂不支持 $lookup 关系 {} 子管道中的阶段 {}：拒绝静默忽略后返回不同的关联文档"
UNWIND = "SQL 后端不支持的 $unwind 路径 {}（非 one 关系 $lookup 产物）"
ADD_FIELDS = "SQL 后端暂不支持的聚合阶段 $addFields：拒绝静默忽略后返回未聚合的原始行"


@pytest.mark.parametrize(("pipeline", "message"), [
    ([{"$out": "x"}], STAGE.format("$out")),
    ([{"$count": "n"}], STAGE.format("$count")),
    (["$match"], STAGE.format("?")),
    ([{}], STAGE.format("?")),
    ([{"$facet": {"rows": []}}], "SQL 后端暂不支持的聚合阶段 $facet"),
    ([{"$replaceRoot": {"newRoot": "$a"}}], "SQL 后端暂不支持的聚合阶段 $replaceRoot"),
    # A relation predicate's marker is never read as a column.
    ([{"$match": {"$or": [{"a": 1}, {"__rp1__pets.0": {"$exists": False}}]}}],
     "关系聚合谓词代理字段 \"__rp1__pets.0\" 没有对应的 $lookup"),
    # $unwind: only a preserved one-relation joined at the root.
    ([lookup("writer", "writers"), {"$unwind": "$writer"}], UNWIND.format("")),
    ([{"$unwind": {"path": "$writer", "preserveNullAndEmptyArrays": True}}], UNWIND.format("$writer")),
    ([lookup("pets", "pets"), {"$unwind": {"path": "$pets", "preserveNullAndEmptyArrays": True}}],
     UNWIND.format("$pets")),
    ([lookup("writer", "writers"), {"$unwind": {"path": "$writer"}}],
     "SQL 后端仅支持保留空关系的 $unwind（preserveNullAndEmptyArrays: true），路径 $writer：拒绝返回多出的文档"),
    ([{"$addFields": {"x": 1}}], ADD_FIELDS),
    ([lookup("_petCount", "pets"), {"$addFields": {"petCount": 1, "x": 2}}], ADD_FIELDS),
    ([{"$addFields": 5}], ADD_FIELDS),
    # SQL filters and sorts before it pages.
    ([{"$limit": 1}, {"$match": {"a": 1}}], AFTER_PAGING.format("$match")),
    ([{"$skip": 1}, {"$sort": {"a": 1}}], AFTER_PAGING.format("$sort")),
    # An array key matches by element; the join would compare JSON text.
    ([lookup("pals", "people")],
     "$lookup 关系 pals 以数组或对象字段连接（tags = _id）：SQL 后端无法按元素匹配，拒绝返回不同的关联文档"),
    ([lookup("pets", "pets", [{"$group": {"_id": None}}])], SUB_STAGE.format("pets", "$group")),
    ([lookup("pets", "pets", [{"$sort": {"name": 1}}, {"$sort": {"weight": 1}}])], SUB_STAGE.format("pets", "$sort")),
    ([lookup("pets", "pets", [{"$out": "x"}])], SUB_STAGE.format("pets", "$out")),
    ([lookup("pets", "pets", [{"$limit": 2}, {"$match": {"name": "a"}}])], AFTER_PAGING.format("$match")),
    ([lookup("pets", "pets", [{"$sort": {"info": 1}}, {"$limit": 2}])],
     "$lookup 关系 pets 的子 $sort 字段 info 无法映射到本层标量列，窗口函数下推不支持"),
    ([lookup("pets", "pets", [{"$sort": {"owner.name": 1}}, {"$limit": 2}])],
     "$lookup 关系 pets 的子 $sort 字段 owner.name 无法映射到本层标量列，窗口函数下推不支持"),
    # A relation's field is no column of the root table.
    ([lookup("pets", "pets"), {"$match": {"pets.name": "rex"}}],
     "SQL 后端无法翻译字段 \"pets.name\" 的过滤条件（复杂 JSON 或未声明字段）：拒绝静默丢弃后返回全表"),
    ([{"$match": {"petCount": {"$gt": 1}}}],
     "SQL 后端无法翻译字段 \"petCount\" 的过滤条件（复杂 JSON 或未声明字段）：拒绝静默丢弃后返回全表"),
    ([lookup("_heaviest", "pets"), {"$addFields": {"heaviest": {"$max": "$_heaviest.info"}}}],
     "计算列 \"heaviest\" 的聚合字段 info 无法映射到关系 pets 的标量列"),
])
def test_refusals(people, pipeline, message):
    for backend in BACKENDS:
        assert refused(people, pipeline, backend) == message


@pytest.mark.parametrize(("pipeline", "message"), [
    ([lookup("_ghostCount", "ghosts")], "计算列 \"ghostCount\" 的聚合关系 \"ghosts\" 目标不可定位: Schema 未注册: Ghost"),
    ([lookup("ghosts", "ghosts")], "Schema 未注册: Ghost"),
    # A join's column alias must not overwrite a field's column.
    ([lookup("pets", "pets")], "SQL 结果列别名 pets_0_name 重复：拒绝生成相互覆盖的列"),
])
def test_refusals_of_a_broken_model(people, pipeline, message):
    with pytest.raises(RuntimeError) as err:
        people.dialect_translate("sqlite", agg(pipeline, "lonely"))
    assert str(err.value) == message


def test_unmatched_lookup_is_skipped_with_a_warning(people):
    stmt, warnings, unsupported = translated(people, [lookup("nobody", "nowhere"), lookup("", 5), AGE])
    assert stmt["text"] == HEAD
    assert warnings == ["$lookup 关系 nobody 无法匹配 schema，跳过 JOIN", "$lookup 关系  无法匹配 schema，跳过 JOIN"]
    assert unsupported == []


@pytest.mark.parametrize(("as_", "frm"), [("friends", "pets"), ("buddies", "Pet")])
def test_lookup_found_by_collection_or_model_keeps_its_name(people, as_, frm):
    stmt, _, _ = translated(people, [lookup(as_, frm), age_and(as_)])
    assert f'LEFT JOIN "zoo"."pets" r0 ON r0."ownerId" = t."_id"' in stmt["text"]
    assert [c["path"] for c in stmt["rowShape"]["columns"] if c["isArray"]][:2] == [[as_, "_id"], [as_, "info"]]
    assert stmt["rowShape"]["columns"][2]["alias"] == f"{as_}_0__id"


@pytest.mark.parametrize(("match", "on"), [
    # The correlation is the ON clause; what sits beside it stays.
    ({"$and": [{"$expr": {"$eq": ["$ownerId", "$$rel__id"]}}, {"name": "a"}], "weight": 2},
     ' AND (r0."name" = ? AND r0."weight" = ?)'),
    ({"$expr": {"$eq": ["$ownerId", "$$rel__id"]}, "name": "b"}, ' AND r0."name" = ?'),
    ({"$expr": {"$eq": ["$ownerId", "$$rel__id"]}}, ""),
    ({"$and": []}, ""),
])
def test_lookup_conditions_beside_the_correlation(people, match, on):
    sql, _ = text(people, [lookup("pets", "pets", [{"$match": match}]), age_and("pets")])
    assert f'LEFT JOIN "zoo"."pets" r0 ON r0."ownerId" = t."_id"{on} ORDER BY' in sql


@pytest.mark.parametrize(("projection", "joined"), [
    ({"_id": 1, "age": 1}, (False, False)),
    ({"age": 1, "pets.name": 1}, (True, False)),
    ({"petCount": 1}, (False, True)),
    ({"age": 0}, (True, True)),
    (None, (True, True)),
])
def test_a_projection_that_leaves_a_relation_out_does_not_join_it(people, projection, joined):
    pipeline = [lookup("pets", "pets"), lookup("_petCount", "pets"),
                {"$addFields": {"petCount": {"$size": {"$ifNull": ["$_petCount", []]}}}}]
    if projection is not None:
        pipeline.append({"$project": projection})
    sql, _ = text(people, pipeline)
    assert ('LEFT JOIN "zoo"."pets" r0' in sql, 'AS "petCount"' in sql) == joined


@pytest.mark.parametrize(("backend", "avg"), [
    ("sqlite", 'AVG(CAST(c."weight" AS REAL))'),
    ("postgres", 'AVG(CAST(c."weight" AS DOUBLE PRECISION))'),
    ("mysql", "AVG(CAST(c.`weight` AS DOUBLE))"),
])
def test_aggregate_columns(people, backend, avg):
    q = "`" if backend == "mysql" else '"'
    stmt, _, _ = translated(people, [
        lookup("_avgWeight", "pets", [correlate("ownerId", "aggv")]), lookup("_petCount", "pets"),
        lookup("_petWeight", "pets"),
        {"$addFields": {"avgWeight": {}, "petCount": {}, "petWeight": {}}}, AGE], backend)
    # Only what the projection keeps: none of the three.
    assert " JOIN " not in stmt["text"]
    stmt, _, _ = translated(people, [
        lookup("_avgWeight", "pets", [correlate("ownerId", "aggv")]), lookup("_petCount", "pets"),
        lookup("_petWeight", "pets"), {"$addFields": {"avgWeight": {}, "petCount": {}, "petWeight": {}}}], backend)
    pets = f"{q}zoo{q}.{q}pets{q}".replace('"', q)
    sub = "SELECT c.{q}ownerId{q} AS {q}fk{q}, {e} AS {q}v{q} FROM {pets} c GROUP BY c.{q}ownerId{q}"
    for k, e in enumerate([avg, "COUNT(*)", f"SUM(c.{q}weight{q})"]):
        a = f"a{k}"
        assert (f" LEFT JOIN ({sub.format(q=q, e=e, pets=pets)}) {a} ON {a}.{q}fk{q} = t.{q}_id{q}"
                in stmt["text"])
    assert (f'a0.{q}v{q} AS {q}avgWeight{q}, COALESCE(a1.{q}v{q}, 0) AS {q}petCount{q}, '
            f'a2.{q}v{q} AS {q}petWeight{q}, t.__present AS __present').replace('"', q) in stmt["text"]
    cols = stmt["rowShape"]["columns"][-3:]
    # The pipeline writes the column into every document, null included.
    assert [(c["alias"], c["path"], c["always"]) for c in cols] == [
        ("avgWeight", ["avgWeight"], True), ("petCount", ["petCount"], True), ("petWeight", ["petWeight"], True)]


@pytest.mark.parametrize("pipeline", [None, {"$match": {}}, "[]"])
def test_a_pipeline_that_is_no_list_of_stages_is_refused(people, pipeline):
    cmd = {**agg([]), "pipeline": pipeline}
    if pipeline is None:
        del cmd["pipeline"]
    with pytest.raises(RuntimeError) as err:
        people.dialect_translate("sqlite", cmd)
    assert str(err.value) == "aggregate 命令的 pipeline 必须是阶段数组：拒绝当作无阶段读取全表"


def test_an_empty_pipeline_reads_every_document(people):
    assert text(people, []) == (
        'SELECT t."_id", t."a", t."age", t."b", t."meta", t."name", t."tags", t."writerId", '
        't.__present AS __present FROM "people" t', [])


def test_a_relation_sort_key_without_a_column_is_left_to_the_host(people):
    stmt, warnings, unsupported = translated(people, [
        lookup("pets", "pets", [{"$sort": {"info": 1, "weight": -1}}]), age_and("pets")])
    # The related documents keep the rest of their order.
    assert stmt["text"].endswith(' ORDER BY t."_id" ASC, r0."weight" DESC, r0."_id" ASC')
    assert warnings == [UNSORTABLE.format("pets.info")]
    assert unsupported == [unsortable("pets.info")]


EXPR_REFUSED = ("SQL 后端无法翻译 $lookup 关系 pets 子管道中的 $expr {}：只有父子关联条件由 JOIN 表达，"
                "拒绝静默丢弃该条件")


@pytest.mark.parametrize(("lookup_value", "expr"), [
    # anything beside the correlation inside the $expr
    ({"pipeline": [{"$match": {"$expr": {"$and": [{"$eq": ["$ownerId", "$$v"]}, {"$gt": ["$weight", "$$v"]}]}}}]},
     '{"$and":[{"$eq":["$ownerId","$$v"]},{"$gt":["$weight","$$v"]}]}'),
    ({"pipeline": [{"$match": {"$and": [{"$expr": {"$eq": ["$ownerId", "$$v"]}},
                                        {"$expr": {"$lt": ["$weight", "$$v"]}}]}}]}, '{"$lt":["$weight","$$v"]}'),
    # the correlation over another field than the relation's
    ({"pipeline": [{"$match": {"$expr": {"$eq": ["$name", "$$v"]}}}]}, '{"$eq":["$name","$$v"]}'),
    # a variable bound to another parent field than the local one
    ({"let": {"v": "$age"}, "pipeline": [{"$match": {"$expr": {"$eq": ["$ownerId", "$$v"]}}}]},
     '{"$eq":["$ownerId","$$v"]}'),
])
@pytest.mark.parametrize("backend", BACKENDS)
def test_an_expr_other_than_the_correlation_is_refused(people, backend, lookup_value, expr):
    stage = {"$lookup": {"as": "pets", "from": "pets", **lookup_value}}
    assert refused(people, [stage, age_and("pets")], backend) == EXPR_REFUSED.format(expr)


@pytest.mark.parametrize("let", [{"v": "$_id"}, {"v": {"$ifNull": ["$_id", None]}}, None])
def test_the_correlation_is_the_on_clause(people, let):
    value = {"as": "pets", "from": "pets", "pipeline": [correlate("ownerId", "v")]}
    if let is not None:
        value["let"] = let
    sql, _ = text(people, [{"$lookup": value}, age_and("pets")])
    assert 'LEFT JOIN "zoo"."pets" r0 ON r0."ownerId" = t."_id" ORDER BY' in sql


@pytest.mark.parametrize("backend", BACKENDS)
def test_a_callers_expr_in_a_relation_condition_is_refused(people, backend):
    """Dropping it would return related rows the condition excludes."""
    plan = people.plan_query("Person { name pets(condition: $pc) { name } }",
                             {"pc": {"$expr": {"$gt": ["$weight", "$$rel__id"]}}})
    with pytest.raises(RuntimeError) as err:
        people.dialect_translate(backend, plan["commands"][0])
    assert str(err.value) == EXPR_REFUSED.format('{"$gt":["$weight","$$rel__id"]}')
