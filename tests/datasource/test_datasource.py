import pytest

import velmora_py

UNREGISTERED = "Schema 未注册: Nope"


def sources(**kinds):
    return {"sources": kinds}


@pytest.mark.parametrize(
    "schema, config, kind",
    [
        ("Plain", None, "mongo"),
        ("Plain", {}, "mongo"),
        ("Plain", [1], "mongo"),
        ("Plain", {"sources": "mysql"}, "mongo"),
        ("Plain", sources(pg1="mysql"), "mongo"),
        ("Plain", sources(default="POSTGRES"), "postgres"),
        ("Items", sources(default="SQLite"), "sqlite"),
        ("Orders", sources(pg1="PostgreSQL", default="mysql"), "postgres"),
        ("Orders", sources(pg1="pg"), "postgres"),
        ("Orders", sources(pg1="MongoDB"), "mongo"),
        ("Orders", sources(pg1="MySQL"), "mysql"),
        ("Plain", {"sources": {"default": "mongo"}, "other": 1}, "mongo"),
    ],
)
def test_resolve_datasource(reg, schema, config, kind):
    assert reg.resolve_datasource(schema, config) == kind


@pytest.mark.parametrize(
    "schema, config, message",
    [
        ("Orders", None, "schema 绑定的数据源未在配置中声明: pg1"),
        ("Items", None, "schema 绑定的数据源未在配置中声明: default"),
        ("Orders", sources(default="mysql"), "schema 绑定的数据源未在配置中声明: pg1"),
        ("Plain", sources(a=1), "数据源 a 的 kind 必须是字符串"),
        ("Plain", sources(a=None), "数据源 a 的 kind 必须是字符串"),
        ("Plain", sources(default="Oracle"), "不支持的后端: Oracle"),
        # Names are read in byte order: "a" fails before "b" is looked at.
        ("Plain", sources(b="Nope", a=["mysql"]), "数据源 a 的 kind 必须是字符串"),
        ("Plain", sources(b=1, a="Nope"), "不支持的后端: Nope"),
        # An unknown schema is reported before a bad configuration.
        ("Nope", sources(a=1), UNREGISTERED),
    ],
)
def test_resolve_datasource_errors(reg, schema, config, message):
    with pytest.raises(RuntimeError) as info:
        reg.resolve_datasource(schema, config)
    assert info.value.args == (message,)


def test_resolve_datasource_arguments(reg):
    assert reg.resolve_datasource(schema_name="Plain", config=sources(default="mysql")) == "mysql"
    assert reg.resolve_datasource("Plain") == "mongo"
    for bad, type_name in [(1, "int"), (None, "NoneType")]:
        with pytest.raises(TypeError) as info:
            reg.resolve_datasource(bad)
        assert str(info.value) == f"argument 'schema_name': expected str, got {type_name}"
    with pytest.raises(TypeError, match="不支持的 Python 类型"):
        reg.resolve_datasource("Plain", {"sources": {"default": {1, 2}}})


def test_schema_datasource(reg):
    assert reg.schema_datasource("Plain") is None
    assert reg.schema_datasource("Orders") == "pg1"
    assert reg.schema_datasource("Items") == "default"
    # The derived archive lives where its model lives.
    assert reg.schema_datasource("OrdersDeleted") == "pg1"
    assert reg.resolve_datasource("OrdersDeleted", sources(pg1="sqlite")) == "sqlite"
    with pytest.raises(RuntimeError) as info:
        reg.schema_datasource("Nope")
    assert info.value.args == (UNREGISTERED,)
    with pytest.raises(TypeError) as info:
        reg.schema_datasource(None)
    assert str(info.value) == "argument 'schema_name': expected str, got NoneType"


def test_datasource_of_a_non_text_declaration_is_default():
    r = velmora_py.Registry()
    r.register({"name": "Odd", "datasource": 5})
    assert r.schema_datasource("Odd") is None
    assert r.resolve_datasource("Odd", sources(default="pg")) == "postgres"
