import pytest

TS = ["createdAt", "updatedAt"]


@pytest.mark.parametrize(
    "defn, fields",
    [
        ({}, TS),
        ({"fields": {"age": "number"}}, ["age", *TS]),
        ({"fields": {"b": {"type": 3}, "a": {}, "c": {"default": None, "required": "yes", "strategy": 5}}},
         ["a", "b", "c", *TS]),
        ({"fields": {"n": {"strategy": "autoincrement"}, "_id": {"type": "int", "strategy": "autoincrement"}}},
         ["_id", "createdAt", "n", "updatedAt"]),
        ({"fields": "title"}, TS),
        ({"fields": ["title"]}, TS),
        ({"fields": None}, TS),
        ({"timestamps": True, "fields": {"x": "string"}}, ["createdAt", "updatedAt", "x"]),
        ({"timestamps": "s"}, TS),
        ({"timestamps": "ms"}, TS),
        ({"timestamps": None}, TS),
        ({"timestamps": False, "fields": {"x": "string"}}, ["x"]),
        ({"timestamps": False}, []),
        ({"fields": {"Z": "int", "a": "int", "é": "int", "_x": "int"}}, ["Z", "_x", "a", *TS, "é"]),
    ],
)
def test_fields_are_normalized_with_timestamp_fields(reg, shape, defn, fields):
    reg.register({"name": "M", **defn})
    assert shape("M") == (fields, [], [])


def test_a_declared_timestamp_field_keeps_its_own_definition(reg):
    reg.register({"name": "M", "fields": {"createdAt": {"type": "string", "read": ["admin"]}}})
    assert reg.readable_fields("M", {"roles": ["member"]}) == ["updatedAt"]
    assert reg.readable_fields("M", {"roles": ["admin"]}) == TS


@pytest.mark.parametrize(
    "defn, message",
    [
        ({"fields": {"age": 5}}, "字段 age 定义类型非法（须为类型字符串或对象）"),
        ({"fields": {"age": None}}, "字段 age 定义类型非法（须为类型字符串或对象）"),
        ({"fields": {"age": ["number"]}}, "字段 age 定义类型非法（须为类型字符串或对象）"),
        ({"fields": {"age": True}}, "字段 age 定义类型非法（须为类型字符串或对象）"),
        # Fields are read in byte order of their names.
        ({"fields": {"b": 1, "a": "s", "B": 2}}, "字段 B 定义类型非法（须为类型字符串或对象）"),
        ({"fields": {"_id": {"strategy": "uuid"}}},
         '字段 _id 的 strategy "uuid" 非法（仅支持 "autoincrement"，且仅限 _id 字段）'),
        ({"fields": {"n": {"strategy": "Autoincrement"}}},
         '字段 n 的 strategy "Autoincrement" 非法（仅支持 "autoincrement"，且仅限 _id 字段）'),
        ({"fields": {"n": {"strategy": ""}}}, '字段 n 的 strategy "" 非法（仅支持 "autoincrement"，且仅限 _id 字段）'),
        ({"timestamps": 0}, "timestamps 仅支持 true/false/'ms'/'s'，实际 0"),
        ({"timestamps": 1}, "timestamps 仅支持 true/false/'ms'/'s'，实际 1"),
        ({"timestamps": 1.5}, "timestamps 仅支持 true/false/'ms'/'s'，实际 1.5"),
        ({"timestamps": "S"}, "timestamps 仅支持 true/false/'ms'/'s'，实际 \"S\""),
        ({"timestamps": ""}, "timestamps 仅支持 true/false/'ms'/'s'，实际 \"\""),
        ({"timestamps": []}, "timestamps 仅支持 true/false/'ms'/'s'，实际 []"),
        ({"timestamps": {"b": 1, "a": "x"}}, "timestamps 仅支持 true/false/'ms'/'s'，实际 {\"a\":\"x\",\"b\":1}"),
        # Timestamps are checked before fields, fields before computed columns.
        ({"timestamps": "no", "fields": {"a": 1}}, "timestamps 仅支持 true/false/'ms'/'s'，实际 \"no\""),
        ({"fields": {"a": 1}, "computes": {"c": {"agg": 5}}}, "字段 a 定义类型非法（须为类型字符串或对象）"),
    ],
)
def test_invalid_definitions_are_refused(refused, defn, message):
    assert refused({"name": "M", **defn}) == message


def test_relations_are_normalized_from_any_value(reg, shape):
    reg.register({"name": "M", "relations": {"b": "text", "a": {"model": "Other"}, "c": None, "d": {"read": "x"}}})
    assert shape("M") == (TS, ["a", "b", "c", "d"], [])


@pytest.mark.parametrize("relations", [None, "lessons", ["lessons"], 5])
def test_relations_that_are_not_an_object_give_none(reg, shape, relations):
    reg.register({"name": "M", "relations": relations})
    assert shape("M") == (TS, [], [])


def test_computes_are_normalized_from_any_value(reg, shape):
    reg.register({
        "name": "M",
        "computes": {"b": {"fn": True}, "a": "text", "c": None, "d": {"asyncFn": 1, "depends": ["x", 3]},
                     "e": {"agg": False}, "f": {"agg": 0}, "g": {"agg": ""}, "h": {"agg": None}},
    })
    assert shape("M") == (TS, [], ["a", "b", "c", "d", "e", "f", "g", "h"])


@pytest.mark.parametrize("computes", [None, "c", [{"fn": True}]])
def test_computes_that_are_not_an_object_give_none(reg, shape, computes):
    reg.register({"name": "M", "computes": computes})
    assert shape("M") == (TS, [], [])


LESSONS = {"lessons": {"model": "Lesson"}}


@pytest.mark.parametrize(
    "agg",
    [
        {"$count": "lessons"},
        {"$sum": "lessons.duration"},
        {"$avg": "lessons.duration"},
        {"$min": "lessons.d"},
        {"$max": "lessons.d"},
    ],
)
def test_valid_aggregates_register(reg, shape, agg):
    reg.register({"name": "M", "relations": LESSONS, "computes": {"total": {"agg": agg, "fn": False}}})
    assert shape("M") == (TS, ["lessons"], ["total"])


@pytest.mark.parametrize(
    "compute, message",
    [
        ({"agg": {"$count": "lessons"}, "fn": True}, '计算列 "c" 不能同时声明 agg 与 fn/asyncFn（二选一）'),
        ({"agg": 5, "asyncFn": "yes"}, '计算列 "c" 不能同时声明 agg 与 fn/asyncFn（二选一）'),
        ({"agg": "lessons"}, '计算列 "c" 的 agg 必须是对象，如 {"$count": "lessons"}'),
        ({"agg": ["$count"]}, '计算列 "c" 的 agg 必须是对象，如 {"$count": "lessons"}'),
        ({"agg": True}, '计算列 "c" 的 agg 必须是对象，如 {"$count": "lessons"}'),
        ({"agg": {}}, '计算列 "c" 的 agg 必须且只能声明一个算子键'),
        ({"agg": {"$count": "lessons", "$sum": "lessons.d"}}, '计算列 "c" 的 agg 必须且只能声明一个算子键'),
        ({"agg": {"$median": "lessons.d"}}, '计算列 "c" 的 agg 算子 $median 不在白名单（$count/$sum/$avg/$min/$max）'),
        ({"agg": {"count": "lessons"}}, '计算列 "c" 的 agg 算子 count 不在白名单（$count/$sum/$avg/$min/$max）'),
        ({"agg": {"$count": ""}}, '计算列 "c" 的 agg 取值必须是关系路径字符串（如 "lessons" / "lessons.duration"）'),
        ({"agg": {"$count": "*"}}, '计算列 "c" 的 agg 取值必须是关系路径字符串（如 "lessons" / "lessons.duration"）'),
        ({"agg": {"$sum": 5}}, '计算列 "c" 的 agg 取值必须是关系路径字符串（如 "lessons" / "lessons.duration"）'),
        ({"agg": {"$count": "tags"}}, '计算列 "c" 的 agg 引用的关系 "tags" 未在 schema 中定义'),
        ({"agg": {"$sum": "tags.a.b"}}, '计算列 "c" 的 agg 引用的关系 "tags" 未在 schema 中定义'),
        ({"agg": {"$sum": ".d"}}, '计算列 "c" 的 agg 引用的关系 "" 未在 schema 中定义'),
        ({"agg": {"$sum": "lessons.a.b"}},
         '计算列 "c" 的 agg 关系路径 "lessons.a.b" 非法：仅支持单级「关系.字段」（二级路径首批不支持）'),
        ({"agg": {"$sum": "lessons."}},
         '计算列 "c" 的 agg 关系路径 "lessons." 非法：仅支持单级「关系.字段」（二级路径首批不支持）'),
        ({"agg": {"$count": "lessons.a.b"}},
         '计算列 "c" 的 agg 关系路径 "lessons.a.b" 非法：仅支持单级「关系.字段」（二级路径首批不支持）'),
        ({"agg": {"$count": "lessons.duration"}},
         '计算列 "c" 的 $count 仅支持关系整行计数（如 "lessons"），按字段计数待 P5'),
        ({"agg": {"$sum": "lessons"}}, '计算列 "c" 的 agg 算子 $sum 必须引用关系字段（如 "lessons.duration"）'),
        ({"agg": {"$max": "lessons"}}, '计算列 "c" 的 agg 算子 $max 必须引用关系字段（如 "lessons.duration"）'),
    ],
)
def test_invalid_aggregates_are_refused(refused, compute, message):
    assert refused({"name": "M", "relations": LESSONS, "computes": {"c": compute}}) == message


def test_aggregates_are_checked_in_byte_order_of_column_names(refused):
    computes = {"b": {"agg": {}}, "a": {"agg": {"$sum": "lessons"}}, "ok": {"agg": {"$count": "lessons"}}}
    assert refused({"name": "M", "relations": LESSONS, "computes": computes}) == (
        '计算列 "a" 的 agg 算子 $sum 必须引用关系字段（如 "lessons.duration"）'
    )


def test_an_aggregate_needs_relations_declared_as_an_object(refused):
    defn = {"name": "M", "relations": ["lessons"], "computes": {"c": {"agg": {"$count": "lessons"}}}}
    assert refused(defn) == '计算列 "c" 的 agg 引用的关系 "lessons" 未在 schema 中定义'
