"""A definition says only what the planner reads: an unknown key of the
definition, of a field, of a relation or of a computed column, and an
unknown field type, are refused with the allowed names instead of
registering a model that quietly means something else."""
import runpy
from pathlib import Path

import pytest

KEYS = ("name, collection, fields, relations, computes, timestamps, idPrefix, read, write, indexes, datasource, "
        "namespace, primaryKey, _isArchive")
FIELD_KEYS = "type, required, default, read, write, fields, strategy"
TYPES = "string, text, number, int, integer, long, float, double, decimal, boolean, bool, date, object, array"
RELATION_KEYS = "model, type, localField, foreignField, read"
COMPUTE_KEYS = "fn, asyncFn, agg, type, fnRef, depends, read"


@pytest.mark.parametrize("defn, message", [
    ({"description": "notes"}, f'schema \"M\" 含未知键 \"description\"（可用的键：{KEYS}）'),
    ({"Fields": {"a": "string"}}, f'schema \"M\" 含未知键 \"Fields\"（可用的键：{KEYS}）'),
    ({"primary_key": ["id"]}, f'schema \"M\" 含未知键 \"primary_key\"（可用的键：{KEYS}）'),
    ({"fields": {"due": "str"}}, f'字段 \"due\"（schema \"M\"）的类型 \"str\" 未知（可用的类型：{TYPES}）'),
    ({"fields": {"due": {"type": "datetime"}}}, f'字段 \"due\"（schema \"M\"）的类型 \"datetime\" 未知（可用的类型：{TYPES}）'),
    ({"fields": {"due": "String"}}, f'字段 \"due\"（schema \"M\"）的类型 \"String\" 未知（可用的类型：{TYPES}）'),
    ({"fields": {"a": {"type": "string", "defualt": "x"}}},
     f'字段 \"a\"（schema \"M\"）含未知键 \"defualt\"（可用的键：{FIELD_KEYS}）'),
    ({"fields": {"a": {"type": "string", "unique": True}}},
     f'字段 \"a\"（schema \"M\"）含未知键 \"unique\"（可用的键：{FIELD_KEYS}）'),
    # sub-fields of an object field are definitions too
    ({"fields": {"meta": {"type": "object", "fields": {"lang": {"type": "string", "dflt": "zh"}}}}},
     f'字段 \"meta.lang\"（schema \"M\"）含未知键 \"dflt\"（可用的键：{FIELD_KEYS}）'),
    ({"fields": {"meta": {"type": "object", "fields": {"deep": {"type": "object", "fields": {"x": "float64"}}}}}},
     f'字段 \"meta.deep.x\"（schema \"M\"）的类型 \"float64\" 未知（可用的类型：{TYPES}）'),
    ({"relations": {"author": {"model": "U", "foreignKey": "authorId"}}},
     f'关系 \"author\"（schema \"M\"）含未知键 \"foreignKey\"（可用的键：{RELATION_KEYS}）'),
    ({"computes": {"total": {"fn": True, "dependsOn": ["a"]}}},
     f'计算列 \"total\"（schema \"M\"）含未知键 \"dependsOn\"（可用的键：{COMPUTE_KEYS}）'),
    # the shapes normalization refuses itself come first
    ({"fields": {"a": 5, "b": "str"}}, "字段 a 定义类型非法（须为类型字符串或对象）"),
    ({"timestamps": 0, "extra": 1}, "timestamps 仅支持 true/false/'ms'/'s'，实际 0"),
])
def test_unknown_names_are_refused(reg, defn, message):
    with pytest.raises(RuntimeError) as err:
        reg.register({"name": "M", **defn})
    assert str(err.value) == message
    assert reg.list() == []


def test_every_name_with_a_meaning_registers(reg):
    reg.register({
        "name": "Full", "collection": "fulls", "timestamps": "ms", "idPrefix": "f_", "read": ["a"], "write": ["a"],
        "indexes": [{"fields": ["title"]}], "datasource": "db", "namespace": "ns", "primaryKey": ["_id"],
        "fields": {
            "_id": {"type": "int", "strategy": "autoincrement"},
            "untyped": {}, "odd": {"type": 3}, "blank": "",
            **{t: t for t in TYPES.split(", ")},
            "meta": {"type": "object", "required": True, "default": {}, "read": ["a"], "write": ["a"],
                     "fields": {"lang": {"type": "string", "default": "zh"}, "n": "int", "raw": 5}},
        },
        "relations": {"owner": {"model": "Full", "type": "one", "localField": "int", "foreignField": "_id",
                                "read": ["a"]},
                      "loose": "Full"},
        "computes": {"twice": {"fn": True, "type": "number", "fnRef": "twiceFn", "depends": ["int"], "read": ["a"]},
                     "later": {"asyncFn": True}, "count": {"agg": {"$count": "owner"}}},
    })
    reg.register({"name": "Old", "_isArchive": True, "fields": {"deletedAt": {"type": "number"}}})
    assert reg.list() == ["Full", "FullDeleted", "Old"]


def test_derived_definitions_register(reg):
    rows = {"tables": [{"name": "events", "namespace": "public"}],
            "columns": [{"table": "events", "name": "id", "type": "integer", "notnull": 1, "pk": 1},
                        {"table": "events", "name": "at", "type": "timestamp", "notnull": 0, "pk": 0},
                        {"table": "events", "name": "data", "type": "jsonb", "notnull": 0, "pk": 0}],
            "fks": []}
    [events] = reg.schema_from_rows(rows, "postgres")
    assert {name: field["type"] for name, field in events["fields"].items()} == {
        "_id": "number", "at": "date", "data": "object"}
    reg.register(events)
    assert reg.has("events")


def test_the_demo_models_register(reg):
    demo = runpy.run_path(str(Path(__file__).parents[2] / "examples" / "demo.py"), run_name="demo_models")
    models = [*demo["MODELS"], demo["READING"]]
    for model in models:
        reg.register(model)
    assert all(reg.has(model["name"]) for model in models)
